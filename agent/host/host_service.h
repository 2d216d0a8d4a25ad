#pragma once
// A service that the module host runs beside the modules (for example a
// policy service answering policy requests). Services subscribe to the event
// queue before any module thread starts, so that no module's first request
// can find nobody listening, and stop after every module has returned.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

class EventQueueInterface;

namespace qvagent {

class HostService {
 public:
  virtual ~HostService() = default;
  // Short name for the host's messages.
  virtual std::string Name() const = 0;
  // Subscribes and starts what the service needs. False (with a message on
  // standard error) when it cannot run; the host then exits non-zero without
  // starting the modules.
  virtual bool Start(EventQueueInterface& queue) = 0;
  // Stops the service; called once, after every module returned, and only
  // after a successful Start.
  virtual void Stop() = 0;
  // Asks the service to read its configuration again (SIGHUP); called from
  // the signal thread between Start and Stop, so it only hands the request
  // over to the service's own thread.
  virtual void RequestReread() {}
};

// Options of the host's services, filled from the command line.
struct ServiceOptions {
  // Policy file served by the policy service; empty runs no policy service.
  std::string policyFile;
  // Where the upload service delivers: an inbox folder (empty means
  // ROOT/var/lib/quarvelon/inbox), "https://HOST:PORT", or "server" (the
  // server of the agent configuration file).
  std::string uploadTo;
  // For HTTPS delivery: the collector's CA (empty: the system's store), the
  // token file (empty: ROOT/etc/quarvelon/upload.token) and the time-outs.
  std::string uploadCa;
  std::string uploadTokenFile;
  int uploadConnectTimeout = 15;
  int uploadStallTimeout = 60;
};

// Adds the services' command-line options to the host's parser.
void AddServiceOptions(CLI::App& app, ServiceOptions& options);
// The services to run for these options, in start order.
std::vector<std::unique_ptr<HostService>> CreateServices(const ServiceOptions& options);

}  // namespace qvagent
