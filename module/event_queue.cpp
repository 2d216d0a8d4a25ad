#include "module/event_queue.h"

#include <cstdio>
#include <new>

#include "interfaces/agent_keys.h"
#include "platform/dynlib.h"

namespace {

namespace platform = qv::platform;

}  // namespace

EventQueueBinding::EventQueueBinding(const qv::platform::Env& env) {
  // The search of platform/dynlib.h: the folder of the agent's "Path" value
  // (a terminated string value of at most 259 units), beside the executable,
  // then the default search; an instance already in the process wins.
  library_ = platform::LoadLibraryByName(
      kLibraryName, platform::LibraryFolderFromRegistry(env.registry(), qv::kAgentKey,
                                                       qv::kLibraryFolderValue));
  if (library_ == nullptr) {
    // The messages keep the library's name on the agent's other platform:
    // the agent's operators know it by that name.
    const bool denied = platform::LastLibraryError().find("Permission denied") != std::string::npos;
    std::fputs(denied ? "MessageBroker.dll not loaded, access denied.\n" : "MessageBroker.dll not loaded.\n", stdout);
    std::fflush(stdout);
    return;
  }
  if (auto instance = reinterpret_cast<GetEventQueueInstanceFn>(platform::GetSymbol(library_, kInstanceFunction))) {
    queue_ = instance();
  }
}

EventQueueBinding::EventQueueBinding(EventQueueInterface* queue) : queue_(queue) {}

EventQueueBinding::~EventQueueBinding() { Unload(); }

void EventQueueBinding::Unload() {
  queue_ = nullptr;
  if (library_ != nullptr) {
    platform::FreeLibrary(library_);
    library_ = nullptr;
  }
}

bool EventQueueBinding::Post(const EventData& record) const {
  if (queue_ == nullptr) return false;
  try {
    const EventData copy(record);  // a private payload of count + 1 bytes, zero-terminated
    return queue_->PostEvent(&copy);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
