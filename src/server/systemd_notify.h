#pragma once

#include <chrono>
#include <string_view>

// What the service tells systemd about its life, for a unit of Type=notify:
// ready once it listens, stopping when the stop sequence begins, and alive
// while its I/O loop turns. Outside such a unit (no NOTIFY_SOCKET in the
// environment) every call does nothing.
namespace server {

// READY=1, with `status` as the unit's status text.
void NotifyReady(std::string_view status);
// STOPPING=1.
void NotifyStopping();
// WATCHDOG=1.
void NotifyWatchdog();

// How often to send WATCHDOG=1: half the unit's WatchdogSec=, or zero when
// it sets none.
std::chrono::microseconds WatchdogHeartbeat();

}  // namespace server
