// A module whose Execute fails at once, for the host's tests. It prints the
// QV_ROOT it was given, so tests can check what the host set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int32_t Execute() {
  const char* root = std::getenv("QV_ROOT");
  std::printf("QV_ROOT=%s\n", root != nullptr ? root : "(unset)");
  std::fflush(stdout);
  return -1;
}

extern "C" __attribute__((visibility("default"))) uint32_t ReturnAPIInterfaceVersion() { return 1001; }
