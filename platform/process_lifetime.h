#pragma once
// Objects built once and kept for the whole process: never destroyed, since
// working threads may still use them while the process exits. A test that
// unloads the shared library holding the only pointer to them would see them
// reported as leaks under LeakSanitizer; building them through
// BuildForProcessLifetime tells it they are kept on purpose (what they
// allocate later stays reachable from them). Without the sanitizer it only
// calls `make`.

#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QV_LEAK_CHECKER 1
#endif
#endif

#if defined(QV_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace qv::platform {

template <class Make>
auto BuildForProcessLifetime(Make&& make) {
#if defined(QV_LEAK_CHECKER)
  __lsan::ScopedDisabler keptOnPurpose;
#endif
  return make();
}

}  // namespace qv::platform
