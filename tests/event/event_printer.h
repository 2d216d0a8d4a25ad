#pragma once
// Readable test failure output for records: UTF-16 shown as escaped code units.
#include <ostream>
#include <string>

#include "interfaces/event_data.h"

inline void PrintU16(std::u16string_view text, std::ostream* os) {
  *os << '"';
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      *os << static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      *os << "\\u" << kHex[c >> 12] << kHex[(c >> 8) & 15] << kHex[(c >> 4) & 15] << kHex[c & 15];
    }
  }
  *os << '"';
}

inline void PrintTo(const EventData& r, std::ostream* os) {
  *os << "{category=";
  PrintU16(r.category, os);
  *os << " name=";
  PrintU16(r.name, os);
  *os << " code=" << r.code << " sender=";
  PrintU16(r.sender, os);
  *os << " extraCode=" << r.extraCode << " extraText1=";
  PrintU16(r.extraText1, os);
  *os << " extraText2=";
  PrintU16(r.extraText2, os);
  *os << " payload=" << r.PayloadSize() << " bytes extraValue=" << r.extraValue << " dataText=";
  PrintU16(r.dataText, os);
  *os << " attachments=[";
  for (const Attachment& a : r.attachments) {
    *os << "{" << a.kind << " ";
    PrintU16(a.directory, os);
    *os << " ";
    PrintU16(a.fileName, os);
    *os << "}";
  }
  *os << "]}";
}
