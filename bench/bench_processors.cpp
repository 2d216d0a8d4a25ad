// Per-record cost of the enrichment chain and of the filters, caches warm.
//   BM_RecordCopy        the per-record copy alone (part of every figure)
//   BM_PathProcessor     one drive-mask read (registry table, copy trusted for
//                        a second) plus the device and folder prefix walks
//   BM_UserProcessor     two cache look-ups (directory held back after its
//                        failed bind, as on a machine without a directory)
//   BM_UserProcessorUnknownSid  a SID without account: looked up every time
//   BM_UserProcessorDirectory   a directory that knows every account: both
//                        names cached after the first round, "aduser" set too
//   BM_MachineProcessor  the cached name copied into the record
//   BM_ProcessorChain    the three in the transformation's order
//   BM_RegexFilter       a three-rule regex filter through Filters::Apply
//   BM_ProgrammaticFilter the example library through Filters::Apply (39
//                        BSTRs built and freed per record)
// Each iteration processes a copy of one record of a small rotating set, as
// the transformation does; the copy is part of the figure.
// Target: the processors cost no system call per record beyond the mask read.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/agent_keys.h"
#include "logs/field_names.h"
#include "logs/filters.h"
#include "logs/processors.h"
#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/directory_names.h"
#include "platform/directory_names_ldap.h"
#include "platform/drive_table.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "tests/support/fake_directory.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"

namespace {

using namespace Quarvelon::Logs;

std::vector<LineParser> SampleRecords() {
  const char16_t* paths[] = {
      u"\\Device\\HarddiskVolume2\\Windows\\System32\\svchost.exe",
      u"\\Device\\HarddiskVolume2\\Program Files\\Vendor\\app.exe",
      u"\\Device\\HarddiskVolume3\\data\\report.tmp",
      u"C:\\Users\\alice\\Documents\\notes.txt",
  };
  const char16_t* users[] = {u"S-1-5-18", u"S-1-5-19", u"S-1-22-1-0", u"S-1-5-20"};
  std::vector<LineParser> records;
  for (int i = 0; i < 4; ++i) {
    LineParser record;
    record.SetField(Field::kCode, u"4663");
    record.SetField(Field::kUtc, u"2024-05-01 10:11:12");
    record.SetField(Field::kPath, paths[i]);
    record.SetField(Field::kUser, users[i]);
    record.SetField(Field::kProcessName, u"explorer.exe");
    record.SetField(Field::kMessage, u"file opened for write access");
    records.push_back(record);
  }
  return records;
}

// The registry's drive table and variables, as a configured machine has
// them; this machine's accounts; a directory that cannot bind (held back).
struct Machine {
  qv::platform::MemoryRegistryStore store;
  std::unique_ptr<qv::platform::DriveTable> drives;
  std::unique_ptr<qv::platform::AccountResolver> accounts = qv::platform::MakeSystemAccountResolver(
      qv::platform::RegistryAccountTable(store, std::u16string(qv::kAccountsKey)));
  qvtest::RecordingDebugOutput debug;
  qv::platform::LdapDirectoryNameService directory{store, std::u16string(qv::kDirectoryKey), debug};
  qvtest::FixedComputerName computerName{u"bench.corp.example"};

