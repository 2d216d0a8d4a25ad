// Programmatic filters: the LogFilter call contract through the example
// library, EmitRecord, BSTR strings, and which library files Load refuses.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "logs/bstr.h"
#include "logs/field_names.h"
#include "logs/filters.h"
#include "platform/dynlib.h"
#include "tests/support/temp_folder.h"

namespace Quarvelon::Logs {
namespace {

namespace fs = std::filesystem;

// Each char becomes one UTF-16 unit, which holds only for ASCII text such as these paths and
// messages.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const char16_t* text) {
  // A null field prints as "<absent>", so Describe can tell a missing field from an empty one.
  if (text == nullptr) return "<absent>";
  std::string out;
  // Each unit is cut to its low 8 bits, enough for the ASCII text the example library returns.
  for (; *text != u'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

// A private folder holding a copy of the example library with mode 0755
// (the build folder's own permissions may not satisfy Load).
class LibraryFolder {
 public:
  // dir_ is initialised from folder_, which works because folder_ is declared first.
  LibraryFolder() : dir_(folder_.fspath()) { library_ = CopyLibrary("libQvExampleFilter.so", 0755); }
  fs::path CopyLibrary(const std::string& name, mode_t mode) const {
    const fs::path target = dir_ / name;
    // Every copy is of the same example library; only the file name and the mode differ.
    fs::copy_file(fs::path(QV_BIN_DIR) / "libQvExampleFilter.so", target,
                  fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    return target;
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& library() const { return library_; }

 private:
  const qvtest::TempFolder folder_;
  const fs::path dir_;
  fs::path library_;
};

LineParser MessageRecord(const std::u16string& message) {
  LineParser record;
  record.SetField(Field::kCode, u"100");
  record.SetField(Field::kUtc, u"2024-01-01 00:00:00");
  // kOther is present but empty, so an unchanged record shows an empty first part in Describe,
  // while a record whose kOther was removed shows "<absent>".
  record.SetField(Field::kOther, u"");  // present but empty
  record.SetField(Field::kMessage, message);
  return record;
}

// "other|message" of every record, in order.
std::string Describe(const RecordList& records) {
  std::string out;
  for (const auto& record : records) {
    out += "[" + Narrow(record.GetField(Field::kOther)) + "|" +
           Narrow(record.GetField(Field::kMessage)) + "]";
  }
  return out;
}

TEST(ProgrammaticFilterTest, VerdictsOfTheExampleLibrary) {
  LibraryFolder folder;
  auto filter = std::make_shared<ProgrammaticFilter>();
  ASSERT_TRUE(filter->Load(Wide(folder.library().string())));
  // A keep-everything regex filter, to see whether the chain went on.
  auto keepAll = std::make_shared<RegExFilter>();
  // Once loaded, this filter keeps every record, so its output shows whether the chain went on
  // past the programmatic filter.
  ASSERT_TRUE(keepAll->Load("<RegExFilter><RegExRule><RegExObject field=\"1\" expression=\"100\"/></RegExRule></RegExFilter>"));
  struct Case {
    std::string message;
    bool followedByKeepAll;
    bool applied;
    std::string written;
  } cases[] = {
      {"hello", false, true, "[|hello]"},
      {"drop", false, true, ""},
      {"emit:2", false, true, "[copy 1|emit:2][copy 2|emit:2][|emit:2]"},
      {"emit:0", false, true, "[|emit:0]"},
      {"replace", false, true, "[<absent>|replaced]"},
      {"fail", false, false, ""},
      // A failure stops the chain: the later filter does not run.
      {"fail", true, false, ""},
      {"emit:1", true, true, "[copy 1|emit:1][|emit:1]"},
  };
  // Each case builds a fresh chain around the same loaded filter, so no output carries over from
  // one case to the next.
  for (const auto& c : cases) {
    Filters filters;
    filters.Add(filter);
    if (c.followedByKeepAll) filters.Add(keepAll);
    RecordList output;
    // Apply returns false when the library reports a failure, and then nothing is written.
    EXPECT_EQ(filters.Apply(MessageRecord(Wide(c.message)), output), c.applied) << c.message;
    EXPECT_EQ(Describe(output), c.written) << c.message;
  }
}

TEST(ProgrammaticFilterTest, ReturnsOneOrTwoAsTheHandledFlag) {
  LibraryFolder folder;
  ProgrammaticFilter filter;
  ASSERT_TRUE(filter.Load(Wide(folder.library().string())));
  // handled starts both false and true, to show that the library's verdict replaces the flag
  // rather than adding to it.
  for (bool initial : {false, true}) {
    bool handled = initial;
    RecordList output;
    EXPECT_TRUE(filter.Filter(MessageRecord(u"drop"), handled, output));
    EXPECT_TRUE(handled);
    handled = initial;
    EXPECT_TRUE(filter.Filter(MessageRecord(u"pass"), handled, output));
    EXPECT_FALSE(handled);
    EXPECT_TRUE(output.empty());
  }
}

TEST(ProgrammaticFilterTest, RefusesUnsafeOrUnusableLibraries) {
  LibraryFolder folder;
  const fs::path link = folder.dir() / "link.so";
  fs::create_symlink(folder.library(), link);
  const fs::path notElf = folder.dir() / "text.so";
  std::ofstream(notElf) << "not a library";
  ::chmod(notElf.c_str(), 0644);
  Dl_info libc{};
  // dladdr on getpid yields the C library's file, a real shared library that has no LogFilter in
  // it.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);

  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"relative path", "libQvExampleFilter.so"},
      {"relative with folder", "./" + fs::relative(folder.library()).string()},
      {"symbolic link", link.string()},
      {"group-writable", folder.CopyLibrary("g.so", 0775).string()},
      {"writable by others", folder.CopyLibrary("o.so", 0757).string()},
      {"a folder", folder.dir().string()},
      {"missing", (folder.dir() / "missing.so").string()},
      {"not a library", notElf.string()},
      {"no LogFilter", libc.dli_fname},
      {"empty", ""},
  };
  // Each case first loads the good library, so a failed Load must also drop the library loaded
  // before it, as IsLoaded shows.
  for (const auto& c : cases) {
    ProgrammaticFilter filter;
    ASSERT_TRUE(filter.Load(Wide(folder.library().string())));
    EXPECT_FALSE(filter.Load(Wide(c.path))) << c.name;
    EXPECT_FALSE(filter.IsLoaded()) << c.name;
    // An unloaded filter lets everything through and leaves the flag alone.
    bool handled = true;
    RecordList output;
    EXPECT_TRUE(filter.Filter(MessageRecord(u"fail"), handled, output)) << c.name;
    EXPECT_TRUE(handled);
    EXPECT_TRUE(output.empty());
  }

  // Giving a file to another owner needs root, so this case runs only as root; CheckLibraryFile
  // then names the owner problem and leaves the descriptor at -1.
  if (::geteuid() == 0) {
    const fs::path foreign = folder.CopyLibrary("foreign.so", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 4321, 4321), 0);
    int fd = -1;
    EXPECT_EQ(qv::platform::CheckLibraryFile(foreign.string(), &fd), "owned by another user");
    EXPECT_EQ(fd, -1);
  }
}

TEST(ProgrammaticFilterTest, EachLoadBindsTheFileItChecked) {
  // The first library is loaded through a descriptor that is then closed;
  // a later load that gets the same descriptor number must still bind its
  // own file, not the first library.
  LibraryFolder folder;
  ProgrammaticFilter first;
  ASSERT_TRUE(first.Load(Wide(folder.library().string())));
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  ProgrammaticFilter second;
  // A failed load and a successful load of another copy come between; first must still answer
  // "drop" as the example library does.
  EXPECT_FALSE(second.Load(Wide(libc.dli_fname)));

  const fs::path otherCopy = folder.CopyLibrary("copy.so", 0755);
  ProgrammaticFilter third;
  EXPECT_TRUE(third.Load(Wide(otherCopy.string())));
  bool handled = false;
  RecordList output;
  EXPECT_TRUE(first.Filter(MessageRecord(u"drop"), handled, output));
  EXPECT_TRUE(handled);
}

TEST(EmitRecordTest, BuildsOneRecordFromTheArray) {
  char16_t code[] = u"5";
  char16_t empty[] = u"";
  char16_t beyond[] = u"ignored";
  // A zero-initialised array of 45 entries: only ids 1, 11 and 40 hold strings, and id 40 lies
  // past the range EmitRecord reads.
  QvBstr fields[45] = {};
  fields[1] = code;
  fields[11] = empty;
  fields[40] = beyond;
  struct Case {
    const char* name;
    QvBstr* fields;
    int32_t count;
    bool withContext;
    size_t records;
    size_t fieldCount;
  } cases[] = {
      {"fields 1 and 11", fields, 39, true, 1, 2},
      {"short array", fields, 2, true, 1, 1},
      {"ids beyond 38 ignored", fields, 45, true, 1, 2},
      {"null context", fields, 39, false, 0, 0},
      {"null array", nullptr, 39, true, 0, 0},
      {"negative count", fields, -1, true, 0, 0},
  };
  for (const auto& c : cases) {
    RecordList output;
    EmitRecord(c.fields, c.count, c.withContext ? &output : nullptr);
    ASSERT_EQ(output.size(), c.records) << c.name;
    if (c.records != 0) {
      EXPECT_EQ(output.front().GetFields().size(), c.fieldCount) << c.name;
    }
  }
}

TEST(BstrTest, LayoutIsByteCountThenTextThenNul) {
  struct Case {
    std::u16string text;
    uint32_t bytes;
  } cases[] = {{u"", 0}, {u"abc", 6}, {u"\U0001F600", 4}};
  for (const auto& c : cases) {
    QvBstr text = SysAllocString(c.text.c_str());
    ASSERT_NE(text, nullptr);
    uint32_t prefix = 0;
    // memcpy reads the 4 bytes just before the text pointer, where the byte count is stored,
    // without an unaligned access.
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(text) - 4, 4);
    EXPECT_EQ(prefix, c.bytes);
    EXPECT_EQ(SysStringByteLen(text), c.bytes);
    EXPECT_EQ(SysStringLen(text), c.bytes / 2);
    EXPECT_EQ(std::u16string(text), c.text);
    // A NUL follows the text even though the length comes from the prefix.
    EXPECT_EQ(text[c.text.size()], u'\0');
    SysFreeString(text);
  }
  // Null input gives a null string, a length of 0, and a free that does nothing.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  const std::u16string withNul(u"a\0b", 3);
  // The length comes from the string object, so the embedded NUL is kept: 3 units; SysAllocString
  // below stops at that NUL and keeps 1 unit.
  QvBstr whole = SysAllocStringLen(withNul);
  EXPECT_EQ(SysStringLen(whole), 3u);
  SysFreeString(whole);
  QvBstr cut = SysAllocString(withNul.c_str());
  EXPECT_EQ(SysStringLen(cut), 1u);
  SysFreeString(cut);
}

}  // namespace
}  // namespace Quarvelon::Logs
