// Two stages racing for one raw log, as two working threads listing the
// same folder do: exactly one transforms it, the other cannot open it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <string>
#include <thread>

#include "logs/process_and_filter.h"
#include "tests/frame/temp_folder.h"
#include "tests/transform/transform_helpers.h"

namespace {

using Quarvelon::Logs::ProcessAndFilter;

TEST(TransformRace, TwoStagesForOneInputGiveOneSuccessAndOneCannotOpen) {
  qvtest::TransformMachine machine;
  std::u16string text = u"1|2|17\r\n";
  for (int i = 0; i < 50; ++i) text += u"7|2024-01-02 03:04:05.123|message\r\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    qvtest::TempFolder dir;
    const std::u16string in = qvtest::Wide(dir / "x.rl");
    const std::u16string out = qvtest::Wide(dir / "x.pfl.tmp");
    qvtest::WriteFile(dir / "x.rl", qvtest::RawLog(text));

    qvtest::FakeCrypto cryptos[2];
    ProcessAndFilter first(0, u"bad", &cryptos[0], machine.env);
    ProcessAndFilter second(0, u"bad", &cryptos[1], machine.env);
    std::array<int, 2> results{};
    std::latch start(2);
    auto race = [&](ProcessAndFilter& stage, int& result) {
      start.arrive_and_wait();
      result = stage.TransformFile(in.c_str(), out.c_str());
    };
    std::thread a(race, std::ref(first), std::ref(results[0]));
    std::thread b(race, std::ref(second), std::ref(results[1]));
    a.join();
    b.join();

    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::array<int, 2>{1, 4}));
    EXPECT_FALSE(qvtest::Exists(dir / "x.rl"));
    EXPECT_FALSE(qvtest::Exists(dir / "x.rl.bad"));
    const std::u16string document = qv::platform::Utf16FromLeBytes(qvtest::ReadFile(dir / "x.pfl.tmp").value_or(""));
    EXPECT_EQ(std::count(document.begin(), document.end(), u'\n'), 2 + 50 * 3);
    EXPECT_TRUE(document.ends_with(u"  </log>\r\n</logs>"));
  }
}

}  // namespace
