// libMessageBroker.so: the agent's event queue. Its only export is the
// instance function; the instance lives until the library is unloaded.
#include "agent/broker/message_broker.h"

extern "C" __attribute__((visibility("default"))) EventQueueInterface* GetEventQueueInstance() {
  static MessageBroker broker;
  return &broker;
}
