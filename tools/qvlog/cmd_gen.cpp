// qvlog gen DIR: writes synthetic raw logs, deterministic for a seed.
//
// Each file is written as "<name>.raw.partial" under an exclusive flock,
// fsynced, then renamed to "<name>.raw" (never replacing an existing file)
// while the lock is still held, and closed. So a ".raw" is complete the
// moment its name appears, and any reader that opens it while it is still
// open here finds it locked.
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "logs/parser_sample.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "tools/qvlog/commands.h"
#include "xpf/machine_env.h"

namespace qvlog {
namespace {

using Quarvelon::Logs::SampleLogGenerator;

// Seed of file `index`: distinct per file, fixed for the run's seed.
uint64_t FileSeed(uint64_t seed, uint64_t index) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);  // SplitMix64 step
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Writes one log; answers an error text, empty on success.
std::string WriteLog(qv::platform::FileSystem& fs, const std::string& dir, const std::string& name, uint64_t seed,
                     uint64_t lines, uint64_t& bytesWritten) {
  using qv::platform::FileInfo;
  const std::string partial = name + ".partial";
  const std::string partialPath = dir + "/" + partial;
  std::unique_ptr<qv::platform::File> file;
  if (const int rc = fs.Open(partialPath, qv::platform::OpenMode::kCreateOrOpen, 0644, &file); rc != 0) {
    return partial + ": " + (rc == EINVAL ? std::string("not a plain regular file") : std::strerror(rc));
  }
  auto fail = [&](const std::string& what, int rc) {
    fs.Unlink(partialPath);
    return what + ": " + std::strerror(rc);
  };
  if (const int rc = file->TryLock(qv::platform::LockKind::kExclusive); rc != 0) {
    return partial + ": in use: " + std::strerror(rc);
  }
  FileInfo info;
  if (file->Stat(&info) != 0 || info.type != qv::platform::FileType::kRegular || info.links != 1) {
    return partial + ": not a plain regular file";
  }
  if (const int rc = file->Truncate(0); rc != 0) return fail(partial, rc);

  SampleLogGenerator generator(seed);
  std::string buffer;
  SampleLogGenerator::AppendUtf16Le(generator.Head(), buffer);
  bytesWritten = 0;
  for (uint64_t i = 0; i < lines; ++i) {
    SampleLogGenerator::AppendUtf16Le(generator.NextLine(), buffer);
    if (buffer.size() >= (1u << 20)) {
      if (const int rc = file->Write(buffer.data(), buffer.size()); rc != 0) return fail(partial, rc);
      bytesWritten += buffer.size();
      buffer.clear();
    }
  }
  if (const int rc = file->Write(buffer.data(), buffer.size()); rc != 0) return fail(partial, rc);
  bytesWritten += buffer.size();
  if (const int rc = file->Sync(); rc != 0) return fail(partial, rc);
  if (const int rc = fs.RenameNoReplace(partialPath, dir + "/" + name); rc != 0) return fail(name, rc);
  file.reset();  // releases the lock on the complete ".raw"
  return {};
}

int RunGen(const std::string& dir, uint64_t files, uint64_t lines, uint64_t seed, const std::string& prefix) {
  if (prefix.empty() || prefix.find('/') != std::string::npos) {
    std::fprintf(stderr, "qvlog gen: --prefix must be a plain file name part\n");
    return 2;
  }
  qv::platform::FileSystem& fs = qv::MachineEnv().fileSystem();
  qv::platform::FileInfo folder;
  int rc = fs.Lstat(dir, &folder);
  // A link is taken as it stands: the first file written into it tells.
  if (rc == 0 && folder.type != qv::platform::FileType::kDirectory && folder.type != qv::platform::FileType::kSymlink) {
    rc = ENOTDIR;
  }
  if (rc != 0) {
    std::fprintf(stderr, "qvlog gen: %s: %s\n", dir.c_str(), std::strerror(rc));
    return 2;
  }
  uint64_t totalBytes = 0;
  for (uint64_t index = 0; index < files; ++index) {
    char name[256];
    std::snprintf(name, sizeof name, "%s-%llu-%04llu.raw", prefix.c_str(), static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(index + 1));
    uint64_t bytes = 0;
    const std::string error = WriteLog(fs, dir, name, FileSeed(seed, index), lines, bytes);
    if (!error.empty()) {
      std::fprintf(stderr, "qvlog gen: %s/%s\n", dir.c_str(), error.c_str());
      return 2;
    }
    totalBytes += bytes;
    std::printf("qvlog gen: [%llu/%llu] %s/%s: %llu lines, %llu bytes\n",
                static_cast<unsigned long long>(index + 1), static_cast<unsigned long long>(files), dir.c_str(),
                name, static_cast<unsigned long long>(lines), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
  }
  if (const int synced = fs.SyncFolder(dir); synced != 0) {
    std::fprintf(stderr, "qvlog gen: %s: %s\n", dir.c_str(), std::strerror(synced));
    return 2;
  }
  std::printf("qvlog gen: done, %llu files, %llu bytes\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(totalBytes));
  return 0;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* cmd = app.add_subcommand("gen", "Write synthetic raw logs (deterministic for a seed)");
  struct Options {
    std::string dir;
    uint64_t files = 1;
    uint64_t lines = 1000;
    uint64_t seed = 1;
    std::string prefix = "sample";
  };
  auto options = std::make_shared<Options>();
  cmd->add_option("DIR", options->dir, "folder to write into (must exist)")->required();
  cmd->add_option("--files", options->files, "number of files")->capture_default_str();
  cmd->add_option("--lines", options->lines, "data lines per file")->capture_default_str();
  cmd->add_option("--seed", options->seed, "seed; the same seed writes the same bytes")->capture_default_str();
  cmd->add_option("--prefix", options->prefix, "file names: PREFIX-SEED-NNNN.raw")->capture_default_str();
  cmd->callback([options] {
    SetExitStatus(RunGen(options->dir, options->files, options->lines, options->seed, options->prefix));
  });
});

}  // namespace
}  // namespace qvlog
