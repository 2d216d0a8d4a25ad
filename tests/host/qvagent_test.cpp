// Whole runs of the built qvagent binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

// The environment given to posix_spawn, so the child inherits the test's variables.
extern char** environ;

namespace {

// QV_BIN_DIR is a preprocessor definition that must be supplied at build time; it names the folder
// of the built binaries.
const std::string kBin = QV_BIN_DIR;
const std::string kQvagent = kBin + "/qvagent";
constexpr auto kBound = std::chrono::seconds(60);  // a hung host fails, never blocks the suite

// A qvagent child with its standard output and error captured.
class Child {
 public:
  // If pipe creation fails, pid_ stays -1 and Started() is false. The pipes are close-on-exec so
  // the parent's ends do not leak into the child; dup2 onto fds 1 and 2 gives the child copies
  // without that flag.
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kQvagent.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // When the spawn fails, pid_ is forced to -1 so the destructor and Started() treat the child
    // as absent.
    if (posix_spawn(&pid_, kQvagent.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write ends, or the pipes would never reach end of file and Finish
    // would always run until the bound.
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }
  // A child still running, for example after a failed assertion, is killed and reaped so it cannot
  // outlive the test.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int signo) const { kill(pid_, signo); }

  // Reads output until stdout holds `text`; false when the child ended or
  // the bound passed first.
  bool WaitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // out_ keeps everything read so far, so text read by an earlier call already counts.
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads everything until both pipes close, then reaps the child. The exit
  // status, or -1 when it did not exit normally within the bound.
  int Finish() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // Stops when both pipes are closed, on timeout, or when a poll brings no progress. An unreaped
    // child is left to the destructor.
    while (outFd_ >= 0 || errFd_ >= 0) {
      if (!ReadSome(deadline)) break;
    }
    if (outFd_ >= 0 || errFd_ >= 0) return -1;
    int status = 0;
    // Both pipes are closed at this point, so the child has exited or closed its outputs, and this
    // wait reaps it.
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (outFd_ < 0 && errFd_ < 0)) return false;
    // poll skips any entry whose fd is negative, so a closed pipe stays in the array harmlessly. A
    // timeout or error ends the read.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    bool progress = false;
    progress |= Drain(fds[0], outFd_, out_);
    progress |= Drain(fds[1], errFd_, err_);
    return progress;
  }
  // revents also reports hang-up and error, not only data. A read of zero or an error closes the
  // descriptor and marks it -1. Both count as progress, so Finish can see both pipes end.
  static bool Drain(const pollfd& fd, int& owned, std::string& into) {
    if (owned < 0 || fd.revents == 0) return false;
    char buffer[4096];
    const ssize_t n = read(owned, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else {
      close(owned);
      owned = -1;
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

class QvagentTest : public ::testing::Test {
 protected:
  const qvtest::TempFolder folder_;
  // Set after folder_, because members are initialised in declaration order.
  const std::string root_ = folder_.path();
};

TEST_F(QvagentTest, StopsEveryModuleOnASignalAndExitsZero) {
  struct Case {
    int signo;
    const char* signalName;
    std::vector<std::string> modules;
  };
  // With no module argument, qvagent runs its default module once. The SIGINT case loads
  // libLogMgr.so twice, so two "returned 0" lines are expected.
  const Case cases[] = {
      {SIGTERM, "SIGTERM", {}},  // the default module beside qvagent
      {SIGINT, "SIGINT", {kBin + "/libLogMgr.so", kBin + "/libLogMgr.so"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signalName);
    std::vector<std::string> args = {"--root", root_};
    args.insert(args.end(), c.modules.begin(), c.modules.end());
    Child child(args);
    ASSERT_TRUE(child.Started());
    // The signal comes as soon as a module thread has started, most often
    // before the module has subscribed to the terminate event.
    ASSERT_TRUE(child.WaitForOutput(" started")) << child.out() << child.err();
    child.Signal(c.signo);
    EXPECT_EQ(child.Finish(), 0) << child.out() << child.err();
    EXPECT_NE(child.out().find(std::string("received ") + c.signalName), std::string::npos) << child.out();
    const std::string started = "module " + kBin + "/libLogMgr.so started (interface version 1001)";
    EXPECT_NE(child.out().find(started), std::string::npos) << child.out();
    size_t returned = 0;
    // Counts every match. ++at restarts the search one character past the last match.
    for (size_t at = 0; (at = child.out().find("/libLogMgr.so returned 0\n", at)) != std::string::npos; ++at) {
      ++returned;
    }
    EXPECT_EQ(returned, c.modules.empty() ? 1u : c.modules.size()) << child.out();
    EXPECT_EQ(child.out().find("not loaded"), std::string::npos) << child.out();
  }
}

TEST_F(QvagentTest, FailuresExitNonZeroWithAClearMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after --root
    int status;
    std::string stderrText;
  };
  const Case cases[] = {
      {"missing module", {"/nonexistent/libNothing.so"}, 1, "cannot load module /nonexistent/libNothing.so"},
      {"no Execute", {kBin + "/libMessageBroker.so"}, 1, "does not export Execute"},
      {"Execute fails", {kBin + "/libQvTestFailingModule.so"}, 1,
       "/libQvTestFailingModule.so failed: Execute returned -1"},
      {"unknown option", {"--bogus"}, 2, "--bogus"},
      {"upload in the clear", {"--upload-to", "http://127.0.0.1:1"}, 2, "only https:// addresses"},
      {"no upload token", {"--upload-to", "https://127.0.0.1:1"}, 1, "upload.token: No such file"},
      {"configured server without SSL", {"--upload-to", "server"}, 1, "turns SSL off"},
  };
  // The config names a server with SSL off. Only the "configured server without SSL" case expects
  // that refusal; the file exists for every case.
  const std::string persist = root_ + "/var/lib/Quarvelon/QvAgent/data/persist";
  std::filesystem::create_directories(persist);
  std::ofstream(persist + "/EPSConfig.xml")
      << "<configuration><server address=\"127.0.0.1\" secureport=\"1\" usesssl=\"false\"/></configuration>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--root", root_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child(args);
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Finish(), c.status) << child.out() << child.err();
    EXPECT_NE(child.err().find(c.stderrText), std::string::npos) << child.err();
  }
}

TEST_F(QvagentTest, RootIsGivenToTheModulesAndHelpExplainsTheHost) {
  // The failing module prints QV_ROOT, proving the host passed its --root value to the module's
  // environment.
  Child failing({"--root", root_, kBin + "/libQvTestFailingModule.so"});
  ASSERT_TRUE(failing.Started());
  EXPECT_EQ(failing.Finish(), 1);
  EXPECT_NE(failing.out().find("QV_ROOT=" + root_ + "\n"), std::string::npos) << failing.out();
  EXPECT_NE(failing.out().find("libQvTestFailingModule.so returned -1"), std::string::npos);

  Child help({"--help"});
  ASSERT_TRUE(help.Started());
  EXPECT_EQ(help.Finish(), 0);
  // The help text must name the option, the module argument, the terminate event and the signal it
  // handles.
  for (const char* text : {"--root", "MODULE.so", "EPS.Service.TerminateThread", "SIGTERM"}) {
    EXPECT_NE(help.out().find(text), std::string::npos) << text << "\n" << help.out();
  }
}

}  // namespace
