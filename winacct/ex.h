#pragma once
// The exception of the security classes. It is raised as a pointer to a heap
// object (`throw new ex(...)`); whoever catches it owns it and disposes of it
// with Delete(). Code that passes it on may add context with AddFrame first.
#include <cstdint>
#include <string>
#include <vector>

namespace winacct {

// Source position for ex frames: ex(WINACCT_HERE, code, message, ...).
#define WINACCT_HERE u"" __FILE__, static_cast<uint32_t>(__LINE__)

class ex {
 public:
  enum errcode : int32_t {
    errNone = 0,
    errBadHopIndex,
    errTooManySubAuths,
    errInvalidSid,
    errInvalidSubAuthIndex,
    errNoMemory,
    errBufferTooSmall,
    errInvalidAce,
    errInvalidAcl,
    errInvalidAceIndex,
    errStubbornPriv,
    errQueryToken,
    errDupTokenHandle,
    errOpenToken,
    errCloseToken,
    errInvalidPriv,
    errUnreadableSD,
    errUnwritableSD,
    errInvalidSD,
    errNoPrefixSid,
    errInvalidHandle,
    errAdjustToken,
    errNetApi32,
    errMaxError,
  };

  // Names of the codes, indexed by code ("errNone" ... "errMaxError").
  static const char16_t* const kErrNames[errMaxError + 1];

  struct Frame {
    std::u16string file;
    uint32_t line = 0;
    std::u16string message;
  };

  // The first frame is made from file, line and message (null texts read as
  // empty). A code at or above errMaxError is not stored: the exception then
  // reports errMaxError, which names no real failure.
  ex(const char16_t* file, uint32_t line, errcode code, const char16_t* message,
     uint32_t win32Error = 0, uint32_t extra = 0);
  ex(const ex&) = delete;
  ex& operator=(const ex&) = delete;
  virtual ~ex();

  // Destroys this object; the way a catcher disposes of it.
  virtual void Delete();

  // Appends a frame of context.
  void AddFrame(const char16_t* file, uint32_t line, const char16_t* message);

  errcode GetErrCode() const { return code_; }
  const char16_t* GetErrName() const { return kErrNames[code_]; }
  uint32_t GetErrWin32() const { return win32Error_; }
  uint32_t GetExtra() const { return extra_; }
  const std::vector<Frame>& GetFrames() const { return frames_; }
  // The message of the first frame.
  const std::u16string& GetMessage() const { return frames_.front().message; }

 private:
  std::vector<Frame> frames_;
  errcode code_ = errMaxError;
  uint32_t win32Error_ = 0;
  uint32_t extra_ = 0;
};

}  // namespace winacct
