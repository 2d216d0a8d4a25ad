// libMessageBroker.so: the agent's event queue. Its only export is the
// instance function; the instance lives until the library is unloaded.
#include <memory>

#include "agent/broker/message_broker.h"
#include "platform/registry.h"

extern "C" __attribute__((visibility("default"))) EventQueueInterface* GetEventQueueInstance() {
  // The broker needs no more of the machine than the registry store.
  static const std::unique_ptr<qv::platform::RegistryStore> registry =
      qv::platform::NewFileRegistryStore(qv::platform::DefaultRegistryPath());
  static MessageBroker broker(*registry);
  return &broker;
}
