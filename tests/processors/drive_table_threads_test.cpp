// The registry drive table is shared by every process-and-filter thread:
// concurrent readers while the store changes and the copy expires.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/clock.h"
#include "platform/drive_table.h"
#include "platform/registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"

namespace qv::platform {
namespace {

// Three reader threads query the table with no lock of their own while the main thread adds and
// removes a D: value in the store. Every mask must be C alone or C with D, and C must always
// resolve to its volume.
TEST(DriveTableThreadsTest, ReadersSeeWholeTablesWhileTheStoreChanges) {
  MemoryRegistryStore store;
  FakeClock clock;
  {
    RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kDosDevicesKey), 0u);
    key.SetString(u"C:", u"\\Device\\HarddiskVolume2");
  }
  auto table = NewRegistryDriveTable(store, clock, std::u16string(qv::kDosDevicesKey));
  // Bit n stands for drive letter 'A' + n, so C is 4 and C with D is 12.
  constexpr uint32_t kC = 1u << 2;
  constexpr uint32_t kCD = kC | (1u << 3);

  std::atomic<bool> stop{false};
  std::atomic<int> badMasks{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const uint32_t mask = table->GetLogicalDrives();
        if (mask != kC && mask != kCD) ++badMasks;
        if (table->QueryDosDevice(u"C:").value_or(u"") != u"\\Device\\HarddiskVolume2") ++badMasks;
      }
    });
  }
  RegistryKey key(&store);
  ASSERT_EQ(key.Open(qv::kDosDevicesKey, RegAccess::kFull), 0u);
  // Even rounds add D and odd rounds delete it. Each round moves the fake clock one second, which
  // lets the table's copy expire and be reloaded.
  for (int round = 0; round < 200; ++round) {
    if (round % 2 == 0) {
      key.SetString(u"D:", u"\\Device\\CdRom0");
    } else {
      key.DeleteValue(u"D:");
    }
    clock.AdvanceMs(1000);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(badMasks.load(), 0);
  // The last round, 199, deleted D, and one more second expires the copy, so the mask settles on C
  // alone.
  clock.AdvanceMs(1000);
  EXPECT_EQ(table->GetLogicalDrives(), kC);
}

}  // namespace
}  // namespace qv::platform
