#pragma once
// The debugger output stream. Messages go to one process-wide sink: standard
// error when the environment variable QV_DEBUG_OUTPUT is "1", otherwise they
// are dropped. Tests capture them with SetDebugOutputSinkForTesting.

#include <functional>
#include <string_view>

namespace qv::platform {

// Sends `text` as is (callers add their own line ends). Safe from any thread;
// messages are delivered one at a time, never interleaved.
void OutputDebugString(std::u16string_view text);

using DebugOutputSink = std::function<void(std::u16string_view)>;
// Routes every message to `sink` (an empty function restores the default).
// The sink runs under the module's lock and must not call OutputDebugString.
void SetDebugOutputSinkForTesting(DebugOutputSink sink);

}  // namespace qv::platform
