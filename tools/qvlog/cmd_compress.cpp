// qvlog compress IN OUT: one run of the compression stage. IN is treated as
// the stage treats a ".pfl": it is marked and deleted once OUT is complete
// and on stable storage. Prints "result N" (the TransformResult) and exits 0
// only for result 1, 1 for any other result.
#include <cstdio>
#include <memory>
#include <string>

#include "logs/package.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"
#include "tools/qvlog/input_check.h"

namespace qvlog {
namespace {

int RunCompress(const std::string& input, const std::string& output, const std::string& errorExtension) {
  // The stage compresses whatever it is given; the tool first makes sure it
  // was given a processed log (a missing file is left to the stage's result).
  if (std::unique_ptr<qv::platform::File> file; OpenInput(input, &file) == 0) {
    char head[64];
    std::size_t got = 0;
    if (file->Read(head, sizeof head, &got) != 0) got = 0;
    file.reset();
    const std::string_view bytes(head, got);
    if (CheckProcessedLogHead(bytes) != HeadVerdict::kProcessedLog) {
      std::fprintf(stderr,
                   "qvlog compress: %s is not a processed log (UTF-16LE byte-order mark, then <logs>): it "
                   "begins with %s; nothing done\n",
                   input.c_str(), DescribeHead(bytes).c_str());
      return 1;
    }
  }
  const std::u16string extension = qv::platform::Utf8ToUtf16(errorExtension);
  Quarvelon::Logs::Package package(0, extension.c_str());
  const int result = package.TransformFile(qv::platform::Utf8ToUtf16(input).c_str(),
                                           qv::platform::Utf8ToUtf16(output).c_str());
  std::printf("result %d\n", result);
  if (result == Quarvelon::Logs::kTransformOutputFault) {
    std::fprintf(stderr, "qvlog compress: the output could not be written (errno %d); input kept\n",
                 package.LastOutputError());
  }
  return result == Quarvelon::Logs::kTransformSucceeded ? 0 : 1;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* cmd = app.add_subcommand("compress", "Compress a processed log into a .cl file (the input is consumed)");
  struct Options {
    std::string input;
    std::string output;
    std::string errorExtension;
  };
  auto options = std::make_shared<Options>();
  cmd->add_option("IN", options->input, "processed log (.pfl)")->required();
  cmd->add_option("OUT", options->output, "compressed log to create (.cl or .cl.tmp)")->required();
  cmd->add_option("--error-extension", options->errorExtension,
                  "save a failed input as IN.EXT (default: leave it in place)");
  cmd->callback([options] {
    SetExitStatus(RunCompress(options->input, options->output, options->errorExtension));
  });
});

}  // namespace
}  // namespace qvlog
