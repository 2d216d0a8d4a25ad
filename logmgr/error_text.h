#pragma once
// The system's text for an errno value, for the middle of a log line.
#include <string>

#include "platform/sys_error.h"

// ErrnoText without the line break it ends with.
inline std::u16string ErrorText(int errnum) {
  std::u16string text = qv::platform::ErrnoText(errnum);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  return text;
}
