// Every qvlog reader refuses a file that is not what it reads, says what the
// file holds instead, and exits 1; the files it reads still pass.
#include <zlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/utf.h"
#include "tests/e2e/agent_root.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Compresses bytes into one gzip member. Window bits of 16 + MAX_WBITS ask zlib for the gzip
// header and trailer. A buffer of deflateBound plus 32 bytes lets a single Z_FINISH call end the
// stream, and the string is then cut to total_out.
std::string Gzip(const std::string& bytes) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each test gets its own temporary folder; Put writes bytes there and returns the path for the
// tool's command line.
class QvlogReadersTest : public testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    e2e::WriteFile(path, bytes);
    return path;
  }
  // folder_ is declared before dir_, so it exists when dir_ takes its path.
  const qvtest::TempFolder folder_;
  const std::string dir_ = folder_.path();
};

// 8-bit text that is none of qvlog's inputs; its "root:x" start must never reach standard output.
const std::string kPasswd = "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
// A minimal processed log: UTF-16LE with a byte-order mark and a <logs> root.
const std::string kProcessed =
    qv::platform::Utf16ToLeBytes(u"\uFEFF\r\n<logs version=\"1\" endpointid=\"e\">\r\n</logs>\r\n");

// Each case must exit 1 and name what it found on standard error. The messages quote the start of
// 8-bit or UTF-16LE text and print other leading bytes in hex. They also tell the gzip faults
// apart: two members, data after the member, a cut member and damaged data.
TEST_F(QvlogReadersTest, ViewRefusesWhatIsNoProcessedOrCompressedLog) {
  const std::string packed = Gzip(kProcessed);
  const struct {
    const char* name;
    std::string bytes;
    const char* said;  // part of the message on standard error
  } cases[] = {
      {"8-bit text", kPasswd, "begins with 8-bit text \"root:x:0:0:root:/root:/b\""},
      {"an executable", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "begins with bytes 7f 45 4c 46 02 01 01 00"},
      {"empty", "", "is empty"},
      {"UTF-16 text of another document", qv::platform::Utf16ToLeBytes(u"\uFEFF<html><body/></html>"),
       "begins with UTF-16LE text \"<html><body/></html>\""},
      {"the root element only as a prefix", qv::platform::Utf16ToLeBytes(u"\uFEFF<logsx/>"), "not a processed log"},
      {"no byte-order mark", qv::platform::Utf16ToLeBytes(u"<logs version=\"1\"></logs>"), "not a processed log"},
      {"gzip of text", Gzip(kPasswd), "gzip member that holds no processed log: it begins with 8-bit text"},
      {"two gzip members", packed + packed, "is not one gzip member"},
      {"gzip with data after it", packed + "junk", "is not one gzip member"},
      {"a cut gzip member", packed.substr(0, packed.size() - 6), "is truncated"},
      {"a damaged gzip member", packed.substr(0, 12) + std::string(40, 'x'), "is a damaged compressed log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::ToolResult view = e2e::RunTool("qvlog", {"view", Put("input", c.bytes)});
    EXPECT_EQ(view.status, 1);
    EXPECT_NE(view.err.find(c.said), std::string::npos) << view.err;
    EXPECT_EQ(view.out.find("root:x"), std::string::npos);
  }
  // What it reads it still shows, plain or as one gzip member.
  for (const std::string& bytes : {kProcessed, packed}) {
    // Both the plain log and its gzip form print as 8-bit text without the byte-order mark.
    const e2e::ToolResult view = e2e::RunTool("qvlog", {"view", Put("good", bytes)});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.out, "\r\n<logs version=\"1\" endpointid=\"e\">\r\n</logs>\r\n");
  }
}

// compress, parse and ledger each reject the same 8-bit file, naming what they expected; parse and
// ledger also quote what the file begins with.
TEST_F(QvlogReadersTest, OtherReadersSayWhatTheyFound) {
  const std::string passwd = Put("passwd", kPasswd);
  const struct {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"compress", passwd, dir_ + "/out.cl"}, "is not a processed log (UTF-16LE byte-order mark, then <logs>)"},
      {{"parse", passwd}, "not a raw log (UTF-16LE text whose first line declares the fields): it begins with "
                          "8-bit text \"root:x"},
      {{"ledger", passwd}, "not an upload ledger: it begins with 8-bit text \"root:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const e2e::ToolResult run = e2e::RunTool("qvlog", c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // compress touched neither its input nor its output.
  EXPECT_EQ(e2e::ReadFile(passwd), kPasswd);
  EXPECT_FALSE(fs::exists(dir_ + "/out.cl"));
}

}  // namespace
