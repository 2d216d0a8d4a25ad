// The processed-log writer's write pattern: one flush (one write system call)
// per line, as the writer does it, against the same writer whose lines are
// collected in memory and written with one flush per record. Digests and
// guids come from a provider that costs nothing, so that only formatting and
// I/O are measured.
// The file lives in $TMPDIR (or /tmp); items are records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logs/kry_dynamic.h"
#include "logs/line_parser.h"
#include "logs/writer.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace {

using Quarvelon::Logs::LineParser;

class FreeCrypto : public Quarvelon::Logs::RecordCrypto {
 public:
  void GenerateRandomBytes(std::uint8_t* buffer, std::uint32_t length) override {
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i);
  }
  void ComputeSha256(const void*, std::uint32_t, std::uint8_t (&digest)[32]) override { digest[0] = 1; }
};

// A record shaped like the generator's: 5 attributes and 6 data fields.
LineParser TypicalRecord() {
  LineParser record;
  record.SetField(0, u"12345");
  record.SetField(1, u"1002");
  record.SetField(2, u"2024-02-24T23:48:09.3942162Z");
  record.SetField(5, u"host.example.com");
  record.SetField(6, u"S-1-5-21-3623811015-3361044348-30300820-1013");
  record.SetField(11, u"C:\\Users\\alice\\AppData\\Local\\Temp\\report & notes.docx");
  record.SetField(12, u"winword.exe");
  record.SetField(17, u"File copied to removable device");
  record.SetField(18, u"15839714524");
  record.SetField(20, u"FileWrite");
  record.SetField(33, u"{590E8AE2-72B7-B53A-05DB-B77B97DF96FA}");
  return record;
}

std::u16string BenchPath() {
  return qv::platform::Utf8ToUtf16((std::filesystem::temp_directory_path() / "bench_writer.pfl").string());
}

void BM_WriteRecordFlushPerLine(benchmark::State& state) {
  FreeCrypto crypto;
  Quarvelon::Logs::XmlWriter writer(&crypto);
  Quarvelon::Xpf::EpsXpfFile file;
  const std::u16string path = BenchPath();
  if (file.Open(path, "w+") != 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  writer.Open(file);
  const LineParser record = TypicalRecord();
  for (auto _ : state) writer.WriteRecord(record);
  writer.Detach();
  file.Close();
  Quarvelon::Xpf::EpsXpfFile::Remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecordFlushPerLine);

// The same writer, lines collected in memory and handed to the file as one
// block with one flush per record: what buffering per record would cost.
void BM_WriteRecordFlushPerRecord(benchmark::State& state) {
  FreeCrypto crypto;
  Quarvelon::Logs::XmlWriter writer(&crypto);
  Quarvelon::Xpf::EpsXpfFile file;
  const std::u16string path = BenchPath();
  char* memory = nullptr;
  std::size_t memorySize = 0;
  std::FILE* memoryStream = open_memstream(&memory, &memorySize);
  if (file.Open(path, "w+") != 0 || memoryStream == nullptr) {
    state.SkipWithError("cannot create the file");
    return;
  }
  Quarvelon::Xpf::EpsXpfFile lines;
  lines.Attach(memoryStream);
  writer.Open(lines);
  const LineParser record = TypicalRecord();
  for (auto _ : state) {
    std::fseek(memoryStream, 0, SEEK_SET);
    writer.WriteRecord(record);
    std::size_t written = 0;
    file.Write(memory, memorySize, written);
    file.Flush();
  }
  writer.Detach();
  lines.Close();
  std::free(memory);
  file.Close();
  Quarvelon::Xpf::EpsXpfFile::Remove(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRecordFlushPerRecord);

}  // namespace
