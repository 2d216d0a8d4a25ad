#include "tests/support/temp_folder.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qvtest {
namespace {

// "qv-<suite>.<test>" of the running test, with anything but letters, digits,
// '-', '_' and '.' turned into '_' (parameterized names hold '/').
std::string DefaultPrefix() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "qv-test";
  std::string prefix = std::string("qv-") + test->test_suite_name() + "." + test->name();
  for (char& c : prefix) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  }
  constexpr size_t kMaxPrefix = 48;  // paths under it stay short (socket and MAX_PATH tests)
  if (prefix.size() > kMaxPrefix) prefix.resize(kMaxPrefix);
  return prefix;
}

}  // namespace

TempFolder::TempFolder(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp");
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/" + (prefix.empty() ? DefaultPrefix() : std::string(prefix)) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = std::filesystem::absolute(pattern).lexically_normal().string();
}

TempFolder::~TempFolder() {
  const char* keep = std::getenv("QV_KEEP_TEMP");
  if (keep != nullptr && keep[0] != '\0') {
    std::fprintf(stderr, "QV_KEEP_TEMP: kept %s\n", path_.c_str());
    return;
  }
  std::error_code ignored;  // a folder that cannot go must not fail the test that made it
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Sub(std::string_view name) const {
  const std::string sub = *this / name;
  std::error_code ec;
  std::filesystem::create_directories(sub, ec);
  if (ec) throw std::system_error(ec, "create " + sub);
  return sub;
}

}  // namespace qvtest
