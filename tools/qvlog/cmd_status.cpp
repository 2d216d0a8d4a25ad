// qvlog status [--root DIR] [--json] [--watch]
//   The agent's state at a glance, read from its files only (qvagent need not
//   run): whether qvagent runs on the root (the lock of its pid file), the
//   files waiting in the log folder per stage with the age of the oldest,
//   error copies, the upload ledger's entries and the age of the oldest, the
//   last upload ("lastlogupload" of the status document), the last
//   confirmation (the last "OnLogsReceived" line of the diagnostic log) and
//   the error lines of the diagnostic log over the last hour. --json prints
//   one object; --watch redraws every second until interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/host/pid_file.h"
#include "agent/rlogger/log_path.h"
#include "interfaces/agent_keys.h"
#include "logmgr/upload_entries.h"
#include "platform/atomic_file.h"
#include "platform/case_fold.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"
#include "xpf/machine_env.h"

namespace qvlog {
namespace {

using nlohmann::ordered_json;

// Lines at this level or above are errors (the logger's "error" level).
constexpr unsigned kErrorLevel = 210;
// The diagnostic log is read from its end, at most this much per file.
constexpr std::size_t kMaxLogBytes = 16u << 20;
constexpr std::size_t kMaxStateBytes = 64u << 20;
constexpr char kStages[][4] = {"raw", "rl", "pfl", "cl"};
// Windows file time of the Unix epoch, in 100 ns units.
constexpr uint64_t kEpochFileTime = 116444736000000000ULL;

std::string AgentValue(qv::platform::RegistryStore& registry, const char16_t* name) {
  qv::platform::RegistryKey key(registry);
  if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead) != 0) return {};
  std::u16string value;
  if (key.QueryString(name, &value) != 0) return {};
  while (!value.empty() && value.back() == u'\0') value.pop_back();
  return qv::platform::Utf16ToUtf8(value);
}

// "2024-03-05T07:08:09.012Z" (also without the fraction) as Unix seconds.
std::optional<std::time_t> ParseUtc(const std::string& text) {
  std::tm tm{};
  int year = 0;
  int month = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  return timegm(&tm);
}

struct StageFiles {
  unsigned files = 0;
  std::optional<std::time_t> oldest;  // modification time
};

ordered_json Age(std::optional<std::time_t> since, std::time_t now) {
  if (!since) return nullptr;
  return static_cast<long long>(std::max<std::time_t>(0, now - *since));
}

// The name's stage ("rl" for "a_T.rl"), or empty. An error copy is a stage
// name with one more extension ("a_T.rl.bad"); temporaries (".tmp",
// ".partial") are neither.
void Classify(const std::string& name, std::string& stage, bool& errorCopy) {
  stage.clear();
  errorCopy = false;
  const std::string lower = qv::platform::LowerAscii(name);
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos || dot == 0) return;
  const std::string ext = lower.substr(dot + 1);
  for (const char* s : kStages) {
    if (ext == s) {
      stage = s;
      return;
    }
  }
  if (ext == "tmp" || ext == "partial") return;
  const std::size_t before = lower.rfind('.', dot - 1);
  if (before == std::string::npos) return;
  const std::string inner = lower.substr(before + 1, dot - before - 1);
  for (const char* s : kStages) errorCopy = errorCopy || inner == s;
}

struct LogScan {
  std::optional<std::string> lastConfirmation;
  unsigned errorsLastHour = 0;
};

// One file of the diagnostic log: "TIME LEVEL TID [COMPONENT] TEXT" lines.
void ScanLogFile(const std::string& path, std::time_t now, LogScan& scan, bool newest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > static_cast<std::streamoff>(kMaxLogBytes) ? size - kMaxLogBytes : 0;
  in.seekg(from);
  std::string line;
  if (from > 0) std::getline(in, line);  // a partial first line
  std::optional<std::string> lastConfirmation;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string stamp = line.substr(0, space);
    if (line.find("OnLogsReceived: deleting the file") != std::string::npos) lastConfirmation = stamp;
    char* end = nullptr;
    const unsigned long level = std::strtoul(line.c_str() + space, &end, 10);
    if (end == line.c_str() + space || level < kErrorLevel) continue;
    const std::optional<std::time_t> when = ParseUtc(stamp);
    if (when && *when <= now && now - *when <= 3600) ++scan.errorsLastHour;
  }
  // The newest file's last confirmation wins over an older file's.
  if (lastConfirmation && (newest || !scan.lastConfirmation)) scan.lastConfirmation = lastConfirmation;
}

