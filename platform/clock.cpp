/*
 * Converts between Windows file time, Unix time and broken-down UTC fields by way of day counts
 * since 1970, and provides the process's real clock. RealClock reads CLOCK_REALTIME plus a
 * process-wide offset. That offset is first read from a symbol the host executable exports and may
 * later be replaced by SetClockOffset. The monotonic count, sleeps and condition waits never see
 * the offset. SleepInterrupt lets one thread cut short other threads' sleeps: it sets a flag under
 * its mutex, wakes its condition variable and then runs the registered listeners.
 */
#include "platform/clock.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qv::platform {

namespace {

// Equals 134774 days of 86400 seconds, the span between the two epochs.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kDaysFrom1601To1970 = 134774;
// The largest file time accepted or produced here; any higher value would have the sign bit set.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  // Floor division for negative day counts, so dates before the era start land in the right era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Precondition: month is 1-12. SystemTimeToFileTime tests the month before it calls this.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A host that runs at another date (qvagent --clock-offset, for tests) tells
// the libraries it loads, each of which holds its own copy of this layer,
// through a symbol its executable exports: every copy looks it up once, when
// it is loaded. Nothing in the environment can move the clock, so no child
// process and no other program inherits an offset.
int64_t OffsetFromHost() {
  const void* symbol = ::dlsym(RTLD_DEFAULT, kHostClockOffsetSymbol);
  if (symbol == nullptr) return 0;
  const int64_t seconds = *static_cast<const int64_t*>(symbol);
  // 922337203685 is the largest whole-second count whose value in 100-nanosecond units still fits
  // an int64_t. Any value beyond it is ignored, and the offset stays 0.
  if (seconds > 922337203685LL || seconds < -922337203685LL) return 0;
  return seconds * static_cast<int64_t>(kFileTimeUnitsPerSecond);
}

// Initialised while the library is loaded, before any clock reading.
std::atomic<int64_t> gClockOffset{OffsetFromHost()};

class RealClock final : public Clock {
 public:
  uint64_t NowFileTime() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t now = FileTimeFromTimespec(ts);
    const int64_t offset = gClockOffset.load(std::memory_order_relaxed);
    // A negative offset larger than the current time clamps the result to 0 instead of wrapping
    // around.
    if (offset < 0 && static_cast<uint64_t>(-offset) > now) return 0;
    return now + static_cast<uint64_t>(offset);
  }

  uint64_t MonotonicMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

  bool SleepFor(uint32_t ms, SleepInterrupt* interrupt) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The interrupt's wait checks its flag first, so an interrupt that is already set returns
    // false at once.
    if (interrupt != nullptr) return interrupt->WaitUntil(deadline);
    std::this_thread::sleep_until(deadline);
    return true;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                 const std::function<bool()>& done) override {
    // Loops because wait_for may wake spuriously, or on a notify that left done() false. done() is
    // checked before the deadline, so a condition already met answers true even after the
    // time-out.
    for (;;) {
      if (done()) return true;
      const uint64_t now = MonotonicMs();
      if (now >= deadlineMs) return false;
      cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
    }
  }
};

}  // namespace

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out) {
  if (out == nullptr || fileTime > kMaxFileTime) return false;
  // For example, file time 0 gives 1601-01-01 00:00:00.000 with dayOfWeek 1 (Monday).
  const uint64_t totalMs = fileTime / kFileTimeUnitsPerMs;
  const uint64_t totalSeconds = totalMs / 1000;
  const int64_t days1601 = static_cast<int64_t>(totalSeconds / 86400);
  const uint64_t secondOfDay = totalSeconds % 86400;
  const int64_t days1970 = days1601 - kDaysFrom1601To1970;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days1970, &year, &month, &day);
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month);
  out->day = static_cast<uint16_t>(day);
  // 1601-01-01 was a Monday.
  out->dayOfWeek = static_cast<uint16_t>((days1601 + 1) % 7);
  out->hour = static_cast<uint16_t>(secondOfDay / 3600);
  out->minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  out->second = static_cast<uint16_t>(secondOfDay % 60);
  out->milliseconds = static_cast<uint16_t>(totalMs % 1000);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& in, uint64_t* out) {
  if (out == nullptr) return false;
  // The month is range-checked before DaysInMonth is called, because DaysInMonth indexes its table
  // by month.
  if (in.year < 1601 || in.year > 30827 || in.month < 1 || in.month > 12 || in.day < 1 ||
      in.day > DaysInMonth(in.year, in.month) || in.hour > 23 || in.minute > 59 || in.second > 59 ||
      in.milliseconds > 999) {
    return false;
  }
  const int64_t days1601 = DaysFromCivil(in.year, in.month, in.day) + kDaysFrom1601To1970;
  const uint64_t seconds = static_cast<uint64_t>(days1601) * 86400u + in.hour * 3600u + in.minute * 60u + in.second;
  *out = (seconds * 1000u + in.milliseconds) * kFileTimeUnitsPerMs;
  return true;
}

uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Normalises nanoseconds into 0..999999999, borrowing a second when they are negative: (0, -1)
  // becomes second -1 with 999999999 nanoseconds.
  seconds += nanoseconds / 1000000000;
  nanoseconds %= 1000000000;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    seconds -= 1;
  }
  // Instants before 1601 give 0, and instants past the largest file time give kMaxFileTime.
  if (seconds < -kSecondsFrom1601To1970) return 0;
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970);
  if (since1601 > kMaxFileTime / kFileTimeUnitsPerSecond) return kMaxFileTime;
  // For example, seconds 0 with nanoseconds 0 gives 11644473600 * 10^7, which is
  // kFileTimeUnixEpoch.
  return since1601 * kFileTimeUnitsPerSecond + static_cast<uint64_t>(nanoseconds) / 100u;
}

uint64_t FileTimeFromTimespec(const timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

int64_t UnixSecondsFromFileTime(uint64_t fileTime) {
  // Unsigned division truncates, which is the floor for any file time. File times before 1970 give
  // negative seconds.
  return static_cast<int64_t>(fileTime / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
}

// ---------------------------------------------------------------------------

void SleepInterrupt::Interrupt() {
  // Listeners are copied under the lock and run after it is released, so a listener may call
  // AddListener, RemoveListener or Interrupt without deadlock.
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    for (const auto& entry : listeners_) listeners.push_back(entry.second);
  }
  cv_.notify_all();
  for (const auto& listener : listeners) listener();
}

void SleepInterrupt::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only clears the flag; registered listeners stay registered.
  interrupted_ = false;
}

bool SleepInterrupt::IsInterrupted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupted_;
}

bool SleepInterrupt::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_until answers the predicate at return, so true (interrupted) becomes false here. A flag
  // that is already set returns without waiting.
  return !cv_.wait_until(lock, deadline, [this] { return interrupted_; });
}

uint64_t SleepInterrupt::AddListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids start at 1 and only grow, so a removed id is never handed out again.
  const uint64_t id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void SleepInterrupt::RemoveListener(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown id removes nothing.
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// ---------------------------------------------------------------------------

SystemTime Clock::NowUtc() {
  SystemTime st;
  // The result is ignored; if the conversion fails, the fields stay 0.
  FileTimeToSystemTime(NowFileTime(), &st);
  return st;
}

Clock& SystemClock() {
  // Built once on first use; the language makes the initialisation of a local static thread-safe.
  static RealClock clock;
  return clock;
}

// Relaxed ordering is enough because readers need only the value itself, not any other memory
// written before it.
void SetClockOffset(int64_t fileTimeUnits) { gClockOffset.store(fileTimeUnits, std::memory_order_relaxed); }

int64_t ClockOffset() { return gClockOffset.load(std::memory_order_relaxed); }

}  // namespace qv::platform
