// qvlog: inspects and converts the file formats of the log manager.
#include <iostream>
#include <vector>

#include "qv_version.h"
#include "tools/qvlog/commands.h"

namespace qvlog {
namespace {
// A function-local static, so registrars in other files that run during static initialization find
// the vector already built, whatever order the files initialize in.
std::vector<RegisterFn>& Registry() {
  static std::vector<RegisterFn> fns;
  return fns;
}
int g_exitStatus = 0;
}  // namespace

CommandRegistrar::CommandRegistrar(RegisterFn fn) { Registry().push_back(std::move(fn)); }
void SetExitStatus(int status) { g_exitStatus = status; }

}  // namespace qvlog

int main(int argc, char** argv) {
  CLI::App app{"qvlog: inspect and convert the log manager's file formats"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "qvlog " QV_VERSION_TEXT, "Print the version and the commit, then exit");
  // Each registered function gets the app before parse, so whatever it adds is known to the
  // parser.
  for (auto& fn : qvlog::Registry()) fn(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;  // usage error
  }
  // Commands report failure through SetExitStatus; when none calls it, the status stays 0.
  return qvlog::g_exitStatus;
}