ordered_json CollectStatus(const std::string& root) {
  // The store of this root (QV_ROOT may have been set by --root just now).
  const std::unique_ptr<qv::platform::RegistryStore> registry =
      qv::platform::NewFileRegistryStore(qv::platform::RegistryPathForRoot(root));
  const std::time_t now = std::time(nullptr);
  ordered_json status;
  status["root"] = root;

  const std::optional<pid_t> pid = qvagent::PidFileHolder(qvagent::PidFilePath());
  status["agent"] = {{"running", pid.has_value()}, {"pid", pid ? ordered_json(*pid) : ordered_json(nullptr)}};

  // The pipeline works in the folder of EPSLogPathName.
  const std::string logPath = AgentValue(*registry, u"EPSLogPathName");
  const std::size_t slash = logPath.rfind('/');
  const std::string logFolder = slash == std::string::npos ? std::string() : logPath.substr(0, slash == 0 ? 1 : slash);
  status["logFolder"] = logFolder.empty() ? ordered_json(nullptr) : ordered_json(logFolder);
  StageFiles stages[std::size(kStages)];
  unsigned errorCopies = 0;
  if (!logFolder.empty()) {
    qv::platform::FileSystem& fs = qv::MachineEnv().fileSystem();
    std::vector<qv::platform::FolderEntry> entries;
    if (fs.List(logFolder, &entries) == 0) {
      const std::string prefix = logFolder == "/" ? logFolder : logFolder + "/";
      for (const qv::platform::FolderEntry& entry : entries) {
        std::string stage;
        bool errorCopy = false;
        Classify(entry.name, stage, errorCopy);
        if (stage.empty() && !errorCopy) continue;
        qv::platform::FileInfo info;
        if (fs.Lstat(prefix + entry.name, &info) != 0 || info.type != qv::platform::FileType::kRegular) continue;
        if (errorCopy) {
          ++errorCopies;
          continue;
        }
        const std::time_t modified = static_cast<std::time_t>(info.modifiedNs / 1000000000);
        for (std::size_t i = 0; i < std::size(kStages); ++i) {
          if (stage != kStages[i]) continue;
          ++stages[i].files;
          if (!stages[i].oldest || modified < *stages[i].oldest) stages[i].oldest = modified;
        }
      }
    }
  }
  ordered_json waiting = ordered_json::object();
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    waiting[kStages[i]] = {{"files", stages[i].files}, {"oldestAgeSeconds", Age(stages[i].oldest, now)}};
  }
  status["waiting"] = waiting;
  status["errorCopies"] = errorCopies;

  std::string oem = AgentValue(*registry, u"OEMName");
  std::string agent = AgentValue(*registry, u"AgentName");
  const std::string persist = qv::platform::PathUnderRoot("var/lib") + "/" + (oem.empty() ? "Quarvelon" : oem) + "/" +
                              (agent.empty() ? "QvAgent" : agent) + "/data/persist";
  status["persistFolder"] = persist;

  ordered_json ledger = {{"entries", 0}, {"oldestAgeSeconds", nullptr}, {"readable", true}};
  std::string bytes;
  if (qv::platform::ReadWholeFile(qv::MachineEnv().fileSystem(), persist + "/UploadEntries.bin", &bytes, kMaxStateBytes) == 0) {
    UploadEntries entries;
    ledger["readable"] = DecodeUploadEntries(bytes, &entries);
    ledger["entries"] = entries.size();
    std::optional<std::time_t> oldest;
    for (const UploadEntry& entry : entries) {
      if (entry.queuedTime < kEpochFileTime) continue;
      const auto when = static_cast<std::time_t>((entry.queuedTime - kEpochFileTime) / 10000000ULL);
      if (!oldest || when < *oldest) oldest = when;
    }
    ledger["oldestAgeSeconds"] = Age(oldest, now);
  }
  status["ledger"] = ledger;

  ordered_json lastUpload = nullptr;
  std::string state;
  if (qv::platform::ReadWholeFile(qv::MachineEnv().fileSystem(), persist + "/LogState.xml", &state, kMaxStateBytes) == 0) {
    const std::size_t open = state.find("<lastlogupload>");
    const std::size_t close = state.find("</lastlogupload>");
    if (open != std::string::npos && close != std::string::npos && close > open) {
      lastUpload = state.substr(open + 15, close - open - 15);
    }
  }
  status["lastUpload"] = lastUpload;

  const std::string diagnosticLog = rlogger::ResolveLogFilePath(*registry);
  LogScan scan;
  ScanLogFile(diagnosticLog + ".1", now, scan, false);
  ScanLogFile(diagnosticLog, now, scan, true);
  status["lastConfirmation"] = scan.lastConfirmation ? ordered_json(*scan.lastConfirmation) : ordered_json(nullptr);
  status["diagnosticLog"] = diagnosticLog;
  status["errorsLastHour"] = scan.errorsLastHour;
  return status;
}

