// The event record in memory: name splitting, attachment paths, ownership of
// the payload.
#include <gtest/gtest.h>

#include <cstring>

#include "interfaces/event_data.h"
#include "module/event_codec.h"
#include "tests/event/event_printer.h"

namespace {

TEST(EventDataTest, SplitsFullNamesAtTheLastDot) {
  struct Case {
    std::u16string full, category, name;
  };
  // Without a dot the whole text becomes both category and name; a dot at either end leaves that
  // side empty.
  const Case cases[] = {
      {u"EPS.Service.ApplyLogMgrPolicy", u"EPS.Service", u"ApplyLogMgrPolicy"},
      {u"EPS.Upgrade.LogMgrModule", u"EPS.Upgrade", u"LogMgrModule"},
      {u"NoDot", u"NoDot", u"NoDot"},
      {u"Trailing.", u"Trailing", u""},
      {u".Leading", u"", u"Leading"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string category, name;
    EventData::SplitFullName(c.full, category, name);
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(name, c.name);
  }
  // FullName joins category and name with a single dot, the reverse of SplitFullName.
  EXPECT_EQ(EventData(u"EPS.Service", u"TerminateThread", u"").FullName(), u"EPS.Service.TerminateThread");
}

TEST(EventDataTest, AttachmentSplitsPathAtTheLastSeparator) {
  struct Case {
    std::u16string path, directory, fileName;
  };
  const Case cases[] = {
      {u"/var/log/qv/a_1.cl", u"/var/log/qv/", u"a_1.cl"},
      {u"a_1.cl", u"", u"a_1.cl"},
      {u"/a.cl", u"/", u"a.cl"},
      {u"dir/", u"dir/", u""},
      {u"C:\\logs\\a.cl", u"", u"C:\\logs\\a.cl"},  // '\' is an ordinary character here
  };
  for (const Case& c : cases) {
    // FromPath splits at the last '/', keeping it in the directory, so Path() can join the two
    // parts back into the input.
    const Attachment a = Attachment::FromPath(c.path);
    // Every attachment built from a path gets kind 2.
    EXPECT_EQ(a.kind, 2u);
    EXPECT_EQ(a.directory, c.directory);
    EXPECT_EQ(a.fileName, c.fileName);
    EXPECT_EQ(a.Path(), c.path);
  }
}

TEST(EventDataTest, PayloadIsAlwaysFollowedByAZeroByte) {
  const std::string policy = "<LogMgrPolicy/>";
  EventData posted;
  posted.SetPayload(policy);
  const EventData loaded = LoadEventText(SaveEventText(posted));
  // The record set in memory and the one loaded from an archive must both end their payload with a
  // zero byte.
  for (const EventData* record : {static_cast<const EventData*>(&posted), &loaded}) {
    ASSERT_EQ(record->PayloadSize(), policy.size());
    // EXPECT_STREQ reads up to a NUL, so it passes only when a zero byte directly follows the
    // payload's last byte.
    EXPECT_STREQ(reinterpret_cast<const char*>(record->PayloadData()), policy.c_str());
  }
  EventData empty;
  empty.SetPayload("", 0);
  // An empty payload keeps no buffer, so PayloadData is null rather than a pointer to a lone zero
  // byte.
  EXPECT_EQ(empty.PayloadData(), nullptr);
  EXPECT_TRUE(empty.PayloadText().empty());
}

TEST(EventDataTest, CopiesOwnTheirPayloadAndMovesLeaveDefaults) {
  EventData original(u"C", u"N", u"D");
  original.code = 0;
  original.SetPayload("abc");
  original.attachments.push_back(Attachment::FromPath(u"/d/f"));

  EventData copy(original);
  EXPECT_EQ(copy, original);
  // The copy owns a separate buffer, so writing through MutablePayloadData leaves the original's
  // payload as "abc".
  EXPECT_NE(copy.PayloadData(), original.PayloadData());
  copy.MutablePayloadData()[0] = 'x';
  EXPECT_EQ(original.PayloadText(), "abc");

  EventData assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned = assigned;  // self-assignment keeps the record
  EXPECT_EQ(assigned, original);

  EventData moved(std::move(assigned));
  EXPECT_EQ(moved, original);
  // The moved-from record equals a default record, payload size included.
  EXPECT_EQ(assigned, EventData());  // NOLINT(bugprone-use-after-move): moved-from is defined
  EXPECT_EQ(assigned.PayloadSize(), 0u);

  // Reset brings back the defaults, including 2 for code and extraCode, not zeros.
  moved.Reset();
  EXPECT_EQ(moved, EventData());
  EXPECT_EQ(moved.code, 2);
  EXPECT_EQ(moved.extraCode, 2);
}

}  // namespace
