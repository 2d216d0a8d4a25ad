// The compression stage: the ".cl" format (header, round trip through the
// standard gzip tool, identical output for identical input) on both of its
// paths, and the output that the machine refuses.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "logs/package.h"
#include "tests/frame/temp_folder.h"
#include "tests/support/fault_file_system.h"
#include "xpf/machine_env.h"

namespace {

using Quarvelon::Logs::Package;
using qvtest::Exists;
using qvtest::ReadFile;
using qvtest::TempFolder;
using qvtest::Wide;

const std::string kHeader("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);

// A processed log as the writer makes it: UTF-16LE with its byte-order mark.
std::string ProcessedLog(std::size_t records) {
  std::u16string text = u"\r\n<logs version=\"1\" endpointid=\"e\" endpoint=\"host\" timestamp=\"2024-01-01 00:00:00\">\r\n";
  std::mt19937 random(7);
  for (std::size_t i = 0; i < records; ++i) {
    text += u"  <log guid=\"" + qv::platform::Utf8ToUtf16(std::to_string(random())) + u"\" code=\"7\" >\r\n";
    text += u"    <data guid=\"x\" id=\"17\" hash=\"" + qv::platform::Utf8ToUtf16(std::to_string(random())) +
            u"\" value=\"message &amp; more\" />\r\n  </log>\r\n";
  }
  text += u"</logs>";
  return "\xFF\xFE" + qv::platform::Utf16ToLeBytes(text);
}

// Runs the standard tool: what `gzip -dc` makes of the file.
std::string Gunzip(const std::string& path) {
  const std::string command = "gzip -dc '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
  return out;
}

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct FormatCase {
  const char* name;
  std::string input;
};

class PackageFormatTest : public testing::TestWithParam<FormatCase> {};

// The caps that choose each path: the default (in memory) and 0 (every input
// streams through zlib).
struct PathCase {
  const char* name;
  std::uint64_t cap;
};
const PathCase kPaths[] = {{"in memory", Package::kDefaultInMemoryCap}, {"streaming", 0}};

TEST_P(PackageFormatTest, OneGzipMemberThatGivesBackTheInput) {
  const std::string& input = GetParam().input;
  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    TempFolder dir;
    std::string outputs[2];
    for (int i = 0; i < 2; ++i) {
      const std::string pfl = dir / ("x" + std::to_string(i) + ".pfl");
      const std::string cl = dir / ("x" + std::to_string(i) + ".cl.tmp");
      qvtest::WriteFile(pfl, input);
      Package package(0, u"bad");
      package.SetInMemoryCap(path.cap);
      ASSERT_EQ(package.TransformFile(Wide(pfl).c_str(), Wide(cl).c_str()), 1);
      EXPECT_FALSE(Exists(pfl));
      EXPECT_EQ(Gunzip(cl), input);
      outputs[i] = ReadFile(cl).value_or("");
    }
    const std::string& cl = outputs[0];
    ASSERT_GE(cl.size(), 18u);
    EXPECT_EQ(cl.substr(0, 10), kHeader);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size()));
    EXPECT_EQ(Le32(cl, cl.size() - 8), crc);
    EXPECT_EQ(Le32(cl, cl.size() - 4), input.size());
    EXPECT_EQ(outputs[1], outputs[0]) << "identical input must give identical output";
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PackageFormatTest,
                         testing::Values(FormatCase{"OneByte", "x"},
                                         FormatCase{"ByteOrderMarkOnly", "\xFF\xFE"},
                                         FormatCase{"ProcessedLog", ProcessedLog(3)},
                                         // Many 4096-byte blocks through both buffers.
                                         FormatCase{"LargeProcessedLog", ProcessedLog(3000)}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Above the cap the deflate bytes are zlib's at its default level.
TEST(PackageTest, StreamingPathCompressesAtZlibDefaultLevel) {
  const std::string input = ProcessedLog(500);
  TempFolder dir;
  qvtest::WriteFile(dir / "x.pfl", input);
  Package package(0, nullptr);
  package.SetInMemoryCap(input.size() - 1);
  ASSERT_EQ(package.TransformFile(Wide(dir / "x.pfl").c_str(), Wide(dir / "x.cl.tmp").c_str()), 1);

  // The same deflate stream as zlib at level -1, window 15, memory level 8.
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string raw(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  raw.resize(z.total_out);
  deflateEnd(&z);

  const std::string cl = ReadFile(dir / "x.cl.tmp").value_or("");
  ASSERT_GE(cl.size(), 18u);
  EXPECT_EQ(cl.substr(10, cl.size() - 18), raw);
}

// The two paths on the same input: the same header, trailer and content;
// only the deflate bytes differ, and the in-memory ones are no larger (to
// 2%). An input of exactly the cap still takes the in-memory path.
TEST(PackageTest, BothPathsGiveTheSameMemberAroundTheirDeflateBytes) {
  const std::string input = ProcessedLog(4000);
  TempFolder dir;
  std::string outputs[2];
  const std::uint64_t caps[2] = {input.size(), input.size() - 1};
  for (int i = 0; i < 2; ++i) {
    const std::string pfl = dir / ("x" + std::to_string(i) + ".pfl");
    const std::string cl = dir / ("x" + std::to_string(i) + ".cl.tmp");
    qvtest::WriteFile(pfl, input);
    Package package(0, nullptr);
    package.SetInMemoryCap(caps[i]);
    ASSERT_EQ(package.TransformFile(Wide(pfl).c_str(), Wide(cl).c_str()), 1);
    EXPECT_EQ(Gunzip(cl), input);
    outputs[i] = ReadFile(cl).value_or("");
    ASSERT_GE(outputs[i].size(), 18u);
  }
  const std::string& inMemory = outputs[0];
  const std::string& streamed = outputs[1];
  EXPECT_NE(inMemory, streamed) << "the cap did not choose the two paths";
  EXPECT_EQ(inMemory.substr(0, 10), streamed.substr(0, 10));
  EXPECT_EQ(inMemory.substr(inMemory.size() - 8), streamed.substr(streamed.size() - 8));
  EXPECT_LE(inMemory.size() - 18, (streamed.size() - 18) * 102 / 100);
}

// A refusal by the machine: a file-size limit makes writes past it fail with
// EFBIG, as a full disk fails with ENOSPC.
TEST(PackageTest, OutputRefusedByTheMachineKeepsInputAndRemovesOutput) {
  TempFolder dir;
  const std::string pfl = dir / "x.pfl";
  const std::string cl = dir / "x.cl.tmp";
  std::string input;
  std::mt19937 random(1);
  for (int i = 0; i < 400000; ++i) input += static_cast<char>(random());  // does not compress
  qvtest::WriteFile(pfl, input);
  qvtest::FaultInjectingFileSystem fs(qv::platform::PosixFileSystem());
  const qv::platform::Env env = qv::MachineEnv().WithFileSystem(fs);

  for (const PathCase& path : kPaths) {
    SCOPED_TRACE(path.name);
    // The disk takes 64 KiB of the output, then nothing more.
    fs.ClearFaults();
    fs.Inject({.op = qvtest::FsOp::kWrite, .nth = 1, .persistent = true, .error = EFBIG,
               .paths = qvtest::PathEndsWith(".cl.tmp"), .keepBytes = 64 * 1024});
    Package package(0, u"bad", env);
    package.SetInMemoryCap(path.cap);
    EXPECT_EQ(package.TransformFile(Wide(pfl).c_str(), Wide(cl).c_str()), 8);
    EXPECT_EQ(package.LastOutputError(), EFBIG);
    EXPECT_EQ(ReadFile(pfl), input);
    EXPECT_FALSE(Exists(cl));
    EXPECT_FALSE(Exists(pfl + ".bad"));
  }
}

// The command line form, through the built tool.
TEST(QvlogCompressTest, PrintsTheResultAndExitsZeroOnlyOnSuccess) {
  TempFolder dir;
  const std::string input = ProcessedLog(10);
  qvtest::WriteFile(dir / "x.pfl", input);
  struct Run {
    std::string input;
    std::string printed;
    int exitStatus;
  };
  for (const Run& run : {Run{dir / "x.pfl", "result 1\n", 0}, Run{dir / "missing.pfl", "result 4\n", 1}}) {
    const std::string command = std::string(QV_BIN_DIR) + "/qvlog compress '" + run.input + "' '" + (dir / "x.cl") + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_EQ(out, run.printed) << run.input;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), run.exitStatus) << run.input;
  }
  EXPECT_EQ(Gunzip(dir / "x.cl"), input);
}

}  // namespace
