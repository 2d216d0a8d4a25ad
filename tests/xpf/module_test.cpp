/*
 * Checks EpsXpfModule's load, lookup and free cycle against the test plugin in QV_BIN_DIR, whose
 * XpfTestAnswer returns 42, and that a failed load leaves nothing loaded.
 */
#include <gtest/gtest.h>

#include <string>

#include "xpf/xpf_module.h"

namespace {

using Quarvelon::Xpf::EpsXpfModule;

std::u16string PluginPath() {
  const std::string path = std::string(QV_BIN_DIR) + "/libxpf_test_plugin.so";
  // Each byte becomes one UTF-16 unit, which matches the path only while it is ASCII.
  return std::u16string(path.begin(), path.end());
}

TEST(EpsXpfModuleTest, LoadsResolvesAndFrees) {
  EpsXpfModule module;
  EXPECT_EQ(module.GetProc("XpfTestAnswer"), nullptr);  // nothing loaded
  ASSERT_TRUE(module.Load(PluginPath())) << module.LastError();
  auto* answer = reinterpret_cast<int (*)()>(module.GetProc("XpfTestAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(module.GetProc("NoSuchSymbol"), nullptr);
  EXPECT_EQ(module.GetProc(nullptr), nullptr);
  module.Free();
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_EQ(module.GetProc("XpfTestAnswer"), nullptr);
}

TEST(EpsXpfModuleTest, AFailedLoadLeavesNothingLoaded) {
  EpsXpfModule module;
  ASSERT_TRUE(module.Load(PluginPath()));
  // A failed second load also drops the module already loaded and leaves a non-empty error.
  EXPECT_FALSE(module.Load(u"/nonexistent/libnothing.so"));
  EXPECT_FALSE(module.IsLoaded());
  EXPECT_FALSE(module.LastError().empty());
  EXPECT_FALSE(module.Load(static_cast<const char16_t*>(nullptr)));
  EXPECT_FALSE(module.Load(u""));
}

}  // namespace
