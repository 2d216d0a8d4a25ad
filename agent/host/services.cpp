// The services the host runs beside its modules. A new service is a small
// HostService class, its options added in AddServiceOptions and its creation
// in CreateServices.
#include "agent/host/host_service.h"

#include <cstdlib>
#include <string>

#include "agent/host/policy_service.h"
#include "agent/host/upload_service.h"
#include "platform/clock.h"
#include "platform/system_info.h"

// The clock offset of --clock-offset, exported by qvagent for the libraries
// it loads (see platform/clock.h).
extern "C" {
__attribute__((visibility("default"))) int64_t QvHostClockOffsetSeconds = 0;
}

namespace qvagent {

void AddServiceOptions(CLI::App& app, ServiceOptions& options) {
  app.add_option("--policy", options.policyFile,
                 "Policy document served to the modules that ask for one; qvagent tells\n"
                 "them to ask again whenever the file changes")
      ->type_name("FILE");
  app.add_option("--upload-to", options.uploadTo,
                 "Folder that receives uploaded log files (default ROOT/var/lib/quarvelon/inbox)")
      ->type_name("DIR");
  // Applied while the command line is read, before anything is loaded: the
  // libraries loaded later, which hold their own clocks, read it from the
  // symbol qvagent exports (never from the environment, which child
  // processes would inherit).
  app.add_option_function<int64_t>(
         "--clock-offset",
         [](const int64_t& seconds) {
           qv::platform::SetClockOffsetForTesting(seconds *
                                                  static_cast<int64_t>(qv::platform::kFileTimeUnitsPerSecond));
           QvHostClockOffsetSeconds = seconds;
         },
         "For tests: run with the wall clock moved by SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::Range(int64_t{-3000000000}, int64_t{3000000000}));
}

std::vector<std::unique_ptr<HostService>> CreateServices(const ServiceOptions& options) {
  std::vector<std::unique_ptr<HostService>> services;
  if (!options.policyFile.empty()) services.push_back(std::make_unique<PolicyService>(options.policyFile));
  // QV_ROOT is in place by now (the host sets it before creating services).
  const std::string inbox =
      options.uploadTo.empty() ? qv::platform::PathUnderRoot("var/lib/quarvelon/inbox") : options.uploadTo;
  services.push_back(std::make_unique<UploadService>(inbox));
  return services;
}

}  // namespace qvagent
