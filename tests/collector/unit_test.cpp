// The collector's parts that need no server: the gzip member check, the
// tokens file, the processed-log reader and the record store's journal.
#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "collector/gzip_member.h"
#include "collector/processed_log.h"
#include "collector/protocol.h"
#include "collector/record_store.h"
#include "collector/tokens.h"
#include "support.h"

namespace qv::collector {
namespace {

using namespace test;

// Views the string's bytes as unsigned without copying, so the span is valid only while `s` lives
// unchanged.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(GzipMember, AcceptsOneWholeMemberAndNamesWhatIsWrong) {
  const std::string good = Gzip(std::string(5000, 'a') + "tail");
  std::string badCrc = good;
  // In a gzip member the last 8 bytes are the CRC-32 then ISIZE, each little-endian, so size-8 is
  // the CRC's low byte and size-4 the length's low byte; flipping one bit makes exactly one of the
  // two checks fail.
  badCrc[badCrc.size() - 8] ^= 0x01;
  std::string badSize = good;
  badSize[badSize.size() - 4] ^= 0x01;
  std::string badMagic = good;
  // Byte 1 is the second magic byte; replacing it alone must already be reported as bad magic.
  badMagic[1] = 'x';
  // The optional header fields (extra, name, comment, header CRC) around the
  // same deflate data and trailer.
  const auto withHeader = [&](std::uint8_t flags, const std::string& fields, bool headerCrc, bool crcRight = true) {
    // Takes the first 10 bytes as the fixed header and everything after them as deflate data and
    // trailer. Byte 3 is FLG: 0x1c sets extra, name and comment, and 0x02 is added for a header
    // CRC. That CRC is the low 16 bits of CRC-32 over all header bytes before it, appended low
    // byte first; `crcRight` false flips its lowest bit.
    std::string head = good.substr(0, 10);
    head[3] = static_cast<char>(flags | (headerCrc ? 0x02 : 0));
    head += fields;
    if (headerCrc) {
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())) ^
                        (crcRight ? 0 : 1);
      head += static_cast<char>(crc & 0xff);
      head += static_cast<char>((crc >> 8) & 0xff);
    }
    return head + good.substr(10);
  };
  // XLEN is 4 (bytes 0x04 0x00), then 4 bytes of extra data, then a zero-terminated name and a
  // zero-terminated comment; the explicit length 10 keeps both embedded NULs, which the plain
  // const char* constructor would stop at.
  const std::string fields = std::string{'\x04', '\0'} + "abcd" + std::string("a.cl\0note\0", 10);
  struct Case {
    const char* name;
    std::string body;
    // Each case is checked on its own. "cut in the data" keeps the header and 10 deflate bytes.
    // "name without its end" sets FNAME but supplies 30 name bytes with no terminating NUL. 0x20
    // is a reserved FLG bit.
    std::string reason;  // empty: accepted
  } cases[] = {
      {"whole member", good, ""},
      {"empty member", Gzip(""), ""},
      {"not gzip", "plain text, not compressed at all", "not gzip (bad magic)"},
      {"bad magic", badMagic, "not gzip (bad magic)"},
      {"truncated", good.substr(0, good.size() - 5), "truncated gzip member"},
      {"cut in the data", good.substr(0, 20), "truncated gzip member"},
      {"wrong CRC", badCrc, "wrong CRC"},
      {"wrong ISIZE", badSize, "wrong length (ISIZE)"},
      {"trailing data", good + "x", "trailing data after the gzip member"},
      {"two members", good + good, "trailing data after the gzip member"},
      {"empty body", "", "not gzip (bad magic)"},
      {"extra, name and comment", withHeader(0x1c, fields, false), ""},
      {"header CRC", withHeader(0x1c, fields, true), ""},
      {"wrong header CRC", withHeader(0x1c, fields, true, false), "bad gzip data (header crc mismatch)"},
      {"name without its end", withHeader(0x08, "", false).substr(0, 10) + std::string(30, 'n'), "truncated gzip member"},
      {"reserved flag", withHeader(0x20, "", false), "bad gzip data (unknown header flags set)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckGzipMember(Bytes(c.body)), c.reason) << c.name;
  }
  std::string out, why;
  // The same reader that checks the member also inflates it; the fourth argument caps the
  // decompressed size, and 5004 bytes exceed a cap of 100.
  ASSERT_TRUE(GunzipMember(Bytes(good), out, why));
  EXPECT_EQ(out, std::string(5000, 'a') + "tail");
  EXPECT_FALSE(GunzipMember(Bytes(good), out, why, 100));
  EXPECT_EQ(why, "decompressed size over the limit");
}

