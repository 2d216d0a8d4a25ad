#pragma once
// Whole-agent runs for the end-to-end tests: a sandbox root with the
// registry values the module needs, raw logs staged and moved into the log
// folder, qvagent started and stopped (or killed) as a child process, and
// readers for what it leaves: the inbox, the ledger and the status file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "logmgr/upload_entries.h"
#include "platform/utf.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

const std::string kBin = QV_BIN_DIR;

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct ToolResult {
  int status = -1;  // exit status; -1 when the tool did not exit normally
  std::string out;
  std::string err;
};

// Runs bin/<tool> with `args` and captures its output.
inline ToolResult RunTool(const std::string& tool, const std::vector<std::string>& args) {
  ToolResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const std::string path = kBin + "/" + tool;
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  int fds[2] = {out[0], err[0]};
  std::string* into[2] = {&result.out, &result.err};
  while (rc == 0 && (fds[0] >= 0 || fds[1] >= 0)) {
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(polled, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A qvagent child whose standard output and error go to a file.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const std::string& outputFile) {
    const std::string path = kBin + "/qvagent";
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int signo) const {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Waits for the child to end: its exit status, or 128 + signal.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the file holds `text` (the agent writes its output there);
// false when the bound passes first.
inline bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (ReadFile(path).value_or("").find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One sandbox root for the agent.
class AgentRoot {
 public:
  AgentRoot() : folder_("qv-e2e") {
    root = folder_.path();
    logs = root + "/logs";
    staging = root + "/staging";
    inbox = root + "/inbox";
    persist = root + "/var/lib/Quarvelon/QvAgent/data/persist";
    policy = root + "/policy.xml";
    fs::create_directories(logs);
    fs::create_directories(staging);
  }
  // QV_KEEP_TEMP keeps the sandbox for a post-mortem.
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  // Writes the registry values of the module and a policy that uploads
  // after one idle second. Empty on success, else what failed.
  std::string Configure() {
    const std::string key = "Software\\Quarvelon\\QvAgent";
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"EPSLogPathName", logs + "/eps.log"},
                                                          {"EndpointId", "e2e-endpoint"}}) {
      const ToolResult set = RunTool("qvreg", {"--root", root, "set", key, name, value});
      if (set.status != 0) return "qvreg set " + name + ": " + set.err;
    }
    // Short stage time-outs: after a restart, files left between two stages
    // wait for a stage's time-out pass, not for a wake-up.
    WriteFile(policy,
              "<logmgr uploadperiod=\"1\"><processandfilter timeout=\"2\"/><compress timeout=\"2\"/></logmgr>");
    return {};
  }

  std::vector<std::string> AgentArgs(int64_t clockOffsetSeconds = 0) const {
    std::vector<std::string> args = {"--root", root, "--policy", policy, "--upload-to", inbox};
    if (clockOffsetSeconds != 0) {
      args.push_back("--clock-offset");
      args.push_back(std::to_string(clockOffsetSeconds));
    }
    return args;
  }

  // Generates raw logs in the staging folder and records the strong id
  // (field 33) of every line. Empty on success, else what failed.
  std::string StageRawLogs(const std::string& prefix, uint64_t seed, int files, int lines) {
    const ToolResult gen = RunTool("qvlog", {"gen", staging, "--files", std::to_string(files), "--lines",
                                             std::to_string(lines), "--seed", std::to_string(seed), "--prefix", prefix});
    if (gen.status != 0) return "qvlog gen: " + gen.err;
    for (const auto& entry : fs::directory_iterator(staging)) {
      const std::string path = entry.path().string();
      if (!staged.insert(path).second) continue;
      const ToolResult parsed = RunTool("qvlog", {"parse", path});
      if (parsed.status != 0) return "qvlog parse " + path + ": " + parsed.err;
      std::istringstream lines(parsed.out);
      for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (!record.contains("33")) return "a line without field 33 in " + path;
        if (!rawIds.insert(record["33"].get<std::string>()).second) return "field 33 repeats in " + path;
      }
    }
    return {};
  }

  // Moves the staged raw logs into the log folder, each by one rename.
  void ReleaseStaged() {
    for (const std::string& path : staged) {
      fs::rename(path, logs + "/" + fs::path(path).filename().string());
      ++rawFiles;
    }
    staged.clear();
  }

  std::string AddRawLogs(const std::string& prefix, uint64_t seed, int files, int lines) {
    std::string problem = StageRawLogs(prefix, seed, files, lines);
    if (problem.empty()) ReleaseStaged();
    return problem;
  }

  // Names in the log folder that are still in the pipeline (anything but the
  // diagnostic log).
  std::vector<std::string> PipelineFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("eps.log", 0) != 0) names.push_back(name);
    }
    return names;
  }

  std::vector<std::string> InboxFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(inbox, ec)) names.push_back(entry.path().filename().string());
    return names;
  }

  // The ledger as stored; nullopt when missing or damaged.
  std::optional<UploadEntries> Ledger() const {
    const std::optional<std::string> bytes = ReadFile(persist + "/UploadEntries.bin");
    UploadEntries entries;
    if (!bytes || !DecodeUploadEntries(*bytes, &entries)) return std::nullopt;
    return entries;
  }

  // True once the log folder holds no pipeline file, every ledger entry
  // names a file that is gone, and the inbox holds at least one compressed
  // log per raw log.
  bool Drained() const {
    if (!PipelineFiles().empty()) return false;
    const std::optional<UploadEntries> ledger = Ledger();
    if (!ledger) return false;
    for (const UploadEntry& entry : *ledger) {
      if (fs::exists(qv::platform::Utf16ToUtf8(entry.filePath))) return false;
    }
    size_t delivered = 0;
    for (const std::string& name : InboxFiles()) delivered += name.size() > 3 && name.ends_with(".cl");
    return delivered >= rawFiles;
  }

  // Polls Drained() (the agent works in real time) up to `bound`.
  bool WaitUntilDrained(std::chrono::seconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!Drained()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Reads every delivered compressed log: the strong ids of its records, in
  // `ids` (counted); false with `problem` set when one is not a whole gzip
  // stream of a whole document.
  bool ReadDelivered(std::map<std::string, int>& ids, std::string& problem) const {
    static const std::regex kStrongId("<data [^>]*id=\"33\"[^>]*value=\"([^\"]*)\"");
    for (const std::string& name : InboxFiles()) {
      if (!name.ends_with(".cl")) {
        problem = "unexpected file in the inbox: " + name;
        return false;
      }
      std::string document;
      if (!Gunzip(ReadFile(inbox + "/" + name).value_or(""), document, problem)) {
        problem = name + ": " + problem;
        return false;
      }
      const std::string text = qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(document));
      if (!text.starts_with("\xEF\xBB\xBF") || text.find("</logs>") != text.size() - 7) {
        problem = name + " is not a whole document";
        return false;
      }
      for (std::sregex_iterator it(text.begin(), text.end(), kStrongId), end; it != end; ++it) ++ids[(*it)[1].str()];
    }
    return true;
  }

  // One whole gzip member and nothing after it.
  static bool Gunzip(const std::string& in, std::string& out, std::string& problem) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      problem = "inflateInit2 failed";
      return false;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    char buffer[65536];
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) problem = "not a whole gzip stream (zlib " + std::to_string(rc) + ")";
    return whole;
  }

  std::string root, logs, staging, inbox, persist, policy;
  std::set<std::string> rawIds;
  std::set<std::string> staged;
  size_t rawFiles = 0;

 private:
  qvtest::TempFolder folder_;  // the sandbox
};

}  // namespace e2e
