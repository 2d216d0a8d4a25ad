#pragma once
// Re-entrant lock and its scoped guard.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace Quarvelon::Xpf {

// A re-entrant lock: the thread that holds it may enter it again, and leaves
// it as often as it entered. Meant to be taken through CriticalSectionLocker.
class CriticalSection {
 public:
  CriticalSection() = default;
  virtual ~CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex.lock(); }
  // REQUIRES: the calling thread holds the section.
  void Leave() { mutex.unlock(); }
  bool TryEnter() { return mutex.try_lock(); }

 private:
  std::recursive_mutex mutex;
};

// Scoped guard over a CriticalSection. Each Lock enters once more; the
// destructor leaves once per entry. One locker belongs to one thread.
class CriticalSectionLocker {
 public:
  // A null section makes a locker that does nothing.
  explicit CriticalSectionLocker(CriticalSection* section, bool lockNow = true);
  explicit CriticalSectionLocker(CriticalSection& section, bool lockNow = true)
      : CriticalSectionLocker(&section, lockNow) {}
  virtual ~CriticalSectionLocker();
  CriticalSectionLocker(const CriticalSectionLocker&) = delete;
  CriticalSectionLocker& operator=(const CriticalSectionLocker&) = delete;

  // Enters the section once more.
  void Lock();
  // Leaves the section once, if this locker entered it; false otherwise.
  bool Unlock();
  // How often this locker has entered the section and not yet left it.
  std::int32_t LockCount() const { return lockCount.load(); }

 private:
  CriticalSection* section;
  std::atomic<std::int32_t> lockCount{0};
};

}  // namespace Quarvelon::Xpf
