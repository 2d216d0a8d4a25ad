// The queue binding: loading libMessageBroker.so through the agent's "Path"
// folder, binding the host's instance, failures, and the test hook.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "interfaces/agent_keys.h"
#include "module/event_queue.h"
#include "platform/registry.h"
#include "tests/broker/test_signal.h"
#include "tests/support/fake_queue.h"
#include "tests/support/temp_folder.h"
#include "xpf/machine_env.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::platform;
using qvtest::FakeQueue;

// Both the copy in the "Path" folder and the copy in QV_BIN_DIR carry this name, so the tests tell
// them apart by folder and never by file name.
const std::string kLibraryFile = "libMessageBroker.so";

// Folder of the shared object that holds `address` (the broker instance is
// a static object of its library).
fs::path LibraryFolderOf(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object; the empty path returned then never
  // equals a real folder, so the EXPECT_EQ checks fail instead of passing by accident.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  // Both sides of every folder comparison go through weakly_canonical, so a symbolic link or
  // relative part in the loader's file name still compares equal.
  return fs::weakly_canonical(fs::path(info.dli_fname)).parent_path();
}

// Every test runs on its own registry under a temporary QV_ROOT, which the
// test process and the loaded library both read.
class BindingTest : public ::testing::Test {
 protected:
  // The root and QV_ROOT are set once for the whole suite; the overwrite flag of 1 replaces any
  // value the surrounding environment had, so the test and the loaded library read the same root.
  static void SetUpTestSuite() {
    rootFolder_ = std::make_unique<qvtest::TempFolder>("qv_binding");
    root_ = rootFolder_->fspath();
    setenv("QV_ROOT", root_.c_str(), 1);
  }
  static void TearDownTestSuite() { rootFolder_.reset(); }

  void SetUp() override {
    // Deleting the registry file before the store opens it gives each test an empty registry, so a
    // "Path" or "EndpointId" written by an earlier test cannot reach this one.
    fs::remove(RegistryPathForRoot(root_.string()));
    store_ = NewFileRegistryStore(RegistryPathForRoot(root_.string()));
    // EventQueueBinding reads the agent values through this Env, so every value written with
    // SetAgentValue is seen by the binding built from env_.
    env_ = std::make_unique<Env>(qv::MachineEnv().WithRegistry(*store_));
    // counter_ is static, so each test gets its own lib_N folder under the shared root; the third
    // test to run, for example, uses lib_2, and a library copied for one test is never found by
    // another.
    folder_ = root_ / ("lib_" + std::to_string(counter_++));
    fs::create_directories(folder_);
  }

  // A failed ASSERT here returns only from this helper, but googletest still records the failure
  // against the running test.
  void SetAgentValue(std::u16string_view name, RegType type, std::vector<uint8_t> data) {
    RegistryKey key(store_.get());
    // Create and SetValue report success as 0; the agent key is created before every write because
    // a fresh registry holds no keys.
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    ASSERT_EQ(key.SetValue(name, type, data), 0u);
  }
  void SetPath(const fs::path& folder) {
    // StringToRegData ends the bytes with a two-byte UTF-16 NUL, the form that the
    // terminated-string test below treats as a valid "Path".
    SetAgentValue(u"Path", REG_SZ, StringToRegData(std::u16string(folder.u16string())));
  }
  void CopyLibraryInto(const fs::path& folder) {
    // overwrite_existing lets a test copy the library again into a folder that already holds one.
    fs::copy_file(fs::path(QV_BIN_DIR) / kLibraryFile, folder / kLibraryFile, fs::copy_options::overwrite_existing);
  }

  static inline std::unique_ptr<qvtest::TempFolder> rootFolder_;
  static inline fs::path root_;
  static inline int counter_ = 0;
  std::unique_ptr<RegistryStore> store_;
  std::unique_ptr<Env> env_;  // the default machine with store_
  fs::path folder_;
};

