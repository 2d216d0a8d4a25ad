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
//   Prints a processed log (".pfl") or a compressed one (".cl", one gzip
//   member) as UTF-8 text, without its byte-order mark; refuses any other
//   file, saying what it holds instead.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logs/filter_factory.h"
#include "logs/process_and_filter.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"
#include "tools/qvlog/input_check.h"
#include "xpf/machine_env.h"

namespace qvlog {
namespace {

using Quarvelon::Logs::ProcessAndFilter;
using Quarvelon::Logs::ProcessAndFilterSettings;

// The agent refuses policy documents beyond this size; so does the tool.
constexpr std::streamsize kMaxPolicyBytes = 1 << 20;

bool ReadPolicy(const std::string& path, ProcessAndFilterSettings& settings) {
  // The user may name a link; the state-file reader never follows one.
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  std::string document;
  const int rc = qv::platform::ReadWholeFile(qv::MachineEnv().fileSystem(), ec ? path : resolved.string(),
                                             &document, static_cast<std::size_t>(kMaxPolicyBytes));
  if (rc == EFBIG) {
    std::fprintf(stderr, "qvlog transform: the policy %s is larger than 1 MiB\n", path.c_str());
    return false;
  }
  if (rc != 0) {
    std::fprintf(stderr, "qvlog transform: cannot read the policy %s\n", path.c_str());
    return false;
  }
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

// The bytes of a processed log, checked at their head and streamed to
// standard output as UTF-8 (the byte-order mark dropped).
class ProcessedLogPrinter {
 public:
  // False once the head shows the bytes are no processed log.
  bool Feed(const char* data, std::size_t size) {
    if (verdict_ == HeadVerdict::kNotProcessedLog) return false;
    if (verdict_ == HeadVerdict::kUndecided) {
      head_.append(data, size);
      verdict_ = CheckProcessedLogHead(head_);
      if (verdict_ != HeadVerdict::kProcessedLog) return verdict_ == HeadVerdict::kUndecided;
      std::string head = std::move(head_);
      Print(head.data() + 2, head.size() - 2);  // past the byte-order mark
      return true;
    }
    Print(data, size);
    return true;
  }
  // True when the whole input was a processed log; prints what is left.
  bool Finish() {
    if (verdict_ != HeadVerdict::kProcessedLog) return false;
    // A lone high surrogate at the end becomes U+FFFD; an odd last byte is
    // the low byte of a last character.
    if (pending_.size() % 2 == 1) pending_.push_back('\0');
    WriteOut(qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(pending_.data(), pending_.size())));
    pending_.clear();
    return true;
  }
  // What the input looked like when it was refused.
  std::string Found() const { return DescribeHead(head_); }

 private:
  void Print(const char* data, std::size_t size) {
    pending_.append(data, size);
    std::size_t usable = pending_.size() & ~static_cast<std::size_t>(1);
    // Keep a trailing high surrogate for the next block.
    if (usable >= 2) {
      const auto high = static_cast<unsigned char>(pending_[usable - 1]);
      if (high >= 0xD8 && high <= 0xDB) usable -= 2;
    }
    WriteOut(qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(pending_.data(), usable)));
    pending_.erase(0, usable);
  }

  HeadVerdict verdict_ = HeadVerdict::kUndecided;
  std::string head_;     // bytes seen before the verdict
  std::string pending_;  // undecoded bytes: an odd byte, or a high surrogate waiting for its pair
};

// Prints FILE, a processed log or a compressed one (exactly one whole gzip
// member holding a processed log), as UTF-8. Anything else is refused with
// what it holds instead: exit 1. Exit 2 when the file cannot be read.
int RunView(const std::string& path) {
  std::unique_ptr<qv::platform::File> file;
  if (const int rc = OpenInput(path, &file); rc == EINVAL) {
    std::fprintf(stderr, "qvlog view: %s is not a regular file\n", path.c_str());
    return 1;
  } else if (rc != 0) {
    std::fprintf(stderr, "qvlog view: cannot open %s: %s\n", path.c_str(), std::strerror(rc));
    return 2;
  }
  auto fail = [&](const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "qvlog view: %s %s\n", path.c_str(), why.c_str());
    return 1;
  };

  ProcessedLogPrinter printer;
  std::vector<char> input(65536);
  std::vector<char> output(65536);
  z_stream zs{};
  bool gzip = false;
  bool first = true;
  bool memberEnded = false;
  std::unique_ptr<z_stream, int (*)(z_stream*)> inflater(nullptr, inflateEnd);
  for (;;) {
    std::size_t got = 0;
    if (const int rc = file->Read(input.data(), input.size(), &got); rc != 0) {
      std::fprintf(stderr, "qvlog view: cannot read %s: %s\n", path.c_str(), std::strerror(rc));
      return 2;
    }
    if (got == 0) break;
    if (first) {
      first = false;
      gzip = got >= 2 && static_cast<unsigned char>(input[0]) == 0x1F && static_cast<unsigned char>(input[1]) == 0x8B;
      if (gzip) {
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot be read: zlib cannot start");
        inflater.reset(&zs);
      }
    }
    if (!gzip) {
      if (!printer.Feed(input.data(), got)) {
        return fail("is not a processed log (UTF-16LE byte-order mark, then <logs>) nor a compressed one: it "
                    "begins with " + printer.Found());
      }
      continue;
    }
    if (memberEnded) return fail("is not one gzip member: data follows the compressed log's end");
    zs.next_in = reinterpret_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(got);
    // Until the input is used up and zlib holds no more output for it.
    bool outputFull = false;
    while ((zs.avail_in > 0 || outputFull) && !memberEnded) {
      zs.next_out = reinterpret_cast<Bytef*>(output.data());
      zs.avail_out = static_cast<uInt>(output.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      outputFull = zs.avail_out == 0;
      if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return fail(std::string("is a damaged compressed log: ") + (zs.msg != nullptr ? zs.msg : "inflate failed"));
      }
      const std::size_t produced = output.size() - zs.avail_out;
      if (!printer.Feed(output.data(), produced)) {
        return fail("is a gzip member that holds no processed log: it begins with " + printer.Found());
      }
      if (rc == Z_STREAM_END) memberEnded = true;
    }
    if (memberEnded && zs.avail_in > 0) {
      return fail("is not one gzip member: data follows the compressed log's end");
    }
  }
  if (gzip && !memberEnded) return fail("is truncated: the compressed log ends before its gzip member does");
  if (!printer.Finish()) {
    if (first) return fail("is empty, not a processed or compressed log");
    return fail(std::string(gzip ? "is a gzip member that holds no processed log" : "is not a processed log") +
                ": it holds only " + printer.Found());
  }
  if (std::fflush(stdout) != 0) return 2;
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
