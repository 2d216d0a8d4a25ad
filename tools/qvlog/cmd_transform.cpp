// qvlog transform IN OUT [--policy FILE] [--error-extension EXT] [--endpoint-id ID]
//   One run of the process-and-filter stage, as a working thread runs it: IN
//   (a raw log) is parsed, enriched, filtered and written as the processed log
//   OUT; IN is consumed (marked and deleted) once OUT is complete and on
//   stable storage. The filters and the error extension come from the
//   "processandfilter/filters" list and the "errorextension" attribute of a
//   policy document; --error-extension overrides the latter. Prints "result
//   N" (the TransformResult) and exits 0 only for result 1, 1 for any other
//   result, 2 for an unreadable or invalid policy.
// qvlog view FILE
//   Prints a processed log (".pfl") or a compressed one (".cl", gzip) as
//   UTF-8 text, without its byte-order mark.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "logs/filter_factory.h"
#include "logs/process_and_filter.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"

namespace qvlog {
namespace {

using Quarvelon::Logs::ProcessAndFilter;
using Quarvelon::Logs::ProcessAndFilterSettings;

// The agent refuses policy documents beyond this size; so does the tool.
constexpr std::streamsize kMaxPolicyBytes = 1 << 20;

bool ReadPolicy(const std::string& path, ProcessAndFilterSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qvlog transform: cannot read the policy %s\n", path.c_str());
    return false;
  }
  std::string document(static_cast<std::size_t>(kMaxPolicyBytes) + 1, '\0');
  in.read(document.data(), kMaxPolicyBytes + 1);
  if (in.bad()) {
    std::fprintf(stderr, "qvlog transform: cannot read the policy %s\n", path.c_str());
    return false;
  }
  if (in.gcount() > kMaxPolicyBytes) {
    std::fprintf(stderr, "qvlog transform: the policy %s is larger than 1 MiB\n", path.c_str());
    return false;
  }
  document.resize(static_cast<std::size_t>(in.gcount()));
  std::string error;
  if (!Quarvelon::Logs::ReadProcessAndFilterSettings(document, settings, &error)) {
    std::fprintf(stderr, "qvlog transform: invalid policy %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  if (settings.wrongTypes != 0) {
    std::fprintf(stderr, "qvlog transform: %zu filter(s) of an unknown type skipped\n", settings.wrongTypes);
  }
  return true;
}

struct TransformOptions {
  std::string input;
  std::string output;
  std::string policy;
  std::string errorExtension;
  bool errorExtensionGiven = false;
  std::string endpointId;
};

int RunTransform(const TransformOptions& options) {
  ProcessAndFilterSettings settings;
  if (!options.policy.empty() && !ReadPolicy(options.policy, settings)) return 2;
  std::u16string extension = settings.errorExtension.value_or(u"");
  if (options.errorExtensionGiven) extension = qv::platform::Utf8ToUtf16(options.errorExtension);

  ProcessAndFilter stage(0, extension.c_str());
  const std::u16string endpointId = qv::platform::Utf8ToUtf16(options.endpointId);
  stage.GetWriter().SetHeader(endpointId.c_str(), nullptr, nullptr);
  const std::size_t added = Quarvelon::Logs::AddPolicyFilters(stage, settings.filters);
  if (added != settings.filters.size()) {
    std::fprintf(stderr, "qvlog transform: %zu of %zu filter(s) could not be loaded and are left out\n",
                 settings.filters.size() - added, settings.filters.size());
  }

  const int result = stage.TransformFile(qv::platform::Utf8ToUtf16(options.input).c_str(),
                                         qv::platform::Utf8ToUtf16(options.output).c_str());
  std::printf("result %d\n", result);
  if (result == Quarvelon::Logs::kTransformOutputFault) {
    std::fprintf(stderr, "qvlog transform: the output could not be written (%s); input kept\n",
                 std::strerror(stage.LastOutputError()));
  }
  return result == Quarvelon::Logs::kTransformSucceeded ? 0 : 1;
}

void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Streams FILE (gzip or plain: zlib reads a file without a gzip header as it
// stands) to standard output, UTF-16LE decoded into UTF-8.
int RunView(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "qvlog view: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(in, gzclose);
  std::string bytes;  // undecoded bytes: an odd byte, or a high surrogate waiting for its pair
  char buffer[65536];
  bool first = true;
  for (;;) {
    const int got = gzread(in, buffer, sizeof buffer);
    if (got < 0) {
      int code = 0;
      const char* message = gzerror(in, &code);
      std::fprintf(stderr, "qvlog view: cannot read %s: %s\n", path.c_str(), message);
      return 2;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    std::size_t usable = bytes.size() & ~static_cast<std::size_t>(1);
    // Keep a trailing high surrogate for the next block.
    if (usable >= 2) {
      const auto high = static_cast<unsigned char>(bytes[usable - 1]);
      if (high >= 0xD8 && high <= 0xDB) usable -= 2;
    }
    std::u16string text = qv::platform::Utf16FromLeBytes(bytes.data(), usable);
    bytes.erase(0, usable);
    if (first && !text.empty()) {
      if (text.front() == u'\uFEFF') text.erase(0, 1);
      first = false;
    }
    WriteOut(qv::platform::Utf16ToUtf8(text));
  }
  // A lone high surrogate at the end becomes U+FFFD; an odd last byte is the
  // low byte of a last character.
  if (bytes.size() % 2 == 1) bytes.push_back('\0');
  WriteOut(qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(bytes.data(), bytes.size())));
  if (std::fflush(stdout) != 0) return 2;
  // zlib ends a cut-off gzip member like a whole one and only says so here: a
  // truncated compressed log must not pass for a complete one.
  int code = Z_OK;
  const char* message = gzerror(in, &code);
  if (code != Z_OK) {
    std::fprintf(stderr, "qvlog view: %s is truncated or damaged: %s\n", path.c_str(), message);
    return 1;
  }
  return 0;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* transform = app.add_subcommand(
      "transform", "Turn a raw log into a processed log (the input is consumed)");
  auto options = std::make_shared<TransformOptions>();
  transform->add_option("IN", options->input, "raw log (.rl)")->required();
  transform->add_option("OUT", options->output, "processed log to create (.pfl or .pfl.tmp)")->required();
  transform->add_option("--policy", options->policy,
                        "policy document whose processandfilter/filters list gives the filters");
  auto* extension = transform->add_option("--error-extension", options->errorExtension,
                                          "save a failed input as IN.EXT (overrides the policy's errorextension)");
  transform->add_option("--endpoint-id", options->endpointId, "endpoint identifier of the document (default empty)");
  transform->callback([options, extension] {
    options->errorExtensionGiven = extension->count() > 0;
    SetExitStatus(RunTransform(*options));
  });

  auto* view = app.add_subcommand("view", "Print a processed (.pfl) or compressed (.cl) log as UTF-8");
  auto path = std::make_shared<std::string>();
  view->add_option("FILE", *path, "processed or compressed log")->required();
  view->callback([path] { SetExitStatus(RunView(*path)); });
});

}  // namespace
}  // namespace qvlog
