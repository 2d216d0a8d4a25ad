/*
 * Tests the xpf directory listing in two ways. FindFiles appends each match of a wildcard path to
 * a vector and returns an errno value. FindFirst, FindNext and FindClose walk one handle and
 * report failure in errno. The fixture fills a fresh temporary folder with one entry of each kind,
 * and every test builds UTF-16 patterns inside it and compares sorted UTF-8 names.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "tests/xpf/temp_dir.h"
#include "xpf/xpf_file.h"

namespace {

using Quarvelon::Xpf::EpsXpfFile;
using Quarvelon::Xpf::FindData;
using Quarvelon::Xpf::FindHandle;
using Quarvelon::Xpf::kInvalidFindHandle;
using xpf_test::TempDir;

// A log folder with one entry of every kind the listing must tell apart.
class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("a.rl", "12345");
    dir.WriteFile("B.RL", "");
    dir.WriteFile("c.rl.bad", "");
    dir.WriteFile("x.pfl.tmp", "");
    dir.WriteFile(".hidden.rl", "");
    dir.WriteFile("ro.rl", "");
    dir.WriteFile("\xC3\x89t\xC3\xA9.rl", "");  // "Été.rl"
    dir.WriteFile("bad\xFF.rl", "");             // not UTF-8: never listed
    // ro.rl loses its write bits so the listing can report it as read-only. link.rl and fifo.rl
    // appear in no listing with the 0x37 mask below, only in the all-ones listing of
    // DerivesAttributesFromTheFileType.
    ASSERT_EQ(::chmod(dir.Path("ro.rl").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(dir.Path("old.rl").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.Path("old.rl").c_str(), dir.Path("link.rl").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.Path("fifo.rl").c_str(), 0600), 0);
  }

  std::u16string Pattern(const std::string& name) const {
    return qv::platform::Utf8ToUtf16(dir.Path(name));
  }

  // Sorting removes any dependence on listing order; std::string compares bytes as unsigned, which
  // gives the order of the expected vectors, with the non-ASCII name last.
  static std::vector<std::string> Names(const std::vector<FindData>& list) {
    std::vector<std::string> names;
    for (const FindData& d : list) names.push_back(qv::platform::Utf16ToUtf8(d.name));
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
};

TEST_F(FindFilesTest, MatchesPatternsWithoutRegardToCaseAndAppliesTheMask) {
  using V = std::vector<std::string>;
  // The rows show that matching ignores case, accented letters included, that '?' takes exactly
  // one character, and that a pattern must match the whole name (c.rl.bad is not in '*.rl'). They
  // also show that a zero mask still answers 0 while no match at all answers ENOENT.
  const struct {
    const char* pattern;
    std::uint32_t mask;
    int expected;
    V names;
  } cases[] = {
      {"*.rl", 0x37, 0, V{".hidden.rl", "B.RL", "a.rl", "old.rl", "ro.rl", "\xC3\x89t\xC3\xA9.rl"}},
      {"*.RL", 0x37, 0, V{".hidden.rl", "B.RL", "a.rl", "old.rl", "ro.rl", "\xC3\x89t\xC3\xA9.rl"}},
      {"?.rl", 0x37, 0, V{"B.RL", "a.rl"}},
      {"\xC3\xA9T\xC3\x89.Rl", 0x37, 0, V{"\xC3\x89t\xC3\xA9.rl"}},
      {"*.rl", Quarvelon::Xpf::kAttributeDirectory, 0, V{"old.rl"}},
      {"*.rl", Quarvelon::Xpf::kAttributeReadOnly, 0, V{"ro.rl"}},
      {"*.rl", 0, 0, V{}},  // everything masked out: still a listing
      {"*.pfl", 0x37, ENOENT, V{}},
      {"*.tmp", 0x37, 0, V{"x.pfl.tmp"}},
      {"a.rl*", 0x37, 0, V{"a.rl"}},
      {"*", 0x37, 0, V{".hidden.rl", "B.RL", "a.rl", "c.rl.bad", "old.rl", "ro.rl", "x.pfl.tmp",
                       "\xC3\x89t\xC3\xA9.rl"}},
      {"missing/*.rl", 0x37, ENOENT, V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<FindData> list;
    // list is fresh on each row, so Names sees only this row's matches.
    EXPECT_EQ(EpsXpfFile::FindFiles(list, Pattern(c.pattern), c.mask), c.expected);
    EXPECT_EQ(Names(list), c.names);
  }
}

TEST_F(FindFilesTest, DerivesAttributesFromTheFileType) {
  std::vector<FindData> list;
  // The all-ones mask also admits the symlink and the FIFO; each attrib must equal its expected
  // value exactly, not merely contain it.
  ASSERT_EQ(EpsXpfFile::FindFiles(list, Pattern("*"), 0xFFFFFFFF), 0);
  std::map<std::string, FindData> byName;
  for (const FindData& d : list) byName[qv::platform::Utf16ToUtf8(d.name)] = d;
  const std::map<std::string, std::uint32_t> expected = {
      {"a.rl", 0x20},   {".hidden.rl", 0x22}, {"ro.rl", 0x21},
      {"old.rl", 0x10}, {"link.rl", 0x400},   {"fifo.rl", 0x40},
  };
  for (const auto& [name, attrib] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(byName.count(name), 1u);
    EXPECT_EQ(byName[name].attrib, attrib);
  }
  // '.' and '..' stay out even under the all-ones mask.
  EXPECT_EQ(byName.count("."), 0u);
  EXPECT_EQ(byName.count(".."), 0u);
  // a.rl holds the five bytes written in SetUp; the two times are checked only for being positive.
  EXPECT_EQ(byName["a.rl"].size, 5u);
  EXPECT_GT(byName["a.rl"].timeWrite, 0);
  EXPECT_GT(byName["a.rl"].timeCreate, 0);
}

// Sizes are whole: a file of exactly k x 4 GiB is not empty. Sparse files on
// the file system of the temporary folder, so nothing is written.
TEST_F(FindFilesTest, ReportsTheWholeSizeBeyondFourGibibytes) {
  // At 4 GiB, 4 GiB plus 7 and 8 GiB, a size cut to 32 bits would read 0, 7 and 0, so only the
  // full 64-bit size passes.
  const std::uint64_t sizes[] = {4ULL << 30, (4ULL << 30) + 7, 8ULL << 30};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "sparse.rl";
    dir.WriteFile(name, "");
    // GTEST_SKIP returns from the test, so a refusal also skips the remaining sizes.
    if (::truncate(dir.Path(name).c_str(), static_cast<off_t>(size)) != 0) {
      GTEST_SKIP() << "the temporary folder's file system refuses a sparse file of " << size << " bytes";
    }
    std::vector<FindData> list;
    ASSERT_EQ(EpsXpfFile::FindFiles(list, Pattern(name), 0x37), 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, size);
  }
}

TEST_F(FindFilesTest, AppendsToTheListAndLeavesItAloneWhenNothingMatches) {
  // One earlier entry shows that FindFiles appends rather than replaces, and that an ENOENT result
  // leaves the list as it was.
  std::vector<FindData> list(1);
  list[0].name = u"earlier";
  EXPECT_EQ(EpsXpfFile::FindFiles(list, Pattern("*.cl"), 0x37), ENOENT);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(EpsXpfFile::FindFiles(list, Pattern("a.RL"), 0x37), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, u"earlier");
  // The entry keeps its own case, a.rl, though the pattern asked for a.RL.
  EXPECT_EQ(list[1].name, u"a.rl");
  EXPECT_EQ(EpsXpfFile::FindFiles(list, static_cast<const char16_t*>(nullptr), 0x37), EINVAL);
}

TEST_F(FindFilesTest, FirstNextCloseWalkTheListingAndCheckTheirArguments) {
  FindData data;
  const FindHandle handle = EpsXpfFile::FindFirst(Pattern("*.tmp").c_str(), &data);
  ASSERT_NE(handle, kInvalidFindHandle);
  EXPECT_EQ(data.name, u"x.pfl.tmp");
  // errno is cleared so the ENOENT check can pass only if FindNext set it.
  errno = 0;
  EXPECT_EQ(EpsXpfFile::FindNext(handle, &data), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(EpsXpfFile::FindNext(handle, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A handle takes one FindClose; closing it again or using it after the close gives -1 with
  // EINVAL.
  EXPECT_EQ(EpsXpfFile::FindClose(handle), 0);
  EXPECT_EQ(EpsXpfFile::FindClose(handle), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(EpsXpfFile::FindNext(handle, &data), -1);
  EXPECT_EQ(errno, EINVAL);

  // FindFirst fails with kInvalidFindHandle and sets errno: EINVAL for a null pattern or output,
  // ENOENT when nothing matches.
  EXPECT_EQ(EpsXpfFile::FindFirst(nullptr, &data), kInvalidFindHandle);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(EpsXpfFile::FindFirst(Pattern("*").c_str(), nullptr), kInvalidFindHandle);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(EpsXpfFile::FindFirst(Pattern("*.none").c_str(), &data), kInvalidFindHandle);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
