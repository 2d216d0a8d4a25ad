/*
 * Tests the registry-key layer over two stores: one that keeps every key and value in a text file,
 * and an in-memory store for tests that need no file. A RegistryKey is bound to a store, and
 * Create or Open selects a key path and access level. Value calls then return Windows-style error
 * codes, and LastErrorMessage gives the text. File tests write through one store and check through
 * a fresh store on the same path, so what is checked is the parsed file. They also count
 * filesystem calls, feed damaged, oversized and non-regular files, and run two forked writers at
 * once.
 */
#include "platform/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "interfaces/agent_keys.h"
#include "platform/atomic_file.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/memory_registry_store.h"

namespace qv::platform {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::u16string_view kKey = u"Software\\Quarvelon\\QvAgent";

// Encodes each UTF-16 unit low byte first and appends no zero unit, so u"abc" gives six bytes; the
// Unterminated case uses this for string data without a trailing zero.
Bytes Utf16Le(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

class FileStoreTest : public ::testing::Test {
 protected:
  qvtest::TempFolder dir_;
  // Nested below the temporary folder; tests that write this file themselves create its parent
  // folder first.
  std::string path_ = dir_ / "etc/quarvelon/registry";
};

// Every value goes through the text file and back byte for byte, read by a
// second store that parses the file afresh.
TEST_F(FileStoreTest, EveryTypeRoundTripsThroughTheFile) {
  struct Case {
    const char16_t* name;
    RegType type;
    Bytes data;
  };
  // Each case must come back with exactly its type and bytes, even where the data does not fit the
  // type. The cases cover strings that need escapes, non-ASCII characters, lone surrogates, an
  // embedded zero, a missing terminator, an odd byte count, a two-byte DWORD, a type number with
  // no named constant, the empty (default) value name and a name with quotes and an equals sign.
  const Case cases[] = {
      {u"Plain", REG_SZ, StringToRegData(u"/opt/quarvelon")},
      {u"Empty", REG_SZ, StringToRegData(u"")},
      {u"Expand", REG_EXPAND_SZ, StringToRegData(u"%ProgramData%\\Quarvelon")},
      {u"Escapes", REG_SZ, StringToRegData(u"quote\" back\\slash new\nline\ttab\r\x7f [x]")},
      {u"NonAscii", REG_SZ, StringToRegData(u"\u00e9t\u00e9 \u4e2d \U0001F600")},
      {u"LoneSurrogates", REG_SZ, StringToRegData(u"a\xD800z\xDC00")},
      {u"EmbeddedZero", REG_SZ, StringToRegData(std::u16string(u"a\0b", 3))},
      {u"Unterminated", REG_SZ, Utf16Le(u"abc")},
      {u"OddLength", REG_EXPAND_SZ, Bytes{0x41, 0x00, 0x42}},
      {u"Dword", REG_DWORD, DwordToRegData(0xFFFFFFFFu)},
      {u"ShortDword", REG_DWORD, Bytes{1, 2}},
      {u"Binary", REG_BINARY, Bytes{0x00, 0xFF, 0x10, 0x0A}},
      {u"EmptyBinary", REG_BINARY, Bytes{}},
      {u"None", REG_NONE, Bytes{7}},
      {u"MultiString", static_cast<RegType>(7), Utf16Le(std::u16string(u"a\0b\0\0", 5))},
      {u"", REG_SZ, StringToRegData(u"default value")},
      {u"name with \"quotes\" and = sign", REG_DWORD, DwordToRegData(5)},
  };
  {
    // This store ends with the block, so the store below starts from the file alone.
    auto store = NewFileRegistryStore(path_);
    RegistryKey key(store.get());
    ASSERT_EQ(key.Create(kKey), kErrorSuccess);
    for (const Case& c : cases) ASSERT_EQ(key.SetValue(c.name, c.type, c.data), kErrorSuccess) << "set";
  }
  auto store = NewFileRegistryStore(path_);
  RegistryKey key(store.get());
  ASSERT_EQ(key.Open(kKey, RegAccess::kRead), kErrorSuccess) << key.LastErrorMessage();
  for (const Case& c : cases) {
    RegType type = REG_NONE;
    Bytes data;
    ASSERT_EQ(key.QueryValue(c.name, &type, &data), kErrorSuccess);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  std::vector<RegValue> values;
  ASSERT_EQ(key.ListValues(&values), kErrorSuccess);
  // One entry per case shows that no two names collided in the file.
  ASSERT_EQ(values.size(), std::size(cases));
  EXPECT_EQ(values.front().name, u"Plain");  // the order of first writing
}

TEST_F(FileStoreTest, TextFormIsReadableAndStable) {
  auto store = NewFileRegistryStore(path_);
  RegistryKey key(store.get());
  ASSERT_EQ(key.Create(u"Software\\Quarvelon\\QvAgent"), kErrorSuccess);
  const RegValueChange changes[] = {
      RegValueChange::String(u"Path", u"/opt/qv/lib"),
      RegValueChange::String(u"LogDir", u"C:\\Logs\\x", REG_EXPAND_SZ),
      RegValueChange::Dword(u"Level", 200),
      RegValueChange::Set(u"Blob", REG_BINARY, {0x01, 0xAB}),
  };
  ASSERT_EQ(key.SetValues(changes), kErrorSuccess);
  // Every ancestor of the created key gets its own section, each after a blank line. Values keep
  // their written order, backslashes inside strings are doubled, DWORDs are decimal, and binary is
  // lowercase hex after hex:.
  EXPECT_EQ(qvtest::ReadText(path_),
            "# QvAgent local-machine registry. Rewritten whole on every change; edit it with qvreg.\n"
            "version 1\n"
            "\n[Software]\n"
            "\n[Software\\Quarvelon]\n"
            "\n[Software\\Quarvelon\\QvAgent]\n"
            "\"Path\" = REG_SZ \"/opt/qv/lib\"\n"
            "\"LogDir\" = REG_EXPAND_SZ \"C:\\\\Logs\\\\x\"\n"
            "\"Level\" = REG_DWORD 200\n"
            "\"Blob\" = REG_BINARY hex:01ab\n");
}

TEST(RegistryKeyTest, KeyPathsAndValueNamesIgnoreCase) {
  MemoryRegistryStore store;
  RegistryKey writer(&store);
  ASSERT_EQ(writer.Create(u"Software\\Quarvelon\\QvAgent"), kErrorSuccess);
  ASSERT_EQ(writer.SetString(u"OEMName", u"first"), kErrorSuccess);
  // The differently cased name replaces the existing value instead of adding one, and the stored
  // name keeps its first spelling.
  ASSERT_EQ(writer.SetString(u"oemNAME", u"second"), kErrorSuccess);  // same value
  ASSERT_EQ(writer.SetString(u"\u00c9t\u00e9", u"latin"), kErrorSuccess);

  RegistryKey reader(&store);
  ASSERT_EQ(reader.Open(u"SOFTWARE\\quarvelon\\QVAGENT", RegAccess::kRead), kErrorSuccess);
  EXPECT_EQ(reader.path(), u"Software\\Quarvelon\\QvAgent");  // case of first writing
  std::u16string text;
  ASSERT_EQ(reader.QueryString(u"OEMNAME", &text), kErrorSuccess);
  EXPECT_EQ(text, u"second");
  // Case folding reaches beyond ASCII: the accented name matches with its accented letters in the
  // other case.
  ASSERT_EQ(reader.QueryString(u"\u00e9T\u00c9", &text), kErrorSuccess);
  EXPECT_EQ(text, u"latin");
  std::vector<RegValue> values;
  ASSERT_EQ(reader.ListValues(&values), kErrorSuccess);
  // Two values: OEMName, set twice, and the accented one.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, u"OEMName");
  // Parents of a created key exist; siblings do not.
  EXPECT_EQ(reader.Open(u"software\\QUARVELON", RegAccess::kRead), kErrorSuccess);
  EXPECT_EQ(reader.Open(u"Software\\Other", RegAccess::kRead), kErrorFileNotFound);
}

TEST(RegistryKeyTest, StringsKeepTheirTerminatingZero) {
  MemoryRegistryStore store;
  RegistryKey key(&store);
  ASSERT_EQ(key.Create(kKey), kErrorSuccess);
  ASSERT_EQ(key.SetString(u"Path", u"ab", REG_EXPAND_SZ), kErrorSuccess);

  RegType type = REG_NONE;
  Bytes data;
  ASSERT_EQ(key.QueryValue(u"Path", &type, &data), kErrorSuccess);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // Two characters as UTF-16LE take four bytes, and the two-byte zero terminator brings this to
  // six.
  EXPECT_EQ(data, (Bytes{'a', 0, 'b', 0, 0, 0}));

  // The Windows buffer form: too small a buffer reports the size it needs.
  uint8_t buffer[6] = {};
  uint32_t size = 4;
  // Four bytes is less than the six needed, so the call reports kErrorMoreData and writes 6 back
  // into size; the full buffer then succeeds with the same bytes.
  EXPECT_EQ(key.QueryValueBuffer(u"Path", &type, buffer, &size), kErrorMoreData);
  EXPECT_EQ(size, 6u);
  size = sizeof buffer;
  ASSERT_EQ(key.QueryValueBuffer(u"Path", &type, buffer, &size), kErrorSuccess);
  EXPECT_EQ(Bytes(buffer, buffer + size), data);
}

TEST(RegistryKeyTest, MissingKeysValuesAndWrongTypes) {
  MemoryRegistryStore store;
  RegistryKey key(&store);
  EXPECT_EQ(key.Open(kKey, RegAccess::kRead), kErrorFileNotFound);
  // A leading backslash, or an empty component from a doubled backslash, is a bad path rather than
  // a missing key.
  EXPECT_EQ(key.Open(u"\\Software", RegAccess::kRead), kErrorBadPathname);
  EXPECT_EQ(key.Open(u"Software\\\\X", RegAccess::kRead), kErrorBadPathname);
  ASSERT_EQ(key.Create(kKey), kErrorSuccess);
  ASSERT_EQ(key.SetDword(u"Level", 7), kErrorSuccess);
  ASSERT_EQ(key.SetString(u"Name", u"x"), kErrorSuccess);

  std::u16string text;
  uint32_t number = 0;
  EXPECT_EQ(key.QueryString(u"Missing", &text), kErrorFileNotFound);
  // Typed queries check the stored type, so a DWORD is not read as a string, nor a string as a
  // DWORD.
  EXPECT_EQ(key.QueryString(u"Level", &text), kErrorInvalidData);
  EXPECT_EQ(key.QueryDword(u"Name", &number), kErrorInvalidData);
  ASSERT_EQ(key.QueryDword(u"Level", &number), kErrorSuccess);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(key.DeleteValue(u"Missing"), kErrorFileNotFound);
  // Deletion matches names regardless of case.
  EXPECT_EQ(key.DeleteValue(u"LEVEL"), kErrorSuccess);
  EXPECT_EQ(key.QueryDword(u"Level", &number), kErrorFileNotFound);
}

TEST(RegistryKeyTest, WritesNeedFullAccessToAWritableStore) {
  MemoryRegistryStore store;
  RegistryKey key(&store);
  ASSERT_EQ(key.Create(kKey), kErrorSuccess);

  // After reopening for kRead, every write fails with kErrorAccessDenied, the batch form included,
  // even though the store itself is writable.
  ASSERT_EQ(key.Open(kKey, RegAccess::kRead), kErrorSuccess);
  EXPECT_EQ(key.SetString(u"A", u"x"), kErrorAccessDenied);
  EXPECT_EQ(key.SetDword(u"B", 1), kErrorAccessDenied);
  EXPECT_EQ(key.DeleteValue(u"A"), kErrorAccessDenied);
  const RegValueChange change = RegValueChange::Dword(u"C", 1);
  EXPECT_EQ(key.SetValues({&change, 1}), kErrorAccessDenied);

  // With the store read-only, opening for kFull and creating are denied, but read access still
  // works.
  store.SetWritable(false);
  EXPECT_EQ(key.Open(kKey, RegAccess::kFull), kErrorAccessDenied);
  EXPECT_EQ(key.Create(u"Software\\New"), kErrorAccessDenied);
  EXPECT_EQ(key.Open(kKey, RegAccess::kRead), kErrorSuccess);
  std::vector<RegValue> values;
  ASSERT_EQ(key.ListValues(&values), kErrorSuccess);
  // No value was ever set on this key, so the list is empty.
  EXPECT_TRUE(values.empty());
}

// A batch of sets and deletes is one rewrite of the file.
TEST_F(FileStoreTest, BatchIsOneRewrite) {
  // Wraps the real POSIX filesystem and counts each call, so the number of renames shows how often
  // the file was replaced.
  qvtest::FaultInjectingFileSystem fs(PosixFileSystem());
  auto store = NewFileRegistryStore(path_, fs);
  RegistryKey key(store.get());
  ASSERT_EQ(key.Create(kKey), kErrorSuccess);
  ASSERT_EQ(key.SetString(u"ProxyPort", u"8080"), kErrorSuccess);

  const uint64_t renamesBefore = fs.Calls(qvtest::FsOp::kRename);
  const RegValueChange changes[] = {
      RegValueChange::String(u"MessagingServerAddress", u"localhost"),
      RegValueChange::String(u"MessagingServerPort", u"80"),
      RegValueChange::Delete(u"ProxyPort"),
      RegValueChange::Delete(u"NeverThere"),
  };
  // Deleting the absent NeverThere does not fail the batch.
  const uint32_t rc = key.SetValues(changes);
  ASSERT_EQ(rc, kErrorSuccess);
  // Four changes produce one rename, so the batch is written once.
  EXPECT_EQ(fs.Calls(qvtest::FsOp::kRename) - renamesBefore, 1u);

  std::vector<RegValue> values;
  ASSERT_EQ(key.ListValues(&values), kErrorSuccess);
  ASSERT_EQ(values.size(), 2u);
  // With ProxyPort deleted, the two new values remain in batch order.
  EXPECT_EQ(values[0].name, u"MessagingServerAddress");
  EXPECT_EQ(values[1].name, u"MessagingServerPort");
}

// A damaged file is reported as invalid data with the line at fault, and a
// write does not replace it (the operator may still repair it).
TEST_F(FileStoreTest, DamagedFileGivesInvalidDataAndIsKept) {
  // Each text is the whole file, and fault is a piece of the expected message; many name the line
  // where parsing stopped, counting from 1.
  const struct {
    std::string text;
    const char* fault;
  } cases[] = {
      {"\"A\" = REG_SZ \"x\"\n", "line 1: value before"},
      {"[K]\n\"A\" = REG_SZ \"unterminated\n", "line 2: unterminated"},
      {"[K]\n\"A\" REG_SZ \"x\"\n", "line 2: expected '='"},
      {"[K]\n\"A\" = REG_TEXT \"x\"\n", "unknown value type"},
      {"[K]\n\"A\" = REG_DWORD 4294967296\n", "bad REG_DWORD"},
      {"[K]\n\"A\" = REG_DWORD \"5\"\n", "not a string"},
      {"[K]\n\"A\" = REG_BINARY hex:0g\n", "bad hexadecimal"},
      {"[K]\n\"A\" = REG_BINARY hex:012\n", "bad hexadecimal"},
      {"[K]\n\"A\" = REG_SZ \"bad \\q escape\"\n", "unknown escape"},
      {"[K]\n\"A\" = REG_SZ \"\\u12\"\n", "escape"},
      {"[K]\n\"A\" = REG_SZ \"x\" trailing\n", "unexpected text"},
      {"[K]\n\"A\" = REG_SZ \"x\"\n\"a\" = REG_SZ \"y\"\n", "line 3: duplicate value"},
      {"[K\n", "closing ']'"},
      {"[\\K]\n", "bad key path"},
      {"version 2\n", "unsupported version"},
      {"[K]\nversion 1\n", "before the first key"},
      {"[K]\n\"A\" = REG_SZ \"\xC3\x28\"\n", "not valid UTF-8"},
      {"[K]\n\"A\" = REG_SZ \"tab\there\"\n", "control character"},
      {"[K]\ngarbage\n", "unrecognised line"},
      {std::string("[K]\n\0\n", 6), "unrecognised line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.c_str());
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    qvtest::WriteText(path_, c.text);
    auto store = NewFileRegistryStore(path_);
    RegistryKey key(store.get());
    // Open parses the file, so damage fails here with kErrorInvalidData, and the message names
    // both the fault and the file path.
    EXPECT_EQ(key.Open(u"K", RegAccess::kRead), kErrorInvalidData);
    EXPECT_NE(key.LastErrorMessage().find(c.fault), std::string::npos) << key.LastErrorMessage();
    EXPECT_NE(key.LastErrorMessage().find(path_), std::string::npos);
    EXPECT_EQ(key.Create(u"K"), kErrorInvalidData);
    // Create fails the same way, and the damaged text is left byte for byte.
    EXPECT_EQ(qvtest::ReadText(path_), c.text);
  }
}

TEST_F(FileStoreTest, OversizedOrNonRegularFileIsInvalidData) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // With no writer, a FIFO would block an ordinary open for reading; the store must reject it
  // instead.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto store = NewFileRegistryStore(path_);
  RegistryKey key(store.get());
  EXPECT_EQ(key.Open(u"K", RegAccess::kRead), kErrorInvalidData);  // and does not block
  std::filesystem::remove(path_);
  // 16u << 20 is 16 MiB, so this file has 16777217 bytes, one more than 16 MiB. All of them are
  // '#', the marker that starts the file's own header line. The same key object is reused, and its
  // Open reads the file again.
  qvtest::WriteText(path_, std::string((16u << 20) + 1, '#'));
  EXPECT_EQ(key.Open(u"K", RegAccess::kRead), kErrorInvalidData);
}

// Another store (another process, here a second instance) sees a change at
// its next query of the same open key.
TEST_F(FileStoreTest, OpenKeySeesChangesMadeElsewhere) {
  // Two independent stores on one path, each with its own state, as two processes would have.
  auto first = NewFileRegistryStore(path_);
  auto second = NewFileRegistryStore(path_);
  RegistryKey writer(first.get());
  RegistryKey reader(second.get());
  ASSERT_EQ(writer.Create(kKey), kErrorSuccess);
  ASSERT_EQ(writer.SetDword(u"N", 1), kErrorSuccess);
  ASSERT_EQ(reader.Open(kKey, RegAccess::kRead), kErrorSuccess);
  uint32_t n = 0;
  ASSERT_EQ(reader.QueryDword(u"N", &n), kErrorSuccess);
  EXPECT_EQ(n, 1u);
  // Each query follows a set made through the other store, so the reader must see each new value,
  // 2 to 5, without reopening.
  for (uint32_t i = 2; i < 6; ++i) {
    ASSERT_EQ(writer.SetDword(u"N", i), kErrorSuccess);
    ASSERT_EQ(reader.QueryDword(u"N", &n), kErrorSuccess);
    EXPECT_EQ(n, i);
  }
}

// Two processes writing different values at the same time lose none: each
// rewrite re-reads the file under the lock.
TEST_F(FileStoreTest, ConcurrentProcessesLoseNoValue) {
  constexpr int kValuesPerProcess = 40;
  auto writeValues = [&](const std::u16string& prefix) {
    auto store = NewFileRegistryStore(path_);
    RegistryKey key(store.get());
    if (key.Create(kKey) != kErrorSuccess) return false;
    for (int i = 0; i < kValuesPerProcess; ++i) {
      // Names are the prefix plus an upper-case letter from i % 26 and a lower-case letter from i
      // / 26: i = 0 gives Aa, 27 gives Bb, 39 gives Nb, so all 40 differ.
      const std::u16string name = prefix + static_cast<char16_t>(u'A' + i % 26) + static_cast<char16_t>(u'a' + i / 26);
      if (key.SetDword(name, static_cast<uint32_t>(i)) != kErrorSuccess) return false;
    }
    return true;
  };
  pid_t children[2];
  const std::u16string prefixes[2] = {u"first", u"second"};
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    // The child leaves with _exit, which skips atexit handlers and static destructors, and reports
    // its result only through its exit status.
    if (children[p] == 0) ::_exit(writeValues(prefixes[p]) ? 0 : 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = NewFileRegistryStore(path_);
  RegistryKey key(store.get());
  ASSERT_EQ(key.Open(kKey, RegAccess::kRead), kErrorSuccess);
  std::vector<RegValue> values;
  ASSERT_EQ(key.ListValues(&values), kErrorSuccess);
  // Each process wrote 40 values, so a lost update would leave fewer than 80.
  EXPECT_EQ(values.size(), 2u * kValuesPerProcess);
}

TEST(RegistryKeyTest, OpensKeysOfTheStoreItIsGiven) {
  MemoryRegistryStore store;
  // This constructor takes the store by reference instead of by pointer.
  RegistryKey key(store);
  EXPECT_EQ(key.Create(qv::kAgentKey), kErrorSuccess);
  EXPECT_EQ(key.SetString(u"Path", u"/x"), kErrorSuccess);
  std::shared_ptr<const RegistryHive> hive;
  // Reading the store's hive directly confirms that the key reached the store itself.
  ASSERT_EQ(store.Read(&hive, nullptr), kErrorSuccess);
  EXPECT_TRUE(hive->KeyExists(qv::kAgentKey));
  // A trailing slash on the root does not lead to a doubled slash.
  EXPECT_EQ(RegistryPathForRoot("/srv/qv/"), "/srv/qv/etc/quarvelon/registry");
}

}  // namespace
}  // namespace qv::platform
