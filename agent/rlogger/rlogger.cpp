/*
 * Appends log lines to one file under a mutex. Log drops a line below the level without locking,
 * formats it outside the lock, then opens the file on first use, rotates it when the line would
 * pass the size limit, and appends. A failed open sets a monotonic deadline that later lines wait
 * out before trying again. Methods ending in Locked expect mutex_ held; the public setters, Flush
 * and Rotate take it themselves, while level and override flag are atomics read without it.
 */
#include "agent/rlogger/rlogger.h"

#include "platform/u16_format.h"
#include "platform/utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace rlogger {
namespace {

// Floor for SetMaxFileSize: a request of 100 bytes stores 4096.
constexpr uint32_t kMinFileSize = 4096;
constexpr uint64_t kOpenRetryDelayMs = 1000;

// Appends `text` as UTF-8, control characters escaped when `escape` is set.
void AppendText(std::string& out, std::u16string_view text, bool escape) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // A pair joins into one code point: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate with no low one after it, or a stray low one, becomes U+FFFD.
      cp = 0xFFFD;
    }
    if (escape && (cp < 0x20 || cp == 0x7F)) {
      if (cp == '\n') {
        out += "\\n";
      } else if (cp == '\r') {
        out += "\\r";
      } else if (cp == '\t') {
        out += "\\t";
      } else {
        char hex[8];
        // The escape is four characters plus the terminator, e.g. 0x1B becomes "\x1B", which fits
        // in hex[8].
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(cp));
        out += hex;
      }
      continue;
    }
    qv::platform::AppendUtf8(out, static_cast<char32_t>(cp));
  }
}

std::u16string_view View(const char16_t* text) {
  // A null component or message formats as empty text.
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

bool MakeFolders(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Nothing to create when the path has no slash or its only slash is the root one, as in "/log".
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = path.substr(0, slash);
  struct stat st {};
  // An existing path counts only if it is a directory; a plain file under the folder's name fails
  // the open.
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeFolders(folder)) return false;
  // Parents are made first by recursion; EEXIST accepts a folder that appeared between stat and
  // mkdir.
  return mkdir(folder.c_str(), 0750) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer; the loop resumes at done and retries after EINTR.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendText(out, text, false);
  return out;
}

RLogger::RLogger(std::string path, Now now, qv::platform::Clock& clock)
    : path_(std::move(path)), now_(std::move(now)), clock_(clock) {}

RLogger::~RLogger() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

std::string RLogger::FormatLine(std::chrono::system_clock::time_point when, uint8_t level,
                                long threadId, const char16_t* component,
                                const char16_t* message) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(when);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ms);
  long millis = static_cast<long>(ms.time_since_epoch().count() % 1000);
  // A time before 1970 leaves a negative remainder; adding 1000 keeps millis in 0..999.
  if (millis < 0) millis += 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %3u %ld [",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec, millis, static_cast<unsigned>(level), threadId);
  std::string line = head;
  AppendText(line, View(component), true);
  line += "] ";
  // Trailing CR and LF are cut before escaping, so they add no "\n" at the line end; inner ones
  // are escaped.
  std::u16string_view text = View(message);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.remove_suffix(1);
  AppendText(line, text, true);
  line += '\n';
  return line;
}

void RLogger::Log(uint8_t level, const char16_t* component, const char16_t* message) {
  // The level check comes before formatting and locking, so dropped lines cost neither.
  if (level < level_.load(std::memory_order_relaxed)) return;
  const auto when = now_ ? now_() : std::chrono::system_clock::now();
  // Formatting before the lock keeps the locked section to the file work.
  const std::string line = FormatLine(when, level, static_cast<long>(gettid()), component, message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) {
    // Inside the retry window the line is dropped without trying to open.
    if (clock_.MonotonicMs() < retryAfterMs_) return;
    if (!OpenLocked()) {
      NoteOpenFailedLocked();
      return;
    }
  }
  // size_ > 0 lets an empty file take a line larger than the limit instead of rotating again. With
  // a 4096 limit, size_ 4000 and a 200-byte line, the file rotates first.
  if (size_ > 0 && size_ + line.size() > maxFileSize_) {
    RotateLocked();
    // RotateLocked already reopens; only if that failed is one more open tried, then the retry
    // delay set.
    if (fd_ < 0 && !OpenLocked()) {
      NoteOpenFailedLocked();
      return;
    }
  }
  // size_ grows only when the whole line was written.
  if (WriteAll(fd_, line)) {
    size_ += line.size();
  }
}

void RLogger::NoteOpenFailedLocked() {
  retryAfterMs_ = clock_.MonotonicMs() + kOpenRetryDelayMs;
}

bool RLogger::OpenLocked() {
  if (!MakeFolders(path_)) return false;
  // O_NONBLOCK only for the open itself: a FIFO planted under the log file's
  // name must not block the caller; anything but a regular file is refused.
  const int fd = open(path_.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  fd_ = fd;
  // size_ starts at the existing length, so bytes from an earlier run count toward rotation.
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

void RLogger::CloseLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool RLogger::RotateLocked() {
  CloseLocked();
  auto numbered = [this](unsigned n) { return path_ + "." + std::to_string(n); };
  bool ok = true;
  // With one file no numbered copies are kept; the live file is deleted.
  if (maxFiles_ <= 1) {
    ok = unlink(path_.c_str()) == 0 || errno == ENOENT;
  } else {
    // With maxFiles_ 3: "<path>.2" is deleted, ".1" moves to ".2", and the live file becomes ".1".
    unlink(numbered(maxFiles_ - 1u).c_str());
    for (unsigned n = maxFiles_ - 1u; n > 1; --n) {
      rename(numbered(n - 1).c_str(), numbered(n).c_str());
    }
    ok = rename(path_.c_str(), numbered(1).c_str()) == 0;
  }
  // The file is reopened even when a rename failed; the result is false if either step failed.
  return OpenLocked() && ok;
}

void RLogger::SetLevelOverridden(bool overridden) {
  overridden_.store(overridden, std::memory_order_relaxed);
}

bool RLogger::IsLevelOverridden() { return overridden_.load(std::memory_order_relaxed); }

bool RLogger::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // false when no file is open yet.
  return fd_ >= 0 && fsync(fd_) == 0;
}

void RLogger::SetLevel(uint8_t level) { level_.store(level, std::memory_order_relaxed); }

uint32_t RLogger::GetLevel() { return level_.load(std::memory_order_relaxed); }

bool RLogger::Rotate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RotateLocked();
}

void RLogger::SetMaxFileSize(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxFileSize_ = bytes < kMinFileSize ? kMinFileSize : bytes;
}

void RLogger::SetMaxFiles(uint8_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of 0 is stored as 1.
  maxFiles_ = count < 1 ? 1 : count;
}

std::u16string RLogger::GetLogFilePath() {
  // "%S" decodes the UTF-8 path (invalid bytes become U+FFFD).
  return qv::platform::FormatU16(u"%S", path_);
}

}  // namespace rlogger
