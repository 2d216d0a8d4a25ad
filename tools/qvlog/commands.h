#pragma once
// Subcommand registration for qvlog. Each cmd_*.cpp defines one static
//   static qvlog::CommandRegistrar reg([](CLI::App& app) { ... });
// that adds its subcommands. A subcommand's callback reports the process exit
// status through SetExitStatus (0 success, 1 a negative answer such as a
// failed parse, 2 usage or I/O errors).
#include <CLI/CLI.hpp>
#include <functional>

namespace qvlog {

using RegisterFn = std::function<void(CLI::App&)>;

struct CommandRegistrar {
  explicit CommandRegistrar(RegisterFn fn);
};

void SetExitStatus(int status);

}  // namespace qvlog
