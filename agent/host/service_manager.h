#pragma once
// Notifications to the service manager (systemd's sd_notify protocol). Every
// call does nothing when qvagent was not started by a service manager that
// asked for them (no NOTIFY_SOCKET), so a run by hand is unchanged.
#include <chrono>
#include <optional>
#include <string>

namespace qvagent {

// "READY=1": every module has started.
void NotifyReady();
// "STOPPING=1": a stop was asked for and the modules are finishing.
void NotifyStopping();
// "WATCHDOG=1": one proof of life.
void NotifyWatchdog();
// "STATUS=<text>": one line for `systemctl status`.
void NotifyStatus(const std::string& text);

// The watchdog interval the service manager expects proofs of life within
// (WatchdogSec= of the unit), or nullopt when it watches this process not.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace qvagent
