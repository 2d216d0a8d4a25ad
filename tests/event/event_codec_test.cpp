// The event record and its text archive: byte-exact output against a
// hand-written archive, round trips, and damaged input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

#include "interfaces/event_data.h"
#include "module/event_codec.h"
#include "tests/event/event_printer.h"

// Records the largest single allocation, so that the damaged-input cases can
// show that no count from the input is trusted for memory.
namespace {
// Atomic because allocations can happen on any thread of the test binary.
std::atomic<size_t> gLargestAllocation{0};
void* TrackedAlloc(size_t size) {
  size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen on failure, so the loop only ever raises the maximum and
  // stops once the stored value is at least size.
  while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, so a zero-byte request asks for 1 byte instead; a null result is
  // reported as bad_alloc like the standard operator new.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace
// Replacing the global operators routes every allocation in this test binary, the codec's
// included, through TrackedAlloc; the deletes pair with malloc by calling free.
void* operator new(size_t size) { return TrackedAlloc(size); }
void* operator new[](size_t size) { return TrackedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// 22 is the length of the signature text, 5 the library version, and the two zeros the tracking
// flag and class version; the damaged cases change each of these in turn.
const std::string kHeader = "22 serialization::archive 5 0 0";

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/event/data/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The record that tests/event/data/full_record.archive holds.
EventData FullRecord() {
  EventData record(u"EPS.Service", u"ApplyLogMgrPolicy", u"{0F8FAD5B-D9CB-469F-A165-70867728950E}");
  record.code = 0;
  record.extraCode = -7;
  record.sender = u"LogMgrModule";
  record.extraText2 = u"caf\u00e9 \U0001F600";
  record.SetPayload(std::string_view(
      "<LogMgrPolicy uploadPeriod=\"300000\"><Filters count=\"2\"/></LogMgrPolicy>\n\0", 73));
  // The largest 32-bit value shows that extraValue is written and read back unsigned.
  record.extraValue = 4294967295u;
  record.attachments.push_back({2, u"a_01D9F2C3A4B5C6D7.cl", u"/var/log/qv/"});
  record.attachments.push_back({2, u"b.cl", u""});
  return record;
}

TEST(EventCodecTest, WritesTheHandWrittenArchiveByteForByte) {
  const std::string fixture = ReadFixture("full_record.archive");
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(SaveEventText(FullRecord()), fixture);
  // Loading the fixture must give back the same record that saving it produced.
  EXPECT_EQ(LoadEventText(fixture), FullRecord());
}

TEST(EventCodecTest, DefaultRecordIsAllSeparatorsAndDefaults) {
  // Empty strings are "0" plus their separating space, so they show as two spaces.
  const std::string text = SaveEventText(EventData());
  EXPECT_EQ(text, "22 serialization::archive 5 0 0 0  0  2 2 0  0  0  0 0 0  0");
  const EventData loaded = LoadEventText(text);
  EXPECT_EQ(loaded, EventData());
  // code and extraCode default to 2, not 0, which is where the "2 2" in the text comes from.
  EXPECT_EQ(loaded.code, 2);
  EXPECT_EQ(loaded.extraCode, 2);
  EXPECT_EQ(loaded.PayloadData(), nullptr);
}

TEST(EventCodecTest, PayloadPaddingLineBreaksAndTheItemAfterIt) {
  struct Case {
    uint32_t size;
    std::string expectedBase64Block;  // between "\n\n" and the next item's "\n"
  };
  // 54 bytes make 54 / 3 * 4 = 72 Base64 characters, one full line; the 55th byte starts a second
  // line holding "AA==".
  const std::string x54(72, 'A');  // 54 zero bytes fill exactly one line
  const Case cases[] = {
      {1, "AA=="},
      {2, "AAA="},
      {3, "AAAA"},
      {4, "AAAAAA=="},
      {54, x54},
      {55, x54 + "\nAA=="},
      {108, x54 + "\n" + x54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EventData record;
    record.SetPayload(std::string(c.size, '\0'));
    const std::string text = SaveEventText(record);
    // Layout: the payload size, a blank line, the Base64 block, a newline, then extraValue,
    // dataText and an attachment count of 0.
    const std::string expected = kHeader + " 0  0  2 2 0  0  0  " + std::to_string(c.size) + "\n\n" +
                                 c.expectedBase64Block + "\n0 0  0";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(LoadEventText(text), record);
  }
}

TEST(EventCodecTest, RoundTripsAwkwardTextAndBytes) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  EventData record(u"SystemManagement.Monitor.EPS", u"SendLog", u"");
  // The length of 4 keeps both surrogate pairs, two units each.
  record.sender = std::u16string(u"\U0001F600\U00010000", 4);        // non-BMP pairs
  // The explicit length of 7 keeps the embedded NUL, which a C-string constructor would cut off.
  record.extraText1 = std::u16string(u"a\0 \n\r=b", 7);              // raw units that look like separators
  record.extraText2 = std::u16string(1, char16_t{0xD800});          // a lone surrogate is carried as is
  record.dataText = std::u16string(1, char16_t{0x0A20});            // bytes " \n"
  record.SetPayload(allBytes);
  record.attachments.push_back(Attachment::FromPath(u"/x/\u00fc\U0001F600.cl"));
  // An attachment with kind 7 and two empty strings must survive a round trip unchanged.
  record.attachments.push_back({7, u"", u""});
  EXPECT_EQ(LoadEventText(SaveEventText(record)), record);
}

TEST(EventCodecTest, SeveralRecordsShareOneClassInformation) {
  // One writer holds every record in a single text, so the header is written only once.
  EventArchiveWriter writer;
  writer.Save(EventData(u"A", u"B", u"1"));
  writer.Save(FullRecord());
  writer.Save(EventData());
  // Only the first record is preceded by " 0 0".
  EXPECT_EQ(writer.Text().rfind(kHeader + " 1 ", 0), 0u);
  EventArchiveReader reader(writer.Text());
  EventData record;
  reader.Load(record);
  EXPECT_EQ(record, EventData(u"A", u"B", u"1"));
  reader.Load(record);
  EXPECT_EQ(record, FullRecord());
  reader.Load(record);
  EXPECT_EQ(record, EventData());
  // AtEnd after three loads shows that the reader consumed the whole text, with nothing left over.
  EXPECT_TRUE(reader.AtEnd());
}

TEST(EventCodecTest, ToleratesTrailingWhiteSpaceAndMissingPadding) {
  std::string text = SaveEventText(FullRecord()) + "\n";
  EXPECT_EQ(LoadEventText(text), FullRecord());
  // "==\n" is the padding at the end of the payload's Base64 block; erasing 2 characters removes
  // it but keeps the newline.
  const size_t pad = text.find("==\n");
  ASSERT_NE(pad, std::string::npos);
  text.erase(pad, 2);
  EXPECT_EQ(LoadEventText(text), FullRecord());
}

TEST(EventCodecTest, StreamFunctionsReportStreamErrors) {
  std::stringstream io(std::ios::in | std::ios::out | std::ios::binary);
  SaveEvent(io, FullRecord());
  EXPECT_EQ(LoadEvent(io), FullRecord());

  std::ostringstream broken;
  // With badbit set every write fails, and SaveEvent must turn that failure into an
  // ArchiveException.
  broken.setstate(std::ios::badbit);
  try {
    SaveEvent(broken, FullRecord());
    FAIL() << "no exception";
  } catch (const ArchiveException& e) {
    EXPECT_EQ(e.code(), ArchiveException::kStreamError);
  }
  std::istringstream big(std::string(100, ' '));
  EXPECT_THROW(LoadEvent(big, 50), ArchiveException);
}

// Every damaged archive fails with the right exception and leaves the record
// reset; none allocates more than the input could justify.
TEST(EventCodecTest, DamagedArchivesFailCleanly) {
  using C = ArchiveException;
  // Appending these fields after a header makes the rest of the archive valid, so each case fails
  // only on the part it changes.
  const std::string tail = " 0  0  2 2 0  0  0  0 0 0  0";  // a default record's fields
  struct Case {
    const char* what;
    std::string text;
    C::Code code;
  };
  const Case cases[] = {
      {"empty", "", C::kStreamError},
      {"only spaces", "   ", C::kStreamError},
      {"not an archive", "hello world", C::kStreamError},
      {"short signature", "21 serialization::archiv 5 0 0" + tail, C::kInvalidSignature},
      {"wrong signature", "22 serialization::archivX 5 0 0" + tail, C::kInvalidSignature},
      {"signature longer than input", "99999999999 serialization", C::kInvalidSignature},
      {"newer library", "22 serialization::archive 6 0 0" + tail, C::kUnsupportedVersion},
      {"newer class", "22 serialization::archive 5 0 1" + tail, C::kUnsupportedClassVersion},
      {"tracked", "22 serialization::archive 5 1 0" + tail, C::kStreamError},
      {"string past end", kHeader + " 5 " + std::string(9, 'x'), C::kStreamError},
      {"string of 2^64-1", kHeader + " 18446744073709551615 xx", C::kStreamError},
      {"count overflows 64 bits", kHeader + " 99999999999999999999 xx", C::kStreamError},
      {"no space after length", kHeader + " 1xab" + tail, C::kStreamError},
      {"wrong separator", kHeader + " 1\tab" + tail, C::kStreamError},
      {"code above 32 bits", kHeader + " 0  0  2147483648 2 0  0  0  0 0 0  0", C::kStreamError},
      {"code below 32 bits", kHeader + " 0  0  -2147483649 2 0  0  0  0 0 0  0", C::kStreamError},
      {"lone minus", kHeader + " 0  0  - 2 0  0  0  0 0 0  0", C::kStreamError},
      {"negative count", kHeader + " 0  0  2 2 0  0  0  -1\n\nAA==\n0 0  0", C::kStreamError},
      {"digits glued to text", kHeader + " 0  0  2x 2 0  0  0  0 0 0  0", C::kStreamError},
      {"payload of 4 GiB", kHeader + " 0  0  2 2 0  0  0  4294967295\n\nAAAA\n0 0  0", C::kStreamError},
      {"payload count above 32 bits", kHeader + " 0  0  2 2 0  0  0  4294967296\n\nAA==\n0 0  0", C::kStreamError},
      {"payload cut short", kHeader + " 0  0  2 2 0  0  0  6\n\nAAAA", C::kStreamError},
      {"payload bad character", kHeader + " 0  0  2 2 0  0  0  3\n\nAA*A\n0 0  0", C::kStreamError},
      {"excess padding", kHeader + " 0  0  2 2 0  0  0  1\n\nAA===\n0 0  0", C::kStreamError},
      {"billions of attachments", kHeader + " 0  0  2 2 0  0  0  0 0 0  4000000000 2 0  0 ", C::kStreamError},
      {"attachment count 2^64-1", kHeader + " 0  0  2 2 0  0  0  0 0 0  18446744073709551615", C::kStreamError},
      {"attachments missing", kHeader + " 0  0  2 2 0  0  0  0 0 0  3 2 0  0  2 0  0 ", C::kStreamError},
      {"attachment name past end", kHeader + " 0  0  2 2 0  0  0  0 0 0  1 2 40 ab", C::kStreamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record starts as the full record, so a reset to defaults after a failure is visible.
    EventData record = FullRecord();
    // loading turns true only after the reader's constructor succeeds; a constructor failure never
    // reaches the record, so the reset check applies only to Load failures.
    bool loading = false;
    gLargestAllocation = 0;
    try {
      EventArchiveReader reader(c.text);  // checks the signature and library version
      loading = true;
      reader.Load(record);
      FAIL() << "no exception";
    } catch (const ArchiveException& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    if (loading) {
      EXPECT_TRUE(record == EventData());
    }
    // The bound is 4096 bytes plus 4 per input character; a 30-character case may allocate at most
    // 4216 bytes, so a count such as 4000000000 must never size a buffer.
    EXPECT_LT(gLargestAllocation.load(), 4096u + 4 * c.text.size());
  }
}

// Cutting the archive anywhere gives an error, never a record or a crash.
TEST(EventCodecTest, EveryTruncationFails) {
  const std::string fixture = ReadFixture("full_record.archive");
  ASSERT_FALSE(fixture.empty());
  // Every prefix from the empty one up to one character short of the whole fixture is tried; the
  // full length is left out because it loads.
  for (size_t length = 0; length < fixture.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_THROW(LoadEventText(std::string_view(fixture).substr(0, length)), ArchiveException);
  }
}

TEST(Base64Test, EncodesAndDecodesWithStrictPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Padding is written in full, "=" or "==", whenever the byte count is not a multiple of 3.
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(EncodeBase64(bytes), c.text);
    std::vector<uint8_t> decoded;
    EXPECT_TRUE(DecodeBase64(c.text, decoded));
    EXPECT_EQ(decoded, bytes);
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeBase64("Zm9v\nYg", out));  // white space and missing padding are accepted
  EXPECT_EQ(out.size(), 4u);
  // Leftover single characters, data after padding, too much padding and characters outside the
  // alphabet are all refused.
  for (const char* bad : {"Z", "Zm9vY", "Zg=a", "Zg===", "Z*==", "Zm8=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeBase64(bad, out));
  }
}

}  // namespace
