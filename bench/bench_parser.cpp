// Raw log parser throughput and peak memory on a 64 MiB synthetic log.
//   BM_ParseFile: read the whole file through EpsXpfFile and parse it (the
//                 pipeline's path; the sample's path is ASCII);
//                 counters peak_MiB / peak_x_file give the extra resident
//                 memory at the high-water mark, relative to the file size.
//   BM_ParseText: parse an in-memory text only.
// Throughput is bytes of UTF-16 input per CPU second of the one parsing
// thread (per core, whatever else the machine runs). Targets: at least 150 MB/s
// per core; peak memory at most 3 times the file size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "logs/parser.h"
#include "logs/parser_sample.h"
#include "xpf/xpf_file.h"

namespace {

using namespace Quarvelon::Logs;

constexpr uint64_t kTargetBytes = 64ull << 20;

class SampleFile {
 public:
  SampleFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_parser_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/sample.raw";
    std::ofstream out(path_, std::ios::binary);
    SampleLogGenerator generator(20240501);
    std::string bytes;
    SampleLogGenerator::AppendUtf16Le(generator.Head(), bytes);
    while (size_ + bytes.size() < kTargetBytes) {
      SampleLogGenerator::AppendUtf16Le(generator.NextLine(), bytes);
      if (bytes.size() >= (1u << 20)) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        size_ += bytes.size();
        bytes.clear();
      }
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    size_ += bytes.size();
  }
  ~SampleFile() { std::filesystem::remove_all(dir_); }

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::string dir_;
  std::string path_;
  uint64_t size_ = 0;
};

SampleFile& Sample() {
  static SampleFile sample;
  return sample;
}

struct CountingSink : ParserSink {
  void OnDeclaration(const DeclarationParser&) override {}
  void OnLine(LineParser& record) override {
    ++lines;
    chars += record.GetFields().size();
  }
  bool OnInvalidLine(const std::u16string&, size_t) override {
    ++invalid;
    return true;
  }
  uint64_t lines = 0;
  uint64_t chars = 0;
  uint64_t invalid = 0;
};

// Resident-set figures of this process, in KiB, from /proc/self/status.
long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, keyLength, key) == 0) return std::strtol(line.c_str() + keyLength + 1, nullptr, 10);
  }
  return -1;
}

// Resets the high-water mark to the current resident set (Linux 4.0+).
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_ParseFile(benchmark::State& state) {
  SampleFile& sample = Sample();
  bool measured = false;
  double peakKiB = 0;
  uint64_t lines = 0;
  for (auto _ : state) {
    Quarvelon::Xpf::EpsXpfFile file;
    if (file.Open(std::u16string(sample.path().begin(), sample.path().end()), "r",
                  Quarvelon::Xpf::EpsXpfFile::kShareDenyReadWrite) != 0) {
      state.SkipWithError("cannot open the sample");
      break;
    }
    long before = 0;
    if (!measured) {
      state.PauseTiming();
      before = ResetPeak() ? StatusKiB("VmRSS:") : -1;
      state.ResumeTiming();
    }
    CountingSink sink;
    const bool ok = Parser::Parse(sink, file);
    file.Close();
    if (!ok || sink.invalid != 0) {
      state.SkipWithError("the sample did not parse");
      break;
    }
    if (!measured && before >= 0) {
      peakKiB = static_cast<double>(StatusKiB("VmHWM:") - before);
      measured = true;
    }
    lines = sink.lines;
    benchmark::DoNotOptimize(sink.chars);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["file_MiB"] = static_cast<double>(sample.size()) / (1 << 20);
  if (measured) {
    state.counters["peak_MiB"] = peakKiB / 1024;
    state.counters["peak_x_file"] = peakKiB * 1024 / static_cast<double>(sample.size());
  }
}
BENCHMARK(BM_ParseFile)->Unit(benchmark::kMillisecond);

void BM_ParseText(benchmark::State& state) {
  SampleFile& sample = Sample();
  std::ifstream in(sample.path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::u16string text = Parser::DecodeUtf16Le(bytes.data(), bytes.size());
  for (auto _ : state) {
    CountingSink sink;
    if (!Parser::Parse(sink, std::u16string_view(text))) {
      state.SkipWithError("the sample did not parse");
      break;
    }
    benchmark::DoNotOptimize(sink.chars);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

}  // namespace
