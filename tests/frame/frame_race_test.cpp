// Two stages racing for one input: the exclusive open lets exactly one of
// them transform it.
#include <algorithm>
#include <array>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "tests/frame/temp_folder.h"
#include "tests/frame/test_stage.h"

namespace {

using qvtest::Behaviour;
using qvtest::TestStage;
using qvtest::Wide;

TEST(FrameRaceTest, TwoThreadsForOneInputGiveOneSuccessAndOneCannotOpen) {
  qvtest::TempFolder dir;
  const std::string content(64 * 1024, 'r');
  // Twenty-five rounds, each with new file names, to give the race many chances to show up.
  for (int round = 0; round < 25; ++round) {
    const std::string in = dir / ("x" + std::to_string(round) + ".rl");
    const std::string out = dir / ("x" + std::to_string(round) + ".pfl.tmp");
    qvtest::WriteFile(in, content);
    const std::u16string inWide = Wide(in);
    const std::u16string outWide = Wide(out);

    std::array<int, 2> results{};
    // Both threads build their stage and then wait at the latch, so the two TransformFile calls
    // start as close together as possible.
    std::latch start(2);
    auto run = [&](int slot) {
      TestStage stage(Behaviour::kSucceed, u"bad");
      start.arrive_and_wait();
      results[slot] = stage.TransformFile(inWide.c_str(), outWide.c_str());
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();

    // Sorting removes the dependence on which thread won: one thread must get 1 (transformed) and
    // the other 4 (input could not be opened).
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::array<int, 2>{1, 4})) << "round " << round;
    // The winner consumed the input and wrote all 64 KiB to the output.
    EXPECT_FALSE(qvtest::Exists(in));
    EXPECT_EQ(qvtest::ReadFile(out), content);
  }
}

}  // namespace