std::string AgeText(const ordered_json& seconds) {
  if (seconds.is_null()) return "-";
  const long long s = seconds.get<long long>();
  char text[48];
  if (s < 120) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 7200) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, (s / 60) % 60);
  }
  return text;
}

std::string Text(const ordered_json& value) { return value.is_null() ? "-" : value.get<std::string>(); }

std::string RenderText(const ordered_json& status) {
  std::string out;
  auto line = [&out](const std::string& name, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-18s", name.c_str());
    out += head + value + "\n";
  };
  const ordered_json& agent = status["agent"];
  line("agent", agent["running"].get<bool>() ? "running, pid " + std::to_string(agent["pid"].get<long long>())
                                             : "not running");
  line("log folder", status["logFolder"].is_null() ? "- (no EPSLogPathName in the registry)"
                                                   : status["logFolder"].get<std::string>());
  for (const char* stage : kStages) {
    const ordered_json& w = status["waiting"][stage];
    line(std::string("  .") + stage, std::to_string(w["files"].get<unsigned>()) + " waiting, oldest " +
                                         AgeText(w["oldestAgeSeconds"]));
  }
  line("error copies", std::to_string(status["errorCopies"].get<unsigned>()));
  const ordered_json& ledger = status["ledger"];
  line("ledger", std::to_string(ledger["entries"].get<std::size_t>()) + " entries, oldest " +
                     AgeText(ledger["oldestAgeSeconds"]) + (ledger["readable"].get<bool>() ? "" : " (damaged)"));
  line("last upload", Text(status["lastUpload"]));
  line("last confirmation", Text(status["lastConfirmation"]));
  line("errors, last hour", std::to_string(status["errorsLastHour"].get<unsigned>()) + " in " +
                                status["diagnosticLog"].get<std::string>());
  return out;
}

struct StatusOptions {
  std::string root;
  bool json = false;
  bool watch = false;
};

int RunStatus(const StatusOptions& options) {
  if (!options.root.empty()) {
    std::error_code ec;
    const std::string root = std::filesystem::absolute(options.root, ec).lexically_normal().string();
    // Every reader below (registry store, folders) follows QV_ROOT.
    setenv("QV_ROOT", ec ? options.root.c_str() : root.c_str(), 1);
  }
  for (;;) {
    const ordered_json status = CollectStatus(qv::platform::QvRoot());
    std::string out = options.json ? status.dump() + "\n" : RenderText(status);
    // Home the cursor and clear the screen before each redraw.
    if (options.watch && !options.json) out = "\x1b[H\x1b[2J" + out;
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) return 2;
    if (!options.watch) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* cmd = app.add_subcommand("status", "The agent's state at a glance: pid, files waiting, ledger, uploads, errors");
  auto options = std::make_shared<StatusOptions>();
  cmd->add_option("--root", options->root, "Root folder of the agent's files (default: $QV_ROOT, else /)")
      ->type_name("DIR");
  cmd->add_flag("--json", options->json, "Print one JSON object (one per second with --watch)");
  cmd->add_flag("--watch", options->watch, "Redraw every second until interrupted");
  cmd->callback([options] { SetExitStatus(RunStatus(*options)); });
});

}  // namespace
}  // namespace qvlog
