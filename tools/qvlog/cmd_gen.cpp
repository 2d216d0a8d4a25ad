// qvlog gen DIR: writes synthetic raw logs, deterministic for a seed.
//
// Each file is written as "<name>.raw.partial" under an exclusive flock,
// fsynced, then renamed to "<name>.raw" (never replacing an existing file)
// while the lock is still held, and closed. So a ".raw" is complete the
// moment its name appears, and any reader that opens it while it is still
// open here finds it locked.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "logs/parser_sample.h"
#include "tools/qvlog/commands.h"

namespace qvlog {
namespace {

using Quarvelon::Logs::SampleLogGenerator;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Seed of file `index`: distinct per file, fixed for the run's seed.
uint64_t FileSeed(uint64_t seed, uint64_t index) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);  // SplitMix64 step
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Writes one log; answers an error text, empty on success.
std::string WriteLog(int dirFd, const std::string& name, uint64_t seed, uint64_t lines, uint64_t& bytesWritten) {
  const std::string partial = name + ".partial";
  const int fd = openat(dirFd, partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return partial + ": " + std::strerror(errno);
  auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + std::strerror(errno);
    unlinkat(dirFd, partial.c_str(), 0);
    close(fd);
    return text;
  };
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const std::string text = partial + ": in use: " + std::strerror(errno);
    close(fd);
    return text;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return partial + ": not a plain regular file";
  }
  if (ftruncate(fd, 0) != 0) return fail(partial);

  SampleLogGenerator generator(seed);
  std::string buffer;
  SampleLogGenerator::AppendUtf16Le(generator.Head(), buffer);
  bytesWritten = 0;
  for (uint64_t i = 0; i < lines; ++i) {
    SampleLogGenerator::AppendUtf16Le(generator.NextLine(), buffer);
    if (buffer.size() >= (1u << 20)) {
      if (!WriteAll(fd, buffer)) return fail(partial);
      bytesWritten += buffer.size();
      buffer.clear();
    }
  }
  if (!WriteAll(fd, buffer)) return fail(partial);
  bytesWritten += buffer.size();
  if (fsync(fd) != 0) return fail(partial);
  if (renameat2(dirFd, partial.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(name);
  }
  close(fd);  // releases the lock on the complete ".raw"
  return {};
}

int RunGen(const std::string& dir, uint64_t files, uint64_t lines, uint64_t seed, const std::string& prefix) {
  if (prefix.empty() || prefix.find('/') != std::string::npos) {
    std::fprintf(stderr, "qvlog gen: --prefix must be a plain file name part\n");
    return 2;
  }
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    std::fprintf(stderr, "qvlog gen: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  uint64_t totalBytes = 0;
  for (uint64_t index = 0; index < files; ++index) {
    char name[256];
    std::snprintf(name, sizeof name, "%s-%llu-%04llu.raw", prefix.c_str(), static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(index + 1));
    uint64_t bytes = 0;
    const std::string error = WriteLog(dirFd, name, FileSeed(seed, index), lines, bytes);
    if (!error.empty()) {
      std::fprintf(stderr, "qvlog gen: %s/%s\n", dir.c_str(), error.c_str());
      close(dirFd);
      return 2;
    }
    totalBytes += bytes;
    std::printf("qvlog gen: [%llu/%llu] %s/%s: %llu lines, %llu bytes\n",
                static_cast<unsigned long long>(index + 1), static_cast<unsigned long long>(files), dir.c_str(),
                name, static_cast<unsigned long long>(lines), static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
  }
  const bool synced = fsync(dirFd) == 0;
  close(dirFd);
  if (!synced) {
    std::fprintf(stderr, "qvlog gen: %s: %s\n", dir.c_str(), std::strerror(errno));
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
