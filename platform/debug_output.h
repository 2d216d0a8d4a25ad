#pragma once
// The debugger output stream (OutputDebugString). This machine has no
// debugger channel: the system's stream writes to standard error when the
// environment variable QV_DEBUG_OUTPUT is "1" and drops the text otherwise.
// Code writes to the stream of its environment (platform/env.h); tests hand
// down one that records.

#include <string_view>

namespace qv::platform {

// Write is safe from any thread; messages are delivered one at a time, never
// interleaved.
class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  // Sends `text` as is (callers add their own line ends).
  virtual void Write(std::u16string_view text) = 0;
};

// The system's stream (what the default environment holds).
DebugOutput& SystemDebugOutput();

// OutputDebugString's shape over `output`.
inline void OutputDebugString(DebugOutput& output, std::u16string_view text) { output.Write(text); }

}  // namespace qv::platform
