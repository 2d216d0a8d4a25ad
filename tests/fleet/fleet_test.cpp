// qvfleet's tokens files and its payloads: the files a fleet sends must be
// valid compressed processed logs, identical for a seed, and tagged so that
// a store can be checked record by record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/utf.h"
#include "tools/qvfleet/fleet.h"
#include "tests/support/temp_folder.h"
#include "tools/qvfleet/payload.h"

namespace {

namespace fs = std::filesystem;
using qv::fleet::MakePayload;
using qv::fleet::Payload;

// Reads the whole file as raw bytes, with no newline translation.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The permission bits are set explicitly after writing, so the resulting mode does not depend on
// the process umask.
void WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Inflates exactly one gzip member; fails the test on trailing bytes.
std::string Gunzip(const std::string& body) {
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a bare zlib stream.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buffer[65536];
  int status;
  // Inflates into a 64 KiB buffer pass after pass, appending whatever each pass produced; the loop
  // stops at Z_STREAM_END or on any error status.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (status == Z_OK);
  EXPECT_EQ(status, Z_STREAM_END);
  // inflate stops at the end of the first member, so input left over means a second member or
  // stray bytes.
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

int RunQvfleet(const std::string& args) {
  // Runs the built qvfleet through the shell and discards its stderr.
  const int status = std::system((std::string(QV_BIN_DIR) + "/qvfleet " + args + " 2>/dev/null").c_str());
  // A process ended by a signal gives -1, which never equals an expected exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FleetTokens, WritesSecretTokensAndTheirDigestsForTheCollector) {
  qvtest::TempFolder dir;
  const fs::path tokens = dir.fspath() / "fleet.tokens", collector = dir.fspath() / "collector.tokens";
  // Writes 50 secret tokens to one file and their digests for the collector to another.
  ASSERT_EQ(RunQvfleet("tokens --endpoints 50 --out " + tokens.string() + " --collector-tokens " + collector.string()), 0);

  struct stat st {};
  ASSERT_EQ(stat(tokens.c_str(), &st), 0);
  // Only the owner's read and write bits may be set on the secret tokens file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto endpoints = qv::fleet::ReadTokenFile(tokens.string());
  ASSERT_EQ(endpoints.size(), 50u);
  std::map<std::string, std::string> digests;
  std::istringstream lines(ReadAll(collector));
  std::string id, digest;
  while (lines >> id >> digest) digests[id] = digest;
  std::set<std::string> seenTokens;
  const std::regex hex64("[0-9a-f]{64}");
  for (const auto& endpoint : endpoints) {
    EXPECT_TRUE(qv::fleet::IsValidEndpointId(endpoint.id)) << endpoint.id;
    EXPECT_TRUE(std::regex_match(endpoint.token, hex64)) << endpoint.token;
    EXPECT_TRUE(seenTokens.insert(endpoint.token).second) << "token repeated";
    // The collector entry must be the SHA-256 hex of the token, so the collector file holds
    // digests rather than the tokens themselves. operator[] inserts an empty entry for any missing
    // id.
    EXPECT_EQ(digests[endpoint.id], qv::fleet::Sha256Hex(endpoint.token)) << endpoint.id;
  }
  // Exactly 50 entries also rules out extra ids in the collector file.
  EXPECT_EQ(digests.size(), 50u);

  // Rewriting never keeps a wider mode of an older file.
  fs::permissions(tokens, fs::perms(0644));
  ASSERT_EQ(RunQvfleet("tokens --endpoints 1 --out " + tokens.string() + " --collector-tokens " + collector.string()), 0);
  ASSERT_EQ(stat(tokens.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FleetTokens, ReadingRefusesExposedOrMalformedFiles) {
  qvtest::TempFolder dir;
  // 64 lowercase hex characters, a token that passes the format check.
  const std::string token(64, 'a');
  struct Case {
    const char* what;
    std::string text;
    fs::perms perms;
    bool ok;
  } cases[] = {
      {"good, CR LF and blank lines", "ep1 " + token + "\r\n\nep2 " + token + "\n", fs::perms(0600), true},
      {"readable by group", "ep1 " + token + "\n", fs::perms(0640), false},
      {"readable by others", "ep1 " + token + "\n", fs::perms(0604), false},
      {"missing token", "ep1\n", fs::perms(0600), false},
      {"extra field", "ep1 " + token + " x\n", fs::perms(0600), false},
      {"bad id", "ep/1 " + token + "\n", fs::perms(0600), false},
      {"id too long", std::string(129, 'e') + " " + token + "\n", fs::perms(0600), false},
      {"empty", "", fs::perms(0600), false},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.fspath() / "t";
    // Removes the previous case's file, so WriteFile creates it anew with this case's mode.
    fs::remove(path);
    WriteFile(path, c.text, c.perms);
    bool ok = true;
    try {
      qv::fleet::ReadTokenFile(path.string());
    } catch (const std::runtime_error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.what;
  }
}

TEST(FleetPayload, IsAValidCompressedLogTaggedRecordByRecord) {
  // As the checks below use them: seed 7, endpoint "ep000003", file number 2, 25 records.
  const Payload payload = MakePayload(7, "ep000003", 2, 25);
  EXPECT_TRUE(std::regex_match(payload.name, std::regex("ep000003-2_[0-9a-f]{16}\\.cl"))) << payload.name;
  EXPECT_EQ(payload.sha256, qv::fleet::Sha256Hex(payload.body));
  // FileId joins the endpoint, the name and the digest of the body with slashes.
  EXPECT_EQ(payload.FileId(), "ep000003/" + payload.name + "/" + payload.sha256);
  // The body must begin with exactly these ten header bytes, so no header field can vary between
  // bodies built from one seed.
  EXPECT_EQ(payload.body.compare(0, 10, std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)), 0);

  // The decompressed bytes are UTF-16 little-endian text, converted to UTF-8 for matching.
  const std::string text = qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(Gunzip(payload.body)));
  // The text must open at offset 0 with a byte-order mark, CR LF and a logs element naming the
  // endpoint.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF\r\n<logs version=\"1\" endpointid=\"ep000003\"", 0), 0u) << text.substr(0, 120);
  EXPECT_NE(text.find("timestamp=\"2026-01-01 00:00:00\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), "</logs>");
  // Field 15 of record n holds "ENDPOINT-FILE-N", each once.
  std::multiset<std::string> tags;
  // Captures the value of every field-15 entry; its hash must be 64 uppercase hex digits.
  const std::regex tag("id=\"15\" hash=\"[0-9A-F]{64}\" value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
    tags.insert((*it)[1]);
  }
  ASSERT_EQ(tags.size(), 25u);
  // Each of the 25 tags appears exactly once, so every record in a store can be traced back to its
  // file.
  for (int n = 1; n <= 25; ++n) EXPECT_EQ(tags.count("ep000003-2-" + std::to_string(n)), 1u) << n;
}

TEST(FleetPayload, SameSeedGivesTheSameBytesOtherInputsDiffer) {
  const Payload base = MakePayload(42, "ep000001", 1, 10);
  const Payload again = MakePayload(42, "ep000001", 1, 10);
  EXPECT_EQ(base.name, again.name);
  EXPECT_EQ(base.body, again.body);
  // Built on several threads, in any order: still the same files.
  const auto batch = qv::fleet::MakePayloads(42, {"ep000000", "ep000001"}, 2, 10, 3);
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[2].body, base.body);  // endpoint-major: ep000001's file 1
  EXPECT_EQ(batch[2].name, base.name);

  struct Case {
    const char* what;
    Payload other;
  } cases[] = {
      {"another seed", MakePayload(43, "ep000001", 1, 10)},
      {"another file", MakePayload(42, "ep000001", 2, 10)},
      {"another endpoint", MakePayload(42, "ep000002", 1, 10)},
  };
  // Changing any one input changes both the body and the name.
  for (const auto& c : cases) {
    EXPECT_NE(c.other.body, base.body) << c.what;
    EXPECT_NE(c.other.name, base.name) << c.what;
  }
}

}  // namespace
