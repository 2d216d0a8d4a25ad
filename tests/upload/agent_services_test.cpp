// The host's policy and upload services over an in-process event queue.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "agent/broker/message_broker.h"
#include "agent/host/policy_service.h"
#include "agent/host/upload_service.h"
#include "module/event_signal.h"
#include "platform/registry.h"
#include "test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"
#include "xpf/machine_env.h"

namespace {

using uploadtest::ReadFile;
using uploadtest::TempFolder;
using uploadtest::W;
using uploadtest::WriteFile;

constexpr uint32_t kWaitMs = 20000;  // bound for a failing test, never a pause

// A subscriber of the queue that takes the records of one name.
class Listener {
 public:
  Listener(MessageBroker& broker, const std::u16string& fullName) : broker_(broker), name_(fullName) {
    broker_.RegisterEvent(name_, signal_ptr_);
  }
  ~Listener() { broker_.UnregisterEvent(name_, signal_ptr_); }
  // The next record, waiting for it up to the bound.
  std::unique_ptr<EventData> Next() {
    for (;;) {
      if (EventData* pulled = broker_.PullEvent(signal_ptr_)) {
        auto copy = std::make_unique<EventData>(*pulled);
        broker_.ReleaseEvent(pulled);
        return copy;
      }
      if (!signal_.Wait(kWaitMs)) return nullptr;
    }
  }
  bool Empty() { return !broker_.HasEvent(signal_ptr_); }

 private:
  MessageBroker& broker_;
  std::u16string name_;
  xplat::WinEventSignal signal_{u"listener"};
  xplat::EventSignal* signal_ptr_ = &signal_;
};

class ServicesTest : public ::testing::Test {
 protected:
  qv::platform::MemoryRegistryStore registry_;
  MessageBroker broker_{registry_};
  TempFolder folder_;
};

EventData SendLog(const std::u16string& batch, std::initializer_list<std::string> paths) {
  EventData event(u"SystemManagement.Monitor.EPS", u"SendLog", batch);
  for (const std::string& path : paths) event.attachments.push_back(Attachment::FromPath(W(path)));
  return event;
}

TEST_F(ServicesTest, UploadDeliversWholeBatchesIntoTheInboxBeforeConfirming) {
  const std::string inbox = folder_ / "in/box";
  std::filesystem::create_directory(folder_ / "log");
  WriteFile(folder_ / "log/a.cl", "first");
  WriteFile(folder_ / "log/b.cl", std::string(200000, 'b'));
  qvagent::UploadService service(inbox);
  Listener confirmations(broker_, u"SystemManagement.Monitor.EPS.LogReceived");
  ASSERT_TRUE(service.Start(broker_));

  // A batch with a missing file is not confirmed; the next one is.
  EventData failing = SendLog(u"{FAIL}", {folder_ / "log/a.cl", folder_ / "log/missing.cl"});
  EventData good = SendLog(u"{GOOD}", {folder_ / "log/a.cl", folder_ / "log/b.cl"});
  ASSERT_TRUE(broker_.PostEvent(&failing));
  ASSERT_TRUE(broker_.PostEvent(&good));
  std::unique_ptr<EventData> received = confirmations.Next();
  service.Stop();

  ASSERT_TRUE(received);
  EXPECT_EQ(received->category, u"SystemManagement.Monitor.EPS");
  EXPECT_EQ(received->name, u"LogReceived");
  EXPECT_EQ(received->dataText, u"{GOOD}");
  EXPECT_EQ(ReadFile(inbox + "/a.cl"), "first");
  EXPECT_EQ(ReadFile(inbox + "/b.cl"), std::string(200000, 'b'));
  // Nothing else in the inbox: no temporaries.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox), {}), 2);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "log/a.cl"));  // deleting is the sender's business
}

TEST_F(ServicesTest, DeliveryRefusesWhatIsNotAPlainFileWithAPlainName) {
  const std::string inbox = folder_ / "inbox";
  std::filesystem::create_directory(inbox);
  WriteFile(folder_ / "src.cl", "data");
  std::filesystem::create_symlink(folder_ / "src.cl", folder_ / "link.cl");
  ASSERT_EQ(mkfifo((folder_ / "fifo.cl").c_str(), 0600), 0);
  std::filesystem::create_directory(folder_ / "dir.cl");
  struct Case {
    std::string source;
    std::string name;
    bool delivered;
  };
  const Case cases[] = {
      {folder_ / "src.cl", "src.cl", true},
      {folder_ / "src.cl", "../escaped.cl", false},
      {folder_ / "src.cl", "..", false},
      {folder_ / "src.cl", "", false},
      {folder_ / "link.cl", "link.cl", false},
      {folder_ / "fifo.cl", "fifo.cl", false},
      {folder_ / "dir.cl", "dir.cl", false},
      {folder_ / "none.cl", "none.cl", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvagent::UploadService::Deliver(c.source, inbox, c.name).empty(), c.delivered) << c.source << " " << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "escaped.cl"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox), {}), 1);

  // A second delivery of a name replaces the first.
  WriteFile(folder_ / "src.cl", "newer");
  EXPECT_EQ(qvagent::UploadService::Deliver(folder_ / "src.cl", inbox, "src.cl"), "");
  EXPECT_EQ(ReadFile(inbox + "/src.cl"), "newer");
  EXPECT_NE(qvagent::UploadService::Deliver(folder_ / "src.cl", folder_ / "no-inbox", "src.cl"), "");

  // Temporaries left by a crash go at the next start; anything else stays.
  for (const char* name : {".src.cl.a1B2c3", ".x.Zz9zz9", ".src.cl", "keep.cl.a1B2c3", ".src.cl.a1B2c-"}) {
    WriteFile(inbox + "/" + name, "");
  }
  qvagent::UploadService::RemoveStaleTemporaries(inbox);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".src.cl", ".src.cl.a1B2c-", "keep.cl.a1B2c3", "src.cl"}));
}

