#pragma once
// Drives libQvTestGateFilter.so (gate_filter.cpp) from a test.
#include <dlfcn.h>

#include <cstdint>
#include <string>

class Gate {
 public:
  static std::string LibraryPath() { return std::string(QV_BIN_DIR) + "/libQvTestGateFilter.so"; }

  Gate() : handle_(dlopen(LibraryPath().c_str(), RTLD_NOW)) {
    if (handle_ == nullptr) return;
    close_ = reinterpret_cast<void (*)()>(dlsym(handle_, "QvGateClose"));
    open_ = reinterpret_cast<void (*)()>(dlsym(handle_, "QvGateOpen"));
    waitEntered_ = reinterpret_cast<bool (*)(int32_t)>(dlsym(handle_, "QvGateWaitEntered"));
    waitEnteredTimes_ = reinterpret_cast<bool (*)(int32_t, int32_t)>(dlsym(handle_, "QvGateWaitEnteredTimes"));
  }
  ~Gate() {
    if (handle_ == nullptr) return;
    if (open_ != nullptr) open_();  // never leave a thread waiting
    dlclose(handle_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool Loaded() const {
    return close_ != nullptr && open_ != nullptr && waitEntered_ != nullptr && waitEnteredTimes_ != nullptr;
  }
  void Close() { close_(); }
  void Open() { open_(); }
  // True once a record reached the filter since Close (bounded).
  bool WaitEntered() { return waitEntered_(60000); }
  // True once `count` records reached the filter since Close (bounded): with
  // the gate closed, `count` threads are held in it.
  bool WaitEntered(int32_t count) { return waitEnteredTimes_(count, 60000); }

 private:
  void* handle_;
  void (*close_)() = nullptr;
  void (*open_)() = nullptr;
  bool (*waitEntered_)(int32_t) = nullptr;
  bool (*waitEnteredTimes_)(int32_t, int32_t) = nullptr;
};
