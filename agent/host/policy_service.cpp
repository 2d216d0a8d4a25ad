/*
 * Serves the policy file's bytes to modules over the event queue and tells them when to ask again.
 * Prepare records the file's stamp and loads it; Handle answers each request from the copy held in
 * memory; OnIdle, run each poll period or after RequestReread wakes the thread, compares a fresh
 * stamp with the stored one and on a difference reloads the file and posts the update event.
 */
#include "agent/host/policy_service.h"

#include <sys/stat.h>

#include <cstring>

#include "interfaces/event_data.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/utf.h"
#include "xpf/machine_env.h"

namespace qvagent {

// Every field must match, so a file replaced by one of equal size and time still differs by its
// inode.
bool PolicyService::Stamp::operator==(const Stamp& other) const {
  return present == other.present && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && size == other.size && inode == other.inode;
}

PolicyService::PolicyService(std::string policyFile, uint32_t pollMs, const qv::platform::Env& env)
    : QueueService({kRequestEvent}, pollMs, env.clock()), fs_(env.fileSystem()), policyFile_(std::move(policyFile)) {}

PolicyService::Stamp PolicyService::StampOfFile() const {
  Stamp stamp;
  struct stat st;
  if (stat(policyFile_.c_str(), &st) == 0) {
    stamp.present = true;
    stamp.mtime = st.st_mtim;
    stamp.size = st.st_size;
    stamp.inode = st.st_ino;
  }
  return stamp;
}

bool PolicyService::Reload() {
  std::string bytes;
  const int rc = qv::platform::ReadWholeFile(fs_, policyFile_, &bytes, kMaxPolicyBytes);
  // rc is passed to strerror as an errno value; document_ is left as it was, so the last document
  // read stays served.
  if (rc != 0) {
    Complain("cannot read the policy file " + policyFile_ + ": " + std::strerror(rc));
    return false;
  }
  document_ = std::move(bytes);
  return true;
}

bool PolicyService::Prepare() {
  stamp_ = StampOfFile();
  return Reload();
}

void PolicyService::Handle(const EventData& event) {
  std::u16string category;
  std::u16string name;
  EventData::SplitFullName(event.dataText, category, name);
  // Without a '.' there is no category and name to reply to.
  if (event.dataText.find(u'.') == std::u16string::npos) {
    Complain("policy request without a reply event name ignored");
    return;
  }
  EventData answer(category, name, u"");
  std::string payload = document_;
  // The zero byte is part of the payload: a 10-byte document goes out as 11 bytes.
  payload += '\0';
  answer.SetPayload(payload);
  if (Post(answer)) {
    Say("sent the policy as " + qv::platform::Utf16ToUtf8(event.dataText));
  } else {
    Complain("the queue refused the policy answer");
  }
}

void PolicyService::RequestReread() {
  rereadAsked_ = true;
  Wake();
}

void PolicyService::OnIdle() {
  // Cleared before the stat, so a SIGHUP arriving during this pass sets the flag again and brings
  // one more pass.
  const bool asked = rereadAsked_.exchange(false);
  const Stamp now = StampOfFile();
  if (!asked && now == stamp_) return;
  // Stored even when the file is missing or fails to load, so the same state is not retried each
  // poll; only a new stamp or a request tries again.
  stamp_ = now;
  if (!now.present) {
    if (asked) Complain("cannot re-read the policy file " + policyFile_ + ": it is missing");
    return;
  }
  if (!Reload()) return;
  EventData update(kUpdateCategory, kUpdateName, u"");
  if (Post(update)) {
    Say(asked ? "re-read the policy file on request, sent EPS.Service.UpdatePolicy"
              : "policy file changed, sent EPS.Service.UpdatePolicy");
  }
}

}  // namespace qvagent