TEST_F(ServicesTest, PolicyIsServedAsTextWithItsZeroAndChangesAreAnnounced) {
  const std::string file = folder_ / "policy.xml";
  WriteFile(file, "<logmgr uploadperiod=\"5\"/>");
  // The poll runs on a clock that only the test moves.
  qv::platform::FakeClock clock;
  constexpr uint32_t kPollMs = qvagent::PolicyService::kPollMs;
  qvagent::PolicyService service(file, kPollMs, qv::MachineEnv().WithClock(clock));
  Listener answers(broker_, u"EPS.Service.ApplyLogMgrPolicy");
  Listener updates(broker_, u"EPS.Service.UpdatePolicy");
  ASSERT_TRUE(service.Start(broker_));

  EventData request(u"EPS.Service", u"RequestPolicy", u"EPS.Service.ApplyLogMgrPolicy");
  ASSERT_TRUE(broker_.PostEvent(&request));
  std::unique_ptr<EventData> answer = answers.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->category, u"EPS.Service");
  EXPECT_EQ(answer->name, u"ApplyLogMgrPolicy");
  EXPECT_EQ(answer->PayloadText(), std::string("<logmgr uploadperiod=\"5\"/>") + '\0');

  // Once the service sleeps again after the answer, a change is seen at the
  // next poll, not before.
  for (int i = 0; i < 5000 && clock.WaitersAhead() == 0; ++i) usleep(1000);
  ASSERT_EQ(clock.WaitersAhead(), 1u);
  // Replaced whole (written aside, renamed over), so no poll can see it half
  // written.
  WriteFile(file + ".new", "<logmgr uploadperiod=\"60\"/>");
  ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  clock.AdvanceMs(kPollMs - 1);
  EXPECT_TRUE(updates.Empty());
  clock.AdvanceMs(1);
  ASSERT_TRUE(updates.Next());
  ASSERT_TRUE(broker_.PostEvent(&request));
  answer = answers.Next();
  service.Stop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->PayloadText(), std::string("<logmgr uploadperiod=\"60\"/>") + '\0');

  qvagent::PolicyService missing(folder_ / "none.xml");
  EXPECT_FALSE(missing.Start(broker_));
}

}  // namespace
