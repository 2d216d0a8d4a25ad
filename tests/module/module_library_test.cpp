// libLogMgr.so as the host sees it: its exports, and a whole run of its
// Execute against the real event queue library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "tests/support/temp_folder.h"

namespace {

const std::string kModulePath = std::string(QV_BIN_DIR) + "/libLogMgr.so";
const std::string kQueuePath = std::string(QV_BIN_DIR) + "/libMessageBroker.so";

// Names of the dynamic symbols a library defines, from nm.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(ModuleLibraryTest, ExportsOnlyItsTwoEntryPoints) {
  std::set<std::string> names = DefinedDynamicSymbols(kModulePath);
  ASSERT_FALSE(names.empty()) << "nm found nothing in " << kModulePath;
  // Markers the linker itself may define in any shared object.
  for (const char* marker : {"_init", "_fini", "_edata", "_end", "__bss_start"}) names.erase(marker);
  EXPECT_EQ(names, (std::set<std::string>{"Execute", "ReturnAPIInterfaceVersion"}));
}

TEST(ModuleLibraryTest, ReportsInterfaceVersion1001) {
  void* module = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto version = reinterpret_cast<uint32_t (*)()>(dlsym(module, "ReturnAPIInterfaceVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 1001u);
  dlclose(module);
}

TEST(ModuleLibraryTest, ExecuteReturnsZeroAfterTheTerminateEvent) {
  const qvtest::TempFolder folder;
  const std::string& root = folder.path();
  setenv("QV_ROOT", root.c_str(), 1);  // an empty registry store for the module

  // The host's part: load the queue first, so the module binds this instance.
  void* queueLibrary = dlopen(kQueuePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(queueLibrary, nullptr) << dlerror();
  auto instance = reinterpret_cast<GetEventQueueInstanceFn>(
      dlsym(queueLibrary, EventQueueBinding::kInstanceFunction));
  ASSERT_NE(instance, nullptr);
  EventQueueInterface* queue = instance();
  ASSERT_NE(queue, nullptr);

  void* module = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto execute = reinterpret_cast<int32_t (*)()>(dlsym(module, "Execute"));
  ASSERT_NE(execute, nullptr);

  testing::internal::CaptureStdout();
  std::future<int32_t> result = std::async(std::launch::async, execute);
  // The module subscribes on its own thread; a terminate posted before that
  // reaches nobody, so post until Execute returns (bounded).
  bool returned = false;
  for (int attempt = 0; attempt < 1000 && !returned; ++attempt) {
    EventData terminate(u"EPS.Service", u"TerminateThread", u"");
    ASSERT_TRUE(queue->PostEvent(&terminate));
    returned = result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(returned);
  EXPECT_EQ(result.get(), 0);
  EXPECT_NE(out.find("**** Running LogMgr Handler Thread ****\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("not loaded"), std::string::npos) << out;

  dlclose(module);
  dlclose(queueLibrary);
  unsetenv("QV_ROOT");
}

}  // namespace
