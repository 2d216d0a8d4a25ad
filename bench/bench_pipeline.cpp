// The two one-file stages of the pipeline over real files, as the working
// threads run them. Driven by bench/pipeline.py, which prepares the inputs in
// the folder named by QV_BENCH_DIR: raw logs "*.rl" and processed logs
// "*.pfl".
//   BM_TransformStage:   ProcessAndFilter::TransformFile over every ".rl"
//                        (no filters), output fsynced, input consumed.
//   BM_CompressStage:    Package::TransformFile over every ".pfl", output
//                        fsynced, input consumed.
//   BM_CompressOnly:     Package::Transform alone between two open files (no
//                        locks, no fsync): the compression work that gzip -6
//                        is compared with.
// Each iteration handles every file once, on fresh copies made outside the
// timed part. bytes_per_second counts input bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "logs/package.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"
#if __has_include("logs/process_and_filter.h")
#include "logs/process_and_filter.h"
#define QV_BENCH_HAS_TRANSFORM 1
#endif

namespace {

namespace fs = std::filesystem;

struct Inputs {
  std::vector<fs::path> files;
  std::uint64_t bytes = 0;
};

// The files of QV_BENCH_DIR with `extension`, sorted by name.
Inputs ListInputs(const std::string& extension) {
  Inputs inputs;
  const char* dir = std::getenv("QV_BENCH_DIR");
  if (dir == nullptr || *dir == '\0') return inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) inputs.files.push_back(entry.path());
  }
  std::sort(inputs.files.begin(), inputs.files.end());
  for (const auto& file : inputs.files) inputs.bytes += fs::file_size(file);
  return inputs;
}

// A scratch folder beside the inputs, emptied for every iteration.
fs::path WorkFolder(const char* name) {
  fs::path work = fs::path(std::getenv("QV_BENCH_DIR")) / name;
  fs::remove_all(work);
  fs::create_directories(work);
  return work;
}

std::u16string Wide(const fs::path& path) { return qv::platform::Utf8ToUtf16(path.string()); }

// Runs `stage` over fresh copies of `inputs`; the output is the input's name
// cut before its last "." plus `outputSuffix`, as the working threads name it.
template <typename Stage>
void RunStage(benchmark::State& state, const Inputs& inputs, Stage& stage, const char* outputSuffix) {
  if (inputs.files.empty()) {
    state.SkipWithError("no input: set QV_BENCH_DIR (bench/pipeline.py does)");
    return;
  }
  const fs::path work = WorkFolder("work");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::u16string, std::u16string>> jobs;
    for (const auto& file : inputs.files) {
      const fs::path copy = work / file.filename();
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      fs::path output = copy;
      output.replace_extension(outputSuffix);
      fs::remove(output);
      jobs.emplace_back(Wide(copy), Wide(output));
    }
    state.ResumeTiming();
    for (const auto& [input, output] : jobs) {
      const int result = stage.TransformFile(input.c_str(), output.c_str());
      if (result != 1) {
        state.SkipWithError(("stage result " + std::to_string(result)).c_str());
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputs.bytes));
  fs::remove_all(work);
}

#ifdef QV_BENCH_HAS_TRANSFORM
void BM_TransformStage(benchmark::State& state) {
  const Inputs inputs = ListInputs(".rl");
  Quarvelon::Logs::ProcessAndFilter stage(0, u"bad");
  RunStage(state, inputs, stage, ".pfl.tmp");
}
BENCHMARK(BM_TransformStage)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

void BM_CompressStage(benchmark::State& state) {
  const Inputs inputs = ListInputs(".pfl");
  Quarvelon::Logs::Package stage(0, u"bad");
  RunStage(state, inputs, stage, ".cl.tmp");
}
BENCHMARK(BM_CompressStage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CompressOnly(benchmark::State& state) {
  using Quarvelon::Xpf::EpsXpfFile;
  const Inputs inputs = ListInputs(".pfl");
  if (inputs.files.empty()) {
    state.SkipWithError("no input: set QV_BENCH_DIR (bench/pipeline.py does)");
    return;
  }
  const fs::path work = WorkFolder("work");
  Quarvelon::Logs::Package package(0, nullptr);
  for (auto _ : state) {
    for (const auto& file : inputs.files) {
      state.PauseTiming();
      EpsXpfFile input;
      EpsXpfFile output;
      const bool opened = input.Open(Wide(file), "r") == 0 &&
                          output.Open(Wide(work / file.filename()), "w") == 0;
      state.ResumeTiming();
      if (!opened || !package.Transform(input, output) || output.Flush() != 0) {
        state.SkipWithError("compression failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inputs.bytes));
  fs::remove_all(work);
}
BENCHMARK(BM_CompressOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
