// The services the host runs beside its modules. A new service is a small
// HostService class, its options added in AddServiceOptions and its creation
// in CreateServices.
#include "agent/host/host_service.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/host/https_uploader.h"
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
namespace {

// --upload-to value naming the agent configuration's server.
constexpr char kServerFromConfig[] = "server";

// A --upload-to value with a scheme is an address, never a folder; the check
// of the option refuses every scheme but https.
bool IsUrl(const std::string& value) { return value.find("://") != std::string::npos; }

}  // namespace

void AddServiceOptions(CLI::App& app, ServiceOptions& options) {
  app.add_option("--policy", options.policyFile,
                 "Policy document served to the modules that ask for one; qvagent tells\n"
                 "them to ask again whenever the file changes")
      ->type_name("FILE");
  app.add_option("--upload-to", options.uploadTo,
                 "Where uploaded log files go: a folder (default ROOT/var/lib/quarvelon/inbox),\n"
                 "a collector at https://HOST:PORT, or \"server\": the server (address, secure\n"
                 "port, proxy) of the agent configuration EPSConfig.xml, which must keep SSL on")
      ->type_name("DIR|URL|server")
      ->check([](const std::string& value) -> std::string {
        if (!IsUrl(value)) return {};
        std::string error;
        HttpsUploader::NormalizeUrl(value, error);
        return error;
      });
  app.add_option("--upload-ca", options.uploadCa,
                 "CA certificate (PEM) that signs the collector's certificate (default: the\n"
                 "system's store); the collector's certificate is always verified")
      ->type_name("FILE")
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  app.add_option("--upload-token-file", options.uploadTokenFile,
                 "Bearer token for the collector: a file readable by its owner alone, trailing\n"
                 "newline ignored (default ROOT/etc/quarvelon/upload.token)")
      ->type_name("FILE");
  app.add_option("--upload-connect-timeout", options.uploadConnectTimeout,
                 "Seconds to connect to the collector before the send counts as failed")
      ->type_name("SECONDS")
      ->default_val(15)
      ->check(CLI::Range(1, 3600));
  app.add_option("--upload-stall-timeout", options.uploadStallTimeout,
                 "Seconds without a byte moving (the wait for the answer included) before the\n"
                 "send counts as failed")
      ->type_name("SECONDS")
      ->default_val(60)
      ->check(CLI::Range(1, 3600));
  // Applied while the command line is read, before anything is loaded: the
  // libraries loaded later, which hold their own clocks, read it from the
  // symbol qvagent exports (never from the environment, which child
  // processes would inherit).
  app.add_option_function<int64_t>(
         "--clock-offset",
         [](const int64_t& seconds) {
           qv::platform::SetClockOffset(seconds * static_cast<int64_t>(qv::platform::kFileTimeUnitsPerSecond));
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
  if (IsUrl(options.uploadTo) || options.uploadTo == kServerFromConfig) {
    HttpsUploadOptions https;
    if (options.uploadTo != kServerFromConfig) https.url = options.uploadTo;
    https.caFile = options.uploadCa;
    https.tokenFile = options.uploadTokenFile.empty() ? qv::platform::PathUnderRoot("etc/quarvelon/upload.token")
                                                      : options.uploadTokenFile;
    https.connectTimeout = std::chrono::seconds(options.uploadConnectTimeout);
    https.stallTimeout = std::chrono::seconds(options.uploadStallTimeout);
    services.push_back(std::make_unique<UploadService>(std::move(https)));
    return services;
  }
  const std::string inbox =
      options.uploadTo.empty() ? qv::platform::PathUnderRoot("var/lib/quarvelon/inbox") : options.uploadTo;
  services.push_back(std::make_unique<UploadService>(inbox));
  return services;
}

}  // namespace qvagent
