// qvagent: the agent's module host.
#include <CLI/CLI.hpp>

#include <csignal>

#include "agent/host/host.h"
#include "qv_version.h"
#include "agent/host/signal_waiter.h"

int main(int argc, char** argv) {
  // Blocks SIGINT/SIGTERM before any thread exists (see SignalWaiter).
  qvagent::SignalWaiter signals;
  // Under a file-size limit (ulimit -f) a write past it would kill the whole
  // agent; ignored, the write fails with EFBIG instead and the stage keeps
  // its input for a later pass. Set before any thread exists.
  std::signal(SIGXFSZ, SIG_IGN);

  qvagent::HostOptions options;
  CLI::App app{
      "qvagent: runs agent modules beside the agent's event queue.\n"
      "Loads libMessageBroker.so from the folder of qvagent, then each MODULE (default:\n"
      "libLogMgr.so from the same folder) and calls its Execute on a thread of its own.\n"
      "SIGINT or SIGTERM posts \"EPS.Service.TerminateThread\" to the queue; qvagent exits\n"
      "when every module has returned: 0 when all returned 0, 1 when a module could not\n"
      "be loaded, exports no Execute or returned non-zero, 2 on a usage error.",
      "qvagent"};
  app.set_version_flag("--version", "qvagent " QV_VERSION_TEXT, "Print the version and the commit, then exit");
  app.add_option("--root", options.root,
                 "Root folder of the agent's files (sets QV_ROOT for everything qvagent loads:\n"
                 "registry store ROOT/etc/quarvelon/registry, data ROOT/var/lib/...)")
      ->type_name("DIR");
  app.add_option("modules", options.modules, "Module libraries to run (default: libLogMgr.so)")
      ->type_name("MODULE.so");
  qvagent::AddServiceOptions(app, options.services);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? qvagent::kExitOk : qvagent::kExitUsage;
  }
  return qvagent::RunAgentHost(options, signals);
}