TEST(Tokens, FindsTheEndpointOfATokenAndRefusesMalformedFiles) {
  // One text exercises a comment line, a blank line, leading spaces, a tab separator, trailing
  // spaces and a CRLF ending. The file holds lower-case SHA-256 hex digests, while Find takes the
  // plain token, so a lookup succeeds only for the whole original token.
  const std::string text = "# comment\n\nep-1 " + Sha256Lower("token-one") + "\n  {ep_2}\t" +
                           Sha256Lower("token-two") + "  \r\n";
  const TokenTable table = TokenTable::Parse(text);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.Find("token-one").value_or(""), "ep-1");
  EXPECT_EQ(table.Find("token-two").value_or(""), "{ep_2}");
  // A prefix of a real token and the empty token both find nothing rather than a partial match.
  EXPECT_FALSE(table.Find("token-on"));
  EXPECT_FALSE(table.Find(""));

  const std::string digest = Sha256Lower("t");
  // Each bad line must throw on its own: no digest, '/' or '.' in the id, a 129-character id, a
  // digest one character short or long, and upper-case hex.
  const std::string bad[] = {
      "ep-1",                          // no digest
      "ep/1 " + digest,                // id outside the alphabet
      "ep.1 " + digest,                //
      std::string(129, 'a') + " " + digest,
      "ep-1 " + digest.substr(1),      // short digest
      "ep-1 " + digest + "0",          // long digest
      "ep-1 " + std::string(64, 'A'),  // upper-case hex
  };
  for (const auto& line : bad) {
    EXPECT_THROW(TokenTable::Parse(line + "\n"), std::runtime_error) << line;
  }
  // Two endpoints sharing one digest are refused, and so is one endpoint id listed twice with
  // different digests.
  EXPECT_THROW(TokenTable::Parse("a " + digest + "\nb " + digest + "\n"), std::runtime_error);
  EXPECT_THROW(TokenTable::Parse("a " + digest + "\na " + Sha256Lower("u") + "\n"), std::runtime_error);
}

TEST(Names, FileNamesAndEndpointIds) {
  EXPECT_TRUE(IsValidFileName("20260101_x-1.cl"));
  EXPECT_TRUE(IsValidFileName(std::string(255, 'a')));
  // File names allow '.', '-' and '_' up to 255 bytes; "ä" is refused as two non-ASCII UTF-8
  // bytes.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a\\b", "ä"}) EXPECT_FALSE(IsValidFileName(bad)) << bad;
  EXPECT_FALSE(IsValidFileName(std::string(256, 'a')));
  EXPECT_TRUE(IsValidEndpointId("{AB-12_x}"));
  // Unlike file names, endpoint ids refuse '.', and their limit is 128 characters.
  for (const char* bad : {"", "a.b", "a/b", "a b", ".."}) EXPECT_FALSE(IsValidEndpointId(bad)) << bad;
  EXPECT_FALSE(IsValidEndpointId(std::string(129, 'a')));
  EXPECT_EQ(FileId("e", "f.cl", "ab"), "e/f.cl/ab");
}

// Records a non-fatal failure with the reason when inflating fails, and still returns whatever was
// produced.
std::string Gunzipped(const std::string& gz) {
  std::string out, why;
  EXPECT_TRUE(GunzipMember(Bytes(gz), out, why)) << why;
  return out;
}

