// The services the host runs beside its modules. A new service is a small
// HostService class, its options added in AddServiceOptions and its creation
// in CreateServices.
#include "agent/host/host_service.h"

namespace qvagent {

void AddServiceOptions(CLI::App& /*app*/, ServiceOptions& /*options*/) {}

std::vector<std::unique_ptr<HostService>> CreateServices(const ServiceOptions& /*options*/) {
  return {};
}

}  // namespace qvagent
