/*
 * Guards a CriticalSection and counts its own entries atomically, so Unlock leaves only as often
 * as this locker entered, and the destructor releases every entry still held.
 */
#include "xpf/critical_section.h"

namespace Quarvelon::Xpf {

CriticalSectionLocker::CriticalSectionLocker(CriticalSection* section, bool lockNow)
    : section(section) {
  if (lockNow) Lock();
}

CriticalSectionLocker::~CriticalSectionLocker() {
  while (Unlock()) {
  }
}

void CriticalSectionLocker::Lock() {
  if (section == nullptr) return;
  section->Enter();
  lockCount.fetch_add(1);
}

bool CriticalSectionLocker::Unlock() {
  if (section == nullptr) return false;
  std::int32_t count = lockCount.load();
  while (count > 0) {
    if (lockCount.compare_exchange_weak(count, count - 1)) {
      section->Leave();
      return true;
    }
  }
  return false;
}

}  // namespace Quarvelon::Xpf