TEST(ProcessedLogReader, ReadsValuesBackExactlyAndChecksTheirHashes) {
  // Covers XML-special characters, CR/LF, a tab, a non-ASCII character and one outside the BMP (a
  // surrogate pair in UTF-16); all must come back unchanged.
  const std::u16string tricky = u"a&b<c>\"d\" 'e'\r\nline2\ttab \u00e9\U0001F600";
  const std::vector<TestRecord> records = {
      {{1, u"7"}, {2, u"2026-01-01 10:00:00.123"}, {5, u"HOST"}, {6, u"NT AUTHORITY\\SYSTEM"}, {4, u"t"},
       {15, u"EP-F-1"}, {17, tricky}},
      {{1, u"9"}, {25, u"dom\\u"}, {15, u"EP-F-2"}},
  };
  // ProcessedLog output is gzip, while the reader takes the inflated UTF-16 document, so it is
  // inflated first.
  const ReadResult r = ReadProcessedLog(Gunzipped(ProcessedLog(records)), "ep", "f.cl");
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.records, 2u);
  EXPECT_EQ(r.badHashes, 0u);
  std::istringstream lines(r.lines);
  std::string line;
  std::vector<nlohmann::json> recs;
  while (std::getline(lines, line)) recs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["endpoint"], "ep");
  EXPECT_EQ(recs[0]["file"], "f.cl");
  EXPECT_EQ(recs[0]["guid"], "GUID0");
  // Field 1 is reported as "code", 5 as "machine", 6 as "user" and 25 as "ntuser". Field 25 also
  // stays under "fields", and keys with no source field are left out rather than written empty.
  EXPECT_EQ(recs[0]["code"], "7");
  EXPECT_EQ(recs[0]["machine"], "HOST");
  EXPECT_EQ(recs[0]["user"], "NT AUTHORITY\\SYSTEM");
  EXPECT_FALSE(recs[0].contains("local"));
  EXPECT_FALSE(recs[0].contains("ntuser"));
  EXPECT_EQ(recs[0]["fields"]["4"], "t");
  EXPECT_EQ(recs[0]["fields"]["15"], "EP-F-1");
  EXPECT_EQ(recs[0]["fields"]["17"], "a&b<c>\"d\" 'e'\r\nline2\ttab \u00e9\U0001F600");
  EXPECT_EQ(recs[0]["hashOk"], true);
  EXPECT_EQ(recs[1]["ntuser"], "dom\\u");
  EXPECT_EQ(recs[1]["fields"]["25"], "dom\\u");

  // Both records carry field 15, so corrupting its hash yields two bad hashes. The file is still
  // read (ok) and the records are marked with hashOk false instead of being refused.
  const ReadResult bad = ReadProcessedLog(Gunzipped(ProcessedLog(records, 15)), "ep", "f.cl");
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.badHashes, 2u);
  EXPECT_NE(bad.lines.find("\"hashOk\":false"), std::string::npos);
}

TEST(ProcessedLogReader, DecodesCharacterReferencesAndRefusesWhatIsNotALog) {
  // Writes each UTF-16 code unit as two bytes, low byte first (UTF-16LE).
  auto utf16 = [](const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    return out;
  };
  // A value carrying a character reference hashes as the character it stands for.
  std::string hash = Sha256Hex(utf16(u"a\nb"));
  // The document carries the digest in upper-case hex, unlike the tokens file, which must be
  // lower-case.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Starts with a BOM. The value holds `&#xA;`, and the hash is over the UTF-16LE bytes of the
  // decoded "a\nb", so the check passes only if references are decoded before hashing.
  const std::u16string doc = u"\uFEFF<logs><log guid=\"G\" code=\"1\" >\r\n<data guid=\"G\" id=\"13\" hash=\"" +
                             std::u16string(hash.begin(), hash.end()) + u"\" value=\"a&#xA;b\" /></log></logs>";
  const ReadResult r = ReadProcessedLog(utf16(doc), "ep", "f");
  ASSERT_TRUE(r.ok) << r.reason;
  const auto rec = nlohmann::json::parse(r.lines);
  EXPECT_EQ(rec["fields"]["13"], "a\nb");
  EXPECT_EQ(rec["hashOk"], true);

  // Refused: an unclosed log element, a wrong root element and an odd byte count, which cannot be
  // UTF-16.
  EXPECT_FALSE(ReadProcessedLog(utf16(u"\uFEFF<logs><log></logs>"), "e", "f").ok);
  EXPECT_FALSE(ReadProcessedLog(utf16(u"\uFEFF<other/>"), "e", "f").ok);
  EXPECT_FALSE(ReadProcessedLog("abc", "e", "f").ok);  // odd length
  EXPECT_FALSE(ReadProcessedLog("<\0l\0o\0g\0s\0/\0>\0", "e", "f").ok) << "UTF-8 bytes read as UTF-16";
}

