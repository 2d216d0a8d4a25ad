// The in-process event queue: delivery, order, copies and ownership.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/broker/message_broker.h"
#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "tests/broker/test_signal.h"
#include "tests/event/event_printer.h"
#include "tests/support/memory_registry_store.h"

namespace {

// The full name a subscriber registers, matched against a record's category and name joined by a
// dot.
const std::u16string kTerminate = u"EPS.Service.TerminateThread";

EventData Record(std::u16string category, std::u16string name, std::u16string dataText = u"") {
  return EventData(std::move(category), std::move(name), std::move(dataText));
}

// Pulls and releases everything queued for `signal`; answers the dataTexts.
std::vector<std::u16string> Drain(MessageBroker& broker, xplat::EventSignal* signal) {
  std::vector<std::u16string> texts;
  // PullEvent answers null once the signal's queue is empty, which ends the loop; each pulled
  // record is handed back so none is left outstanding.
  while (EventData* record = broker.PullEvent(signal)) {
    texts.push_back(record->dataText);
    EXPECT_TRUE(broker.ReleaseEvent(record));
  }
  return texts;
}

// Each test gets a fresh in-memory registry, a broker reading from it and two counting signals
// whose sets field records how often the broker set them.
class BrokerTest : public ::testing::Test {
 protected:
  qv::platform::MemoryRegistryStore registry_;
  MessageBroker broker_{registry_};
  CountingSignal a_, b_;
  xplat::EventSignal* pa_ = &a_;
  xplat::EventSignal* pb_ = &b_;
};

TEST_F(BrokerTest, FansOutPrivateCopiesToEverySubscriber) {
  ASSERT_TRUE(broker_.RegisterEvent(kTerminate, pa_));
  ASSERT_TRUE(broker_.RegisterEvent(kTerminate, pb_));
  {
    EventData posted = Record(u"EPS.Service", u"TerminateThread", u"bye");
    posted.SetPayload("<x/>");
    posted.attachments.push_back(Attachment::FromPath(u"/logs/a.cl"));
    ASSERT_TRUE(broker_.PostEvent(&posted));
    // Clearing the posted record before anything is pulled shows that the broker queued its own
    // copies rather than the poster's record.
    posted.Reset();  // the poster's record is its own
  }
  EventData* forA = broker_.PullEvent(pa_);
  EventData* forB = broker_.PullEvent(pb_);
  ASSERT_NE(forA, nullptr);
  ASSERT_NE(forB, nullptr);
  // Each subscriber receives a separate record, so releasing one cannot affect the other.
  EXPECT_NE(forA, forB);
  for (EventData* record : {forA, forB}) {
    EXPECT_EQ(record->dataText, u"bye");
    EXPECT_STREQ(reinterpret_cast<const char*>(record->PayloadData()), "<x/>");
    ASSERT_EQ(record->attachments.size(), 1u);
    // Attachment::FromPath is expected to split "/logs/a.cl" into a directory that keeps its
    // trailing slash.
    EXPECT_EQ(record->attachments[0].directory, u"/logs/");
  }
  EXPECT_EQ(a_.sets, 1);
  EXPECT_EQ(b_.sets, 1);
  EXPECT_TRUE(broker_.ReleaseEvent(forA));
  EXPECT_TRUE(broker_.ReleaseEvent(forB));
}

TEST_F(BrokerTest, DeliversInPostOrderAndSetsTheSignalPerRecord) {
  broker_.RegisterEvent(u"A.One", pa_);
  broker_.RegisterEvent(u"A.Two", pa_);
  const std::vector<std::u16string> sent = {u"1", u"2", u"3", u"4", u"5"};
  // Odd indices go to A.Two and even ones to A.One; both names lead to the same signal, so all
  // five records share one queue and must come out in the order posted.
  for (size_t i = 0; i < sent.size(); ++i) {
    EventData record = Record(u"A", i % 2 ? u"Two" : u"One", sent[i]);
    ASSERT_TRUE(broker_.PostEvent(&record));
  }
  EXPECT_EQ(a_.sets, 5);
  EXPECT_TRUE(broker_.HasEvent(pa_));
  EXPECT_EQ(Drain(broker_, pa_), sent);
  EXPECT_FALSE(broker_.HasEvent(pa_));
  EXPECT_EQ(broker_.PullEvent(pa_), nullptr);
}

TEST_F(BrokerTest, MatchesFullNamesWithoutRegardToAsciiCase) {
  broker_.RegisterEvent(u"EPS.Service.ApplyLogMgrPolicy", pa_);
  struct Case {
    std::u16string category, name;
    bool delivered;
  };
  // A record's category and name are joined with a dot before matching, so "EPS.Service." plus the
  // name gives a doubled dot and fails, while ASCII letters may differ in case.
  const Case cases[] = {
      {u"EPS.Service", u"ApplyLogMgrPolicy", true},
      {u"eps.SERVICE", u"applylogmgrpolicy", true},
      {u"EPS", u"Service.ApplyLogMgrPolicy", true},  // only the joined name counts
      {u"EPS.Service", u"ApplyLogMgrPolicyX", false},
      {u"EPS.Service.", u"ApplyLogMgrPolicy", false},
      {u"EPS.Servİce", u"ApplyLogMgrPolicy", false},  // non-ASCII letters match exactly
  };
  for (const Case& c : cases) {
    // The names here are all ASCII, so narrowing each code unit to char gives readable trace text.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    EventData record = Record(c.category, c.name);
    EXPECT_TRUE(broker_.PostEvent(&record));
    EXPECT_EQ(Drain(broker_, pa_).size(), c.delivered ? 1u : 0u);
  }
}

TEST_F(BrokerTest, AcceptsAndDropsRecordsNobodyWants) {
  broker_.RegisterEvent(u"A.B", pa_);
  EventData record = Record(u"Nobody", u"Listens");
  // A record no one has subscribed to is still accepted, then dropped without setting any signal;
  // only a null record is refused.
  EXPECT_TRUE(broker_.PostEvent(&record));
  EXPECT_FALSE(broker_.HasEvent(pa_));
  EXPECT_EQ(a_.sets, 0);
  EXPECT_FALSE(broker_.PostEvent(nullptr));
}

TEST_F(BrokerTest, SubscriptionsAreASetAndUnregisterToleratesUnknownNames) {
  EXPECT_FALSE(broker_.UnregisterEvent(u"Never.Registered", pa_));
  EXPECT_FALSE(broker_.RegisterEvent(u"A.B", nullptr));
  EXPECT_TRUE(broker_.RegisterEvent(u"A.B", pa_));
  EXPECT_TRUE(broker_.RegisterEvent(u"a.b", pa_));  // the same subscription
  EventData record = Record(u"A", u"B");
  broker_.PostEvent(&record);
  // "a.b" only repeats the earlier subscription, so one post yields exactly one queued record.
  EXPECT_EQ(Drain(broker_, pa_).size(), 1u);

  EXPECT_FALSE(broker_.UnregisterEvent(u"A.B", pb_));  // another subscriber's name
  EXPECT_TRUE(broker_.UnregisterEvent(u"A.B", pa_));
  EXPECT_FALSE(broker_.UnregisterEvent(u"A.B", pa_));
  broker_.PostEvent(&record);
  EXPECT_FALSE(broker_.HasEvent(pa_));
  // The count stays at one: the post after unregistering reaches no queue and sets nothing.
  EXPECT_EQ(a_.sets, 1);
}

TEST_F(BrokerTest, EndingTheLastSubscriptionDropsUnreadRecords) {
  broker_.RegisterEvent(u"A.One", pa_);
  broker_.RegisterEvent(u"A.Two", pa_);
  EventData one = Record(u"A", u"One", u"1");
  broker_.PostEvent(&one);
  // Posting the same record twice queues two copies; one is pulled now, so one is still waiting.
  broker_.PostEvent(&one);
  EventData* pulled = broker_.PullEvent(pa_);
  ASSERT_NE(pulled, nullptr);

  broker_.UnregisterEvent(u"A.One", pa_);
  EXPECT_TRUE(broker_.HasEvent(pa_)) << "still subscribed to A.Two: what was queued stays";
  broker_.UnregisterEvent(u"A.Two", pa_);
  EXPECT_FALSE(broker_.HasEvent(pa_));

  // A new subscriber at the same address starts empty.
  broker_.RegisterEvent(u"A.Two", pa_);
  EXPECT_FALSE(broker_.HasEvent(pa_));
  // A record pulled before stays valid until given back, once.
  EXPECT_EQ(pulled->dataText, u"1");
  EXPECT_TRUE(broker_.ReleaseEvent(pulled));
  // The second release fails because the broker no longer owns that record.
  EXPECT_FALSE(broker_.ReleaseEvent(pulled));
}

TEST_F(BrokerTest, ReleaseLeavesForeignRecordsAlone) {
  EventData mine = Record(u"A", u"B");
  // A record the broker did not hand out is refused and left unchanged.
  EXPECT_FALSE(broker_.ReleaseEvent(&mine));
  EXPECT_FALSE(broker_.ReleaseEvent(nullptr));
  EXPECT_EQ(mine.name, u"B");
}

TEST(BrokerEndpointTest, ReadsTheEndpointIdStringOfTheAgentKey) {
  using namespace qv::platform;
  struct Case {
    const char* what;
    bool createKey;
    RegType type;
    std::vector<uint8_t> data;
    std::u16string expected;
  };
  // Only string values give an identifier; a missing key, a missing value or a number gives empty
  // text, and string data without a terminating null still reads in full.
  const Case cases[] = {
      {"no key", false, REG_SZ, {}, u""},
      {"no value", true, REG_NONE, {}, u""},
      {"string", true, REG_SZ, StringToRegData(u"{7E1B2C3D-0000-4000-8000-00000000ABCD}"),
       u"{7E1B2C3D-0000-4000-8000-00000000ABCD}"},
      {"expandable string", true, REG_EXPAND_SZ, StringToRegData(u"ep-1"), u"ep-1"},
      {"not terminated", true, REG_SZ, {'e', 0, 'p', 0}, u"ep"},
      {"a number", true, REG_DWORD, DwordToRegData(7), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRegistryStore store;
    if (c.createKey) {
      RegistryKey key(&store);
      ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
      if (c.type != REG_NONE) {
        ASSERT_EQ(key.SetValue(u"EndpointId", c.type, c.data), 0u);
      }
    }
    // The broker is built only after the store holds the case's key and value.
    MessageBroker broker(store);
    EXPECT_EQ(broker.GetEndpointId(), c.expected);
  }
}

}  // namespace