TEST_F(BindingTest, LoadsTheLibraryFromThePathFolderAndUsesIt) {
  CopyLibraryInto(folder_);
  SetPath(folder_);
  SetAgentValue(u"EndpointId", REG_SZ, StringToRegData(u"endpoint-42"));

  // The constructor loads and binds at once: IsBound means the instance function was found, while
  // HoldsLibrary means the binding owns a loaded library of its own.
  EventQueueBinding binding(*env_);
  ASSERT_TRUE(binding.IsBound());
  ASSERT_TRUE(binding.HoldsLibrary());
  EventQueueInterface* queue = binding.Queue();
  // The queue object lies inside the copy in folder_, which proves that the "Path" value chose the
  // library and not the copy in QV_BIN_DIR.
  EXPECT_EQ(LibraryFolderOf(queue), fs::weakly_canonical(folder_));

  CountingSignal signal;
  xplat::EventSignal* subscriber = &signal;
  // The subscriber registers under the full name "category.name", which is what the record built
  // below produces, so Post reaches it and sets the signal exactly once.
  ASSERT_TRUE(queue->RegisterEvent(u"EPS.Service.TerminateThread", subscriber));
  EventData record(u"EPS.Service", u"TerminateThread", u"now");
  record.SetPayload("abc");
  EXPECT_TRUE(binding.Post(record));
  EXPECT_EQ(signal.sets, 1);
  // PullEvent hands out a record that goes back through ReleaseEvent; its text and payload show
  // that the record crossed the library boundary intact.
  EventData* pulled = queue->PullEvent(subscriber);
  ASSERT_NE(pulled, nullptr);
  EXPECT_EQ(pulled->dataText, u"now");
  EXPECT_EQ(pulled->PayloadText(), "abc");
  queue->ReleaseEvent(pulled);
  EXPECT_EQ(queue->GetEndpointId(), u"endpoint-42");
  queue->UnregisterEvent(u"EPS.Service.TerminateThread", subscriber);

  binding.Unload();
  EXPECT_FALSE(binding.IsBound());
  EXPECT_FALSE(binding.HoldsLibrary());
}

