// The shared helpers of the suites: what a suite relies on when it swaps its
// own copy for one of these.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/fake_queue.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qvtest::FakeQueue;
using qvtest::RecordingLogger;
using qvtest::TempFolder;

// Checks folder naming, the path helpers, Sub, and that the destructor removes the folder together
// with the file inside it.
TEST(TempFolderTest, UniqueFolderWithSubfoldersRemovedWithItsContent) {
  std::string kept;
  {
    const TempFolder one;
    const TempFolder two("qv-named");
    EXPECT_NE(one.path(), two.path());
    // The default prefix "qv-<suite>.<test>" is cut to 48 characters, and this test's full name is
    // longer, so only its start is matched.
    EXPECT_NE(one.path().find("qv-TempFolderTest.UniqueFolder"), std::string::npos) << one.path();
    // rfind at position 0 tests "starts with"; a given prefix is followed by '.' and the
    // characters mkdtemp fills in.
    EXPECT_NE(fs::path(two.path()).filename().string().rfind("qv-named.", 0), std::string::npos);
    EXPECT_TRUE(fs::path(one.path()).is_absolute());
    EXPECT_EQ(one.fspath(), fs::path(one.path()));
    EXPECT_EQ(one / "a/b", one.path() + "/a/b");
    EXPECT_FALSE(fs::exists(one / "a"));  // operator/ makes nothing

    const std::string sub = one.Sub("a/b");
    EXPECT_EQ(sub, one / "a/b");
    EXPECT_TRUE(fs::is_directory(sub));
    // create_directories reports no error for a folder that already exists, so Sub returns the
    // same path.
    EXPECT_EQ(one.Sub("a/b"), sub);  // an existing one is fine
    std::ofstream(sub + "/f") << "x";
    // A regular file in the path makes the creation fail, and Sub turns the error code into
    // std::system_error.
    EXPECT_THROW(one.Sub("a/b/f/c"), std::system_error);  // under a file
    // The path is saved so the folder can be checked after the destructor has run.
    kept = one.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempFolderTest, KeptOnRequestAndNamedOnStderr) {
  // The destructor reads the variable, so it must be set before the scope ends.
  setenv("QV_KEEP_TEMP", "1", 1);
  std::string path;
  testing::internal::CaptureStderr();
  {
    const TempFolder folder;
    path = folder.path();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  // Cleared right away so TempFolders made later in the process are removed as usual.
  unsetenv("QV_KEEP_TEMP");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_NE(said.find(path), std::string::npos) << said;
  // A kept folder is never removed by TempFolder, so the test removes it itself.
  fs::remove_all(path);
}

// Each case sets up refusals on a fresh queue and posts three events; a refused post still counts
// as an attempt and appears in Calls, but only accepted posts reach Posted.
TEST(FakeQueueTest, RefusalsCountAndRecordLikeTheQueueWould) {
  struct Case {
    const char* what;
    std::function<void(FakeQueue&)> arrange;
    std::vector<bool> answers;  // of three posts: "A.x", "A.y", "A.x"
  };
  const Case cases[] = {
      {"accepting", [](FakeQueue&) {}, {true, true, true}},
      {"two refused, then accepted", [](FakeQueue& q) { q.RefusePosts(2); }, {false, false, true}},
      {"every post refused", [](FakeQueue& q) { q.RefusePosts(-1); }, {false, false, false}},
      {"one name refused", [](FakeQueue& q) { q.RefusePostsNamed(u"x"); }, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeQueue queue;
    c.arrange(queue);
    std::vector<bool> answers;
    for (const char16_t* name : {u"x", u"y", u"x"}) {
      EventData record(u"A", name, u"d");
      answers.push_back(queue.PostEvent(&record));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(queue.PostAttempts(), 3);
    // Each entry reads "post <source>.<name> <data>", whatever the answer was.
    EXPECT_EQ(queue.Calls(), (std::vector<std::string>{"post A.x d", "post A.y d", "post A.x d"}));
    size_t accepted = 0;
    // The expected Posted size follows from the answers; {false, true, false} gives 1.
    for (bool answer : c.answers) accepted += answer ? 1 : 0;
    EXPECT_EQ(queue.Posted().size(), accepted);
  }
}

TEST(FakeQueueTest, ForwardsToTheRealQueueUnlessRefusedOrSwallowed) {
  FakeQueue inner;  // stands for the real queue
  // The outer queue forwards to inner, which stands in for the real queue.
  FakeQueue queue(static_cast<EventQueueInterface&>(inner));
  xplat::EventSignal* const signal = nullptr;
  queue.RefuseRegister(u"A.refused");
  EXPECT_FALSE(queue.RegisterEvent(u"A.refused", signal));
  EXPECT_TRUE(queue.RegisterEvent(u"A.x", signal));
  EXPECT_EQ(inner.Subscriptions(), std::vector<std::string>{"register A.x"});
  // The outer queue records the refused registration too; only the accepted one reaches inner.
  EXPECT_EQ(queue.Subscriptions(), (std::vector<std::string>{"register A.refused", "register A.x"}));

  EventData record(u"A", u"x", u"");
  EXPECT_TRUE(queue.PostEvent(&record));
  queue.SetSwallowPosts(true);
  // A swallowed post reports success and is kept by the outer queue, but is never forwarded.
  EXPECT_TRUE(queue.PostEvent(&record));
  EXPECT_EQ(queue.Posted().size(), 2u);
  EXPECT_EQ(inner.Posted().size(), 1u);  // the swallowed one never arrived
  inner.RefusePosts(-1);
  queue.SetSwallowPosts(false);
  // With forwarding back on, inner's refusal decides the answer, and the refused post is not added
  // to Posted.
  EXPECT_FALSE(queue.PostEvent(&record));  // the real queue's answer
  EXPECT_EQ(queue.Posted().size(), 2u);
  EXPECT_EQ(queue.GetEndpointId(), u"endpoint");
}

TEST(FakeQueueTest, WaitForPostsWakesOnAPostFromAnotherThread) {
  FakeQueue queue;
  std::thread poster([&queue] {
    for (int i = 0; i < 3; ++i) {
      EventData record(u"A", u"x", u"");
      // Each post is queued with a 100 ms timeout, which is checked per record below.
      queue.Queue(record, 100);
    }
  });
  // The wait may start before or after the poster runs; it returns true once three posts have been
  // seen.
  EXPECT_TRUE(queue.WaitForPosts(3));
  poster.join();
  ASSERT_EQ(queue.Posts().size(), 3u);
  EXPECT_EQ(queue.Posts()[2].timeoutMs, 100u);
}

TEST(RecordingLoggerTest, WaitForWakesOnALineFromAnotherThread) {
  RecordingLogger logger;
  std::thread writer([&logger] {
    logger.Log(200, u"C", u"first");
    logger.Log(210, u"C", u"second part");
    // A null component and message are recorded as empty strings.
    logger.Log(210, nullptr, nullptr);
  });
  EXPECT_TRUE(logger.WaitFor("second part"));
  EXPECT_TRUE(logger.WaitForContaining("part"));
  writer.join();
  EXPECT_EQ(logger.LeveledTexts(), (std::vector<std::string>{"200 first", "210 second part", "210 "}));
  // Contains matches substrings, so "cond" is found inside "second part".
  EXPECT_TRUE(logger.Contains("cond"));
  EXPECT_EQ(logger.IndexOf("second part"), 1);
  EXPECT_EQ(logger.IndexOf("first", 1), -1);
  EXPECT_EQ(logger.Lines()[2].component, u"");
}

}  // namespace