  Machine() {
    qv::platform::RegistryKey key(&store);
    key.Create(qv::kDosDevicesKey);
    key.SetString(u"C:", u"\\Device\\HarddiskVolume2");
    key.SetString(u"D:", u"\\Device\\HarddiskVolume3");
    drives = qv::platform::NewRegistryDriveTable(store, qv::platform::SystemClock(),
                                                 std::u16string(qv::kDosDevicesKey));
  }
  static EnvironmentReader Environment() {
    return [](std::u16string_view name) -> std::optional<std::u16string> {
      if (name == u"SystemRoot") return u"C:\\Windows";
      if (name == u"ProgramFiles") return u"C:\\Program Files";
      if (name == u"ProgramData") return u"C:\\ProgramData";
      return std::nullopt;
    };
  }
};

template <typename Run>
void RunRecords(benchmark::State& state, Run&& run) {
  const std::vector<LineParser> records = SampleRecords();
  size_t i = 0;
  for (auto _ : state) {
    LineParser copy = records[i++ & 3];
    run(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// The copy alone: subtract it from the figures below.
void BM_RecordCopy(benchmark::State& state) {
  RunRecords(state, [](LineParser&) {});
}
BENCHMARK(BM_RecordCopy);

void BM_PathProcessor(benchmark::State& state) {
  Machine machine;
  PathProcessor processor(*machine.drives, Machine::Environment());
  RunRecords(state, [&](LineParser& record) { processor.Process(record); });
}
BENCHMARK(BM_PathProcessor);

void BM_UserProcessor(benchmark::State& state) {
  Machine machine;
  UserProcessor processor(qv::platform::SystemClock(), machine.directory, *machine.accounts);
  RunRecords(state, [&](LineParser& record) { processor.Process(record); });
}
BENCHMARK(BM_UserProcessor);

// A SID that names no account is looked up again on every record (only
// found names are cached): the cost of one failed local look-up.
void BM_UserProcessorUnknownSid(benchmark::State& state) {
  Machine machine;
  UserProcessor processor(qv::platform::SystemClock(), machine.directory, *machine.accounts);
  LineParser record;
  record.SetField(Field::kUser, u"S-1-5-21-1-2-3-1001");
  for (auto _ : state) {
    LineParser copy = record;
    processor.Process(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserProcessorUnknownSid);

void BM_UserProcessorDirectory(benchmark::State& state) {
  Machine machine;
  qv::platform::FakeDirectoryNameService directory;
  for (const char16_t* sid : {u"S-1-5-18", u"S-1-5-19", u"S-1-22-1-0", u"S-1-5-20"}) {
    directory.SetName(sid, std::u16string(u"CN=") + sid + u",OU=Accounts,DC=corp,DC=example");
  }
  UserProcessor processor(qv::platform::SystemClock(), directory, *machine.accounts);
  RunRecords(state, [&](LineParser& record) { processor.Process(record); });
}
BENCHMARK(BM_UserProcessorDirectory);

void BM_MachineProcessor(benchmark::State& state) {
  Machine machine;
  MachineProcessor processor(machine.computerName);
  RunRecords(state, [&](LineParser& record) { processor.Process(record); });
}
BENCHMARK(BM_MachineProcessor);

void BM_ProcessorChain(benchmark::State& state) {
  Machine machine;
  Processors chain;
  chain.Add(std::make_shared<PathProcessor>(*machine.drives, Machine::Environment()));
  chain.Add(std::make_shared<UserProcessor>(qv::platform::SystemClock(), machine.directory, *machine.accounts));
  chain.Add(std::make_shared<MachineProcessor>(machine.computerName));
  RunRecords(state, [&](LineParser& record) { chain.Process(record); });
}
BENCHMARK(BM_ProcessorChain);

void BM_RegexFilter(benchmark::State& state) {
  auto filter = std::make_shared<RegExFilter>();
  filter->Load(R"xml(<RegExFilter>
      <RegExRule keep="0"><RegExObject field="11" expression=".*\.tmp"/></RegExRule>
      <RegExRule keep="0"><RegExObject field="6" expression="S-1-5-(19|20)"/>
                          <RegExObject field="12" expression="(?i)svchost\.exe"/></RegExRule>
      <RegExRule><RegExObject field="17" expression=".*write.*"/></RegExRule>
    </RegExFilter>)xml");
  Filters filters;
  filters.Add(filter);
  RunRecords(state, [&](LineParser& record) {
    RecordList output;
    filters.Apply(record, output);
    benchmark::DoNotOptimize(output);
  });
}
BENCHMARK(BM_RegexFilter);

void BM_ProgrammaticFilter(benchmark::State& state) {
  auto filter = std::make_shared<ProgrammaticFilter>();
  const std::string path = qv::platform::ExecutableFolder() + "/libQvExampleFilter.so";
  if (!filter->Load(std::u16string(path.begin(), path.end()))) {
    state.SkipWithError("libQvExampleFilter.so not loadable beside the benchmark");
    return;
  }
  Filters filters;
  filters.Add(filter);
  RunRecords(state, [&](LineParser& record) {
    RecordList output;
    filters.Apply(record, output);
    benchmark::DoNotOptimize(output);
  });
}
BENCHMARK(BM_ProgrammaticFilter);

}  // namespace