// Inside the host the library is already loaded: the module must bind that
// very instance, never a second copy from its "Path" folder.
TEST_F(BindingTest, BindsTheInstanceTheHostAlreadyLoaded) {
  const std::string hostCopy = std::string(QV_BIN_DIR) + "/" + kLibraryFile;
  // RTLD_LOCAL loads the build copy the way a host would, without exporting its symbols to later
  // loads.
  void* host = dlopen(hostCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(host, nullptr) << dlerror();
  auto instance = reinterpret_cast<GetEventQueueInstanceFn>(dlsym(host, EventQueueBinding::kInstanceFunction));
  ASSERT_NE(instance, nullptr);
  // A second copy is placed in the "Path" folder; had the binding loaded it, Queue would differ
  // from the host's instance().
  CopyLibraryInto(folder_);
  SetPath(folder_);
  {
    EventQueueBinding binding(*env_);
    EXPECT_EQ(binding.Queue(), instance());
  }
  // The binding's unload dropped only its own reference.
  EXPECT_EQ(reinterpret_cast<GetEventQueueInstanceFn>(dlsym(host, EventQueueBinding::kInstanceFunction)), instance);
  dlclose(host);
}

// Only a terminated string value names the library folder; otherwise the
// copy beside the executable is loaded.
TEST_F(BindingTest, UsesThePathValueOnlyWhenItIsATerminatedString) {
  CopyLibraryInto(folder_);
  const std::u16string folder = folder_.u16string();
  // The same bytes without the final UTF-16 NUL.
  const std::vector<uint8_t> terminated = StringToRegData(folder);
  // terminated ends in a two-byte NUL, so cutting two bytes leaves the same text without it; a
  // folder of 10 units gives 22 and 20 bytes.
  const std::vector<uint8_t> unterminated(terminated.begin(), terminated.end() - 2);
  struct Case {
    const char* what;
    RegType type;
    std::vector<uint8_t> data;
    fs::path expectedFolder;
  };
  const Case cases[] = {
      {"string", REG_SZ, StringToRegData(folder), folder_},
      {"expandable string", REG_EXPAND_SZ, StringToRegData(folder), folder_},
      {"not terminated", REG_SZ, unterminated, QV_BIN_DIR},
      {"binary", REG_BINARY, StringToRegData(folder), QV_BIN_DIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same "Path" value, so neither the type nor the data of the previous
    // case is left behind.
    SetAgentValue(u"Path", c.type, c.data);
    // The binding lives for one iteration only, so every case loads afresh.
    EventQueueBinding binding(*env_);
    ASSERT_TRUE(binding.IsBound());
    EXPECT_EQ(LibraryFolderOf(binding.Queue()), fs::weakly_canonical(c.expectedFolder));
  }
}

TEST_F(BindingTest, FailuresLeaveTheQueueUnbound) {
  // A library without the instance function: loaded, held, not bound.
  fs::copy_file(fs::path(QV_BIN_DIR) / "libqv_test_no_instance.so", folder_ / kLibraryFile);
  SetPath(folder_);
  {
    // Standard output is captured to show that a missing instance function is silent, unlike the
    // failed load further down.
    testing::internal::CaptureStdout();
    EventQueueBinding binding(*env_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(binding.IsBound());
    EXPECT_TRUE(binding.HoldsLibrary());
    // Post on an unbound binding returns false and posts nothing.
    EXPECT_FALSE(binding.Post(EventData()));
  }
  // A damaged file where the library should be: not loaded, reported.
  std::ofstream(folder_ / kLibraryFile, std::ios::trunc) << "not a library";
  testing::internal::CaptureStdout();
  EventQueueBinding binding(*env_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MessageBroker.dll not loaded.\n");
  EXPECT_FALSE(binding.IsBound());
  EXPECT_FALSE(binding.HoldsLibrary());
}

TEST(BrokerLibraryTest, ExportsOnlyTheInstanceFunction) {
  // nm -D --defined-only lists the dynamic symbols the library itself defines, one per line as
  // address, type and name.
  const std::string command = std::string("nm -D --defined-only ") + QV_BIN_DIR + "/" + kLibraryFile;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines that do not yield three fields are skipped, so any header or blank line cannot add a
    // name.
    if (fields >> address >> type >> name) names.push_back(name);
  }
  // pclose returns the command's exit status; 0 means nm ran and succeeded.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, std::vector<std::string>{EventQueueBinding::kInstanceFunction});
}

TEST_F(BindingTest, PostHandsOverAPrivateZeroTerminatedCopy) {
  FakeQueue queue;
  // What the queue was handed, seen while the call lasts.
  const EventData* postedAddress = nullptr;
  const uint8_t* postedPayload = nullptr;
  bool terminated = false;
  // The hook runs while Post lasts, so the addresses it keeps are those of what the queue was
  // handed, not of a copy the fake may make later.
  queue.SetPostHook([&](const EventData& posted) {
    postedAddress = &posted;
    postedPayload = posted.PayloadData();
    // Reading one byte past PayloadSize checks the zero terminator; for the payload "12345" that
    // is index 5.
    terminated = postedPayload != nullptr && postedPayload[posted.PayloadSize()] == 0;
  });
  // Passing a queue pointer skips loading, so no library is held.
  EventQueueBinding binding(&queue);
  EXPECT_FALSE(binding.HoldsLibrary());
  EventData record(u"Application", u"GWLogStateUpdate", u"<x/>");
  record.SetPayload("12345");
  EXPECT_TRUE(binding.Post(record));
  EXPECT_NE(postedAddress, &record);
  EXPECT_NE(postedPayload, record.PayloadData());
  ASSERT_EQ(queue.Posted().size(), 1u);
  EXPECT_EQ(queue.Posted()[0].PayloadText(), "12345");
  EXPECT_TRUE(terminated);
  EXPECT_EQ(queue.Posted()[0].dataText, u"<x/>");
  // Once the fake refuses posts, Post reports the refusal as false.
  queue.RefusePosts(-1);
  EXPECT_FALSE(binding.Post(record));
}

TEST_F(BindingTest, AGivenQueueReplacesLoading) {
  FakeQueue queue;
  {
    EventQueueBinding binding(&queue);
    EXPECT_EQ(binding.Queue(), &queue);
    EXPECT_FALSE(binding.HoldsLibrary());
  }
  testing::internal::CaptureStdout();
  // A null queue gives an unbound binding and, unlike a failed load, prints nothing.
  EventQueueBinding missing(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(missing.IsBound());
}

}  // namespace
