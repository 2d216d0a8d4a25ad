/*
 * Writes debugger text to standard error as UTF-8 when QV_DEBUG_OUTPUT is exactly "1". A mutex
 * held by the stream serialises the writes.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/utf.h"

namespace qv::platform {

namespace {

class StandardErrorOutput final : public DebugOutput {
 public:
  void Write(std::u16string_view text) override {
    // Read on every call, so a change to the variable takes effect for the next message.
    const char* enabled = std::getenv("QV_DEBUG_OUTPUT");
    if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return;
    const std::string bytes = Utf16ToUtf8(text);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    // Retries interrupted and partial writes; a failed or zero-byte write drops the rest of the
    // message.
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

DebugOutput& SystemDebugOutput() {
  static StandardErrorOutput output;
  return output;
}

}  // namespace qv::platform