std::string ReadFile(const fs::path& p) {
  // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(RecordStore, StoresAFileOnceAndUndoesAnAppendThatDiedBeforeItsCommit) {
  TempDir dir;
  const fs::path out = dir.fspath() / "out";
  {
    RecordStore store(out.string());
    // Append returns true when it stores the records and false when the file id is already stored,
    // even if the second call names another day.
    EXPECT_TRUE(store.Append("ep", "ep/a/1", "2026-01-01", "{\"r\":1}\n{\"r\":2}\n"));
    EXPECT_FALSE(store.Append("ep", "ep/a/1", "2026-01-02", "{\"r\":1}\n{\"r\":2}\n"));
    EXPECT_TRUE(store.IsStored("ep", "ep/a/1"));
  }
  // A store that died mid-append: its "B" line is in the journal, a part of
  // its records in the file, and no "C".
  {
    std::ofstream idx(out / "ep" / ".index", std::ios::app);
    // Forges a crash: a begin line recording the day file's size before the append, then one whole
    // record and a torn half record, with no commit line.
    idx << "B 2026-01-01.jsonl " << fs::file_size(out / "ep" / "2026-01-01.jsonl") << " ep/b/2\n";
    std::ofstream jsonl(out / "ep" / "2026-01-01.jsonl", std::ios::app);
    jsonl << "{\"r\":3}\n{\"r\":";
  }
  {
    // The expected content below shows that opening the store cut the day file back to the
    // recorded size, so the re-append leaves neither a duplicate r:3 nor the half line.
    RecordStore store(out.string());  // a new process: nothing cached
    EXPECT_FALSE(store.IsStored("ep", "ep/b/2"));
    EXPECT_TRUE(store.Append("ep", "ep/b/2", "2026-01-01", "{\"r\":3}\n{\"r\":4}\n"));
    EXPECT_FALSE(store.Append("ep", "ep/b/2", "2026-01-01", "{\"r\":3}\n{\"r\":4}\n"));
  }
  EXPECT_EQ(ReadFile(out / "ep" / "2026-01-01.jsonl"), "{\"r\":1}\n{\"r\":2}\n{\"r\":3}\n{\"r\":4}\n");

  // A torn journal line is cut off; what was committed before it stays.
  {
    std::ofstream idx(out / "ep" / ".index", std::ios::app);
    // A journal line with no newline, as after a write cut short.
    idx << "B 2026-01-01.js";
  }
  RecordStore store(out.string());
  EXPECT_TRUE(store.IsStored("ep", "ep/a/1"));
  EXPECT_TRUE(store.Append("ep", "ep/c/3", "2026-01-01", "{\"r\":5}\n"));
  EXPECT_EQ(ReadFile(out / "ep" / "2026-01-01.jsonl"), "{\"r\":1}\n{\"r\":2}\n{\"r\":3}\n{\"r\":4}\n{\"r\":5}\n");
  // The torn fragment is gone from the journal, while the ids committed before it stay stored.
  EXPECT_EQ(ReadFile(out / "ep" / ".index").find("B 2026-01-01.js\n"), std::string::npos);
}

TEST(RecordStore, SeveralProcessesAppendWholeLinesAndEachFileOnce) {
  TempDir dir;
  const std::string out = (dir.fspath() / "out").string();
  // The seed record has no "id", so the count below ignores it.
  RecordStore(out).Append("ep", "seed", "d", "{}\n");
  constexpr int kProcesses = 3, kFiles = 40;
  // Lines of about 3 kB make an interleaved or torn write more likely to show up as an unparsable
  // line.
  const std::string big(3000, 'x');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      RecordStore store(out);
      // Every process tries every file: each must land once.
      for (int f = 0; f < kFiles; ++f) {
        // Process p starts at file 7·p modulo 40 (0, 7, 14), so the processes compete for
        // different ids at the same moment while each still tries all 40.
        const std::string id = "ep/f" + std::to_string((f + p * 7) % kFiles) + "/h";
        store.Append("ep", id, "d", "{\"id\":\"" + id + "\",\"pad\":\"" + big + "\"}\n");
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A status of 0 means the child exited normally with code 0.
    EXPECT_EQ(status, 0);
  }
  std::ifstream f(dir.fspath() / "out" / "ep" / "d.jsonl");
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(f, line)) {
    const auto rec = nlohmann::json::parse(line);  // throws on an interleaved line
    if (rec.contains("id")) ++seen[rec["id"]];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

TEST(RecordStore, SpoolReturnsTheFileOnceEveryChunkIsThere) {
  TempDir dir;
  RecordStore store((dir.fspath() / "out").string());
  // SpoolChunk(id, index, total, data) returns the file only once chunks 1..total are all present,
  // joined in index order: 2, 3, 3, 1 gives "aaa"+"bb"+"c".
  EXPECT_FALSE(store.SpoolChunk("e/f/h", 2, 3, "bb"));
  EXPECT_FALSE(store.SpoolChunk("e/f/h", 3, 3, "c"));
  EXPECT_FALSE(store.SpoolChunk("e/f/h", 3, 3, "c"));  // a redelivery changes nothing
  EXPECT_EQ(store.SpoolChunk("e/f/h", 1, 3, "aaa").value_or(""), "aaabbc");
  // After SpoolDone the id's spool entry must be gone, or the spool folder empty.
  store.SpoolDone("e/f/h");
  EXPECT_TRUE(fs::is_empty(dir.fspath() / "out" / ".spool" / "") ||
              !fs::exists(dir.fspath() / "out" / ".spool" / FileKey("e/f/h")));
}

}  // namespace
}  // namespace qv::collector
