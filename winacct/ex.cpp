/*
 * Defines the table of code names and the out-of-line members of ex. The constructor records the
 * first frame, and AddFrame appends later ones in call order, so GetFrames lists the raise site
 * first.
 */
#include "winacct/ex.h"

namespace winacct {

const char16_t* const ex::kErrNames[errMaxError + 1] = {
    u"errNone",           u"errBadHopIndex",   u"errTooManySubAuths", u"errInvalidSid",
    u"errInvalidSubAuthIndex", u"errNoMemory", u"errBufferTooSmall",  u"errInvalidAce",
    u"errInvalidAcl",     u"errInvalidAceIndex", u"errStubbornPriv",  u"errQueryToken",
    u"errDupTokenHandle", u"errOpenToken",     u"errCloseToken",      u"errInvalidPriv",
    u"errUnreadableSD",   u"errUnwritableSD",  u"errInvalidSD",       u"errNoPrefixSid",
    u"errInvalidHandle",  u"errAdjustToken",   u"errNetApi32",        u"errMaxError",
};

ex::ex(const char16_t* file, uint32_t line, errcode code, const char16_t* message,
       uint32_t win32Error, uint32_t extra)
    : win32Error_(win32Error), extra_(extra) {
  // Negative codes and errMaxError itself also fall outside this range and leave code_ at
  // errMaxError, so GetErrName stays within kErrNames.
  if (code >= errNone && code < errMaxError) code_ = code;
  AddFrame(file, line, message);
}

ex::~ex() = default;

void ex::Delete() { delete this; }

void ex::AddFrame(const char16_t* file, uint32_t line, const char16_t* message) {
  frames_.push_back(Frame{file ? file : u"", line, message ? message : u""});
}

}  // namespace winacct
