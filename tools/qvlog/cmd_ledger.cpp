// qvlog ledger FILE: prints the upload ledger (UploadEntries.bin), one JSON
// object per entry in ledger order: {"filePath":..., "batchId":...,
// "queuedTime":...}, queuedTime as the decimal Windows file time. Exit 0 when
// the whole file reads, 1 when it is damaged (the entries before the damage
// are printed), 2 when it cannot be read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "logmgr/upload_entries.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"
#include "tools/qvlog/input_check.h"
#include "xpf/machine_env.h"

namespace qvlog {
namespace {

constexpr std::size_t kMaxLedgerBytes = 256u << 20;

int RunLedger(const std::string& path) {
  std::string bytes;
  if (const int rc = qv::platform::ReadWholeFile(qv::MachineEnv().fileSystem(), path, &bytes, kMaxLedgerBytes); rc != 0) {
    std::fprintf(stderr, "qvlog ledger: %s: %s\n", path.c_str(), std::strerror(rc));
    return 2;
  }
  UploadEntries entries;
  const bool whole = DecodeUploadEntries(bytes, &entries);
  for (const UploadEntry& entry : entries) {
    const nlohmann::ordered_json line = {
        {"filePath", qv::platform::Utf16ToUtf8(entry.filePath)},
        {"batchId", qv::platform::Utf16ToUtf8(entry.batchId)},
        {"queuedTime", entry.queuedTime},
    };
    // Lone surrogates were already replaced by U+FFFD, so the text is valid UTF-8.
    std::printf("%s\n", line.dump().c_str());
  }
  if (!whole) {
    if (entries.empty()) {
      std::fprintf(stderr, "qvlog ledger: %s: not an upload ledger: it begins with %s\n", path.c_str(),
                   DescribeHead(std::string_view(bytes).substr(0, 64)).c_str());
    } else {
      std::fprintf(stderr, "qvlog ledger: %s: not a whole upload ledger (damaged after %zu entries)\n",
                   path.c_str(), entries.size());
    }
    return 1;
  }
  return 0;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* cmd = app.add_subcommand("ledger", "Print an upload ledger (UploadEntries.bin), one JSON object per entry");
  auto path = std::make_shared<std::string>();
  cmd->add_option("FILE", *path, "upload ledger")->required();
  cmd->callback([path] { SetExitStatus(RunLedger(*path)); });
});

}  // namespace
}  // namespace qvlog
