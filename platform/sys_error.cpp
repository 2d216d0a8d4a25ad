#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/utf.h"

namespace qv::platform {

namespace {

constexpr uint32_t kErrorGenFailure = 31;

struct ErrorPair {
  int errnum;
  uint32_t windowsError;
};

// First match wins in both directions, so the preferred partner of each
// number comes first.
constexpr ErrorPair kErrorPairs[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},
    {ENOMEM, kErrorNotEnoughMemory},
    {EBADMSG, kErrorInvalidData},
    {EBUSY, kErrorSharingViolation},
    {EWOULDBLOCK, kErrorSharingViolation},
    {EEXIST, kErrorFileExists},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENAMETOOLONG, kErrorBadPathname},
    {EOVERFLOW, kErrorMoreData},
    {ELIBBAD, kErrorModNotFound},
    {ENOSYS, kErrorProcNotFound},
    {EINVAL, 87},             // invalid parameter
    {EBADF, kErrorInvalidHandle},
    {EMFILE, 4},              // too many open files
    {EIO, kErrorGenFailure},
    {ETIMEDOUT, 1460},        // timeout
    {EFBIG, 223},             // file too large
    {EXDEV, 17},              // not same device
    {ENOTEMPTY, 145},         // directory not empty
    {ELOOP, 1921},            // cannot access the file (link)
};

thread_local uint32_t tLastError = 0;

std::string StrError(int errnum) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

}  // namespace

uint32_t WindowsErrorFromErrno(int errnum) {
  if (errnum == 0) return kErrorSuccess;
  for (const ErrorPair& pair : kErrorPairs) {
    if (pair.errnum == errnum) return pair.windowsError;
  }
  return kErrorGenFailure;
}

int ErrnoFromWindowsError(uint32_t windowsError) {
  if (windowsError == kErrorSuccess) return 0;
  for (const ErrorPair& pair : kErrorPairs) {
    if (pair.windowsError == windowsError) return pair.errnum;
  }
  return EIO;
}

std::string ErrnoTextNarrow(int errnum) { return StrError(errnum) + "\r\n"; }

std::u16string ErrnoText(int errnum) { return Utf8ToUtf16(ErrnoTextNarrow(errnum)); }

std::u16string SystemErrorText(uint32_t windowsError) {
  if (windowsError == kErrorSuccess) return u"The operation completed successfully.\r\n";
  for (const ErrorPair& pair : kErrorPairs) {
    if (pair.windowsError == windowsError) return ErrnoText(pair.errnum);
  }
  return Utf8ToUtf16("Unknown error " + std::to_string(windowsError) + "\r\n");
}

uint32_t GetLastError() { return tLastError; }

void SetLastError(uint32_t windowsError) { tLastError = windowsError; }

}  // namespace qv::platform
