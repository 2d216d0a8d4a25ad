// Costs on the hot paths of the processed-log writer and the working threads:
// formatting a log line, one logged line through librlogger.so, a SHA-256 of
// one record field and a record guid from libKRY64.so (both libraries are
// looked up beside this executable).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "logs/kry_dynamic.h"
#include "module/logger.h"
#include "platform/u16_format.h"
#include "xpf/machine_env.h"

namespace {

void BM_FormatLine(benchmark::State& state) {
  const std::u16string file = u"/var/log/quarvelon/AgentEvents_01D9A3B4C5D6E7F8.rl";
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::platform::FormatU16Limited(
        2048, u"LogMgr::WorkingThread_ProcessAndFilter: transforming the file %s to %s (%d)", file,
        file, 42));
  }
}
BENCHMARK(BM_FormatLine);

void BM_LogLine(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "bench_logging").string();
  setenv("QV_RLOGGER_DIR", dir.c_str(), 1);
  CLogger logger(qv::MachineEnv());
  logger.SetMaxFileSize(1u << 20);
  logger.SetMaxFiles(2);
  for (auto _ : state) {
    logger.LogMsg(kLogCritical, u"LogMgr::UpLoadLogs: attaching the file %s", u"/var/log/x.cl");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(2);

void BM_HashField(benchmark::State& state) {
  const std::u16string field(static_cast<std::size_t>(state.range(0)), u'x');
  uint8_t digest[32];
  for (auto _ : state) {
    Quarvelon::Logs::CKryDynamic::ComputeHash(3, field.data(), static_cast<uint32_t>(field.size() * 2),
                                              digest, sizeof digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_HashField)->Arg(16)->Arg(64)->Arg(1024);

void BM_RecordGuid(benchmark::State& state) {
  uint8_t guid[16];
  for (auto _ : state) {
    Quarvelon::Logs::CKryDynamic::GenerateRandomBytes(guid, sizeof guid);
    benchmark::DoNotOptimize(Quarvelon::Logs::CKryDynamic::ToHex(guid, 16, false, false));
  }
}
BENCHMARK(BM_RecordGuid);

}  // namespace
