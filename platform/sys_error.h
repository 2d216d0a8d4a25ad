#pragma once
// System error numbers and texts. Windows error numbers are the results of
// the registry and the other stand-ins whose Windows originals return them;
// errno values are the results of file operations. The mapping between the
// two lives here and nowhere else.

#include <cstdint>
#include <string>

namespace qv::platform {

// Windows error numbers used by this layer and its callers.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorBadPathname = 161;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;

// Windows error number for an errno value (0 gives 0; an errno without a
// closer match gives 31, "a device attached to the system is not functioning").
uint32_t WindowsErrorFromErrno(int errnum);

// errno value for a Windows error number (0 gives 0; unknown numbers give EIO).
int ErrnoFromWindowsError(uint32_t windowsError);

// The system's text for an errno value, followed by "\r\n" as the Windows
// message function returns it (callers drop the last two characters).
std::u16string ErrnoText(int errnum);
std::string ErrnoTextNarrow(int errnum);

// The text for a Windows error number, followed by "\r\n"; numbers without a
// mapping give "Unknown error <n>\r\n".
std::u16string SystemErrorText(uint32_t windowsError);

// The calling thread's last Windows error number, as the Windows function
// of the same name: set by SetLastError (the platform layer sets it when one
// of its calls fails), 0 when never set on this thread.
uint32_t GetLastError();
void SetLastError(uint32_t windowsError);

}  // namespace qv::platform
