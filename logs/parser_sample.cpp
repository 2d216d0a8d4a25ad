/*
 * Builds synthetic raw logs from a seeded mt19937_64. Head gives the byte-order mark and the
 * declaration line. Each NextLine advances a 100 ns tick clock and joins twelve values drawn from
 * fixed tables, each escaped with EscapeValue, separated by unescaped "|" and ended by CR LF.
 * AppendUtf16Le turns the text into little-endian bytes. Every value, the start time included,
 * comes from Pick in a fixed call order, so reordering any call changes the text a seed gives.
 */
#include "logs/parser_sample.h"

#include <cstdio>
#include <iterator>

#include "logs/parser_format.h"

namespace Quarvelon::Logs {

namespace {

// Each byte is widened as unsigned char to one UTF-16 unit, so ASCII text maps to itself.
std::u16string Ascii(const char* text) {
  std::u16string out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

std::u16string Number(uint64_t value) { return Ascii(std::to_string(value).c_str()); }

const char16_t* const kCodes[] = {u"1001", u"1002", u"2001", u"3005", u"4100", u"7"};

const char16_t* const kUsers[] = {
    u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", u"S-1-22-1-0", u"S-1-22-1-1000",
    u"S-1-5-21-3623811015-3361044348-30300820-1013", u"S-1-5-21-3623811015-3361044348-30300820-500",
    u"S-1-5-32-544", u"not-a-sid",
};

const char16_t* const kFolders[] = {
    u"\\Device\\HarddiskVolume2\\Windows\\System32\\",
    u"\\Device\\HarddiskVolume3\\Data\\Shares\\",
    u"C:\\Program Files\\Common Files\\",
    u"C:\\Program Files (x86)\\Vendor App\\",
    u"C:\\Users\\alice\\AppData\\Local\\Temp\\",
    u"C:\\ProgramData\\Quarvelon\\",
    u"D:\\Projekte\\Übersicht #3\\",
    u"\\\\fileserver\\public\\",
};

const char16_t* const kFiles[] = {
    u"cmd.exe", u"notepad.exe", u"PROGRA~1.TXT", u"report Q1~draft.docx", u"#notes.txt",
    u"räksmörgås.pdf", u"設定.ini", u"photo \U0001F600.jpg", u"setup.msi",
};

const char16_t* const kProcesses[] = {u"explorer.exe", u"svchost.exe", u"winword.exe", u"powershell.exe"};

const char16_t* const kMessages[] = {
    u"File copied to removable device",
    u"Access denied | policy \"USB-Block\" ~ rule #12",
    u"Multi-line\r\ndetail: first\r\nsecond",
    u"Device E: mounted (label: BACKUP~1)",
    u"Zugriff verweigert: Größe überschritten",
    u"ファイルがブロックされました",
    u"Blocked \U0001F512 upload; reason=#quota|size>10MB",
    u"",
    u"tilde at end ~",
    u"carriage\rreturn and line\nfeed alone",
};

const char16_t* const kAudit[] = {u"FileRead", u"FileWrite", u"FileDelete", u"DeviceAttach", u"Execute"};

}  // namespace

namespace {
constexpr uint64_t kTicksPerSecond = 10000000;
}  // namespace

SampleLogGenerator::SampleLogGenerator(uint64_t seed) : engine_(seed) {
  // The start falls somewhere in the first 365 days, a tick count in [0, 365 * 86400 * 10^7).
  clock_ = Pick(uint64_t{86400} * 365 * kTicksPerSecond);
}

std::u16string SampleLogGenerator::Head() const {
  std::u16string head(1, kByteOrderMark);
  head += u"0:id|1:code|2:utc|3:local|5:machine|6:user|11:path|12:processname|17:message|18:filesize|"
          u"20:auditevent|33:strongidguid\r\n";
  return head;
}

std::u16string SampleLogGenerator::Time(bool utc) {
  // Civil date from days since 2024-01-01 (leap-year aware, years 2024-2027).
  const uint64_t seconds = clock_ / kTicksPerSecond + (utc ? 0 : 3600);
  // Example: 31,708,800 seconds gives 367 days. 2024 takes 366, leaving day 1 of 2025, which the
  // month loop turns into 2025-01-02.
  uint64_t days = seconds / 86400;
  const uint64_t secondOfDay = seconds % 86400;
  int year = 2024;
  for (;;) {
    // The plain divisible-by-four rule is exact for the years this clock reaches.
    const int yearDays = (year % 4 == 0) ? 366 : 365;
    if (days < static_cast<uint64_t>(yearDays)) break;
    days -= yearDays;
    ++year;
  }
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  for (;; ++month) {
    // February gets 29 days in a leap year.
    const int monthDays = kMonthDays[month] + (month == 1 && year % 4 == 0 ? 1 : 0);
    if (days < static_cast<uint64_t>(monthDays)) break;
    days -= monthDays;
  }
  char text[64];  // room for the widest values GCC assumes under sanitizers
  // The fraction is the tick remainder, seven digits. Only the UTC form carries "Z"; the local
  // form is one hour later.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02u:%02u:%02u.%07u%s", year, month + 1,
                static_cast<int>(days) + 1, static_cast<unsigned>(secondOfDay / 3600),
                static_cast<unsigned>(secondOfDay / 60 % 60), static_cast<unsigned>(secondOfDay % 60),
                static_cast<unsigned>(clock_ % kTicksPerSecond), utc ? "Z" : "");
  return Ascii(text);
}

std::u16string SampleLogGenerator::NextLine() {
  // Each line moves the clock forward by less than five seconds, so times never go backwards and
  // both time columns read the same tick.
  clock_ += Pick(5 * kTicksPerSecond);
  // About one id in 16 starts with "#". EscapeValue writes it as "~#", so the line is not taken
  // for a comment.
  std::u16string id(Pick(16) == 0 ? u"#" : u"");
  id += Number(++sequence_);
  std::u16string machine(u"WS-");
  machine += Number(100 + Pick(900));
  const std::u16string path = std::u16string(kFolders[Pick(std::size(kFolders))]) + kFiles[Pick(std::size(kFiles))];
  char guid[48];
  // Each Pick bound fits its field width: 8, 4, 4, 4 and 12 hex digits.
  std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(Pick(1ull << 32)),
                static_cast<unsigned>(Pick(1 << 16)), static_cast<unsigned>(Pick(1 << 16)),
                static_cast<unsigned>(Pick(1 << 16)), static_cast<unsigned long long>(Pick(1ull << 48)));
  // Braced initialization evaluates its elements left to right, which fixes the Pick order. The
  // values follow the column order of Head.
  const std::u16string values[] = {
      id,
      kCodes[Pick(std::size(kCodes))],
      Time(true),
      Time(false),
      machine,
      kUsers[Pick(std::size(kUsers))],
      path,
      kProcesses[Pick(std::size(kProcesses))],
      kMessages[Pick(std::size(kMessages))],
      Number(Pick(1ull << 34)),
      kAudit[Pick(std::size(kAudit))],
      Ascii(guid),
  };
  std::u16string line;
  line.reserve(400);
  for (size_t i = 0; i < std::size(values); ++i) {
    if (i) line.push_back(kFieldSeparator);
    // Escaping each value keeps a "|", CR or LF inside a message within its own field.
    line += EscapeValue(values[i]);
  }
  line += u"\r\n";
  return line;
}

void SampleLogGenerator::AppendUtf16Le(std::u16string_view text, std::string& out) {
  out.reserve(out.size() + text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, then high byte, whatever the host's byte order.
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

}  // namespace Quarvelon::Logs
