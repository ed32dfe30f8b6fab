/*
 * Reports the service's state to systemd and derives the watchdog interval.
 */
#include "src/server/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace server {

void NotifyReady(std::string_view status) {
  const std::string message = "READY=1\nSTATUS=" + std::string(status);
  // The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still find it.
  sd_notify(0, message.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::microseconds WatchdogHeartbeat() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return {};
  // Half the limit leaves room for a late beat: 30 s gives 15 s.
  return std::chrono::microseconds(usec / 2);
}

}  // namespace server
