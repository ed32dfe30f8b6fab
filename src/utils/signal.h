#pragma once

#include <functional>

namespace utils {

// From the call on, SIGINT and SIGTERM no longer end the process: they are
// queued for HandleSignals. Idempotent; safe to call from any thread.
void CatchTerminationSignals();

// Catches the signals (if not done yet), waits for the first SIGINT or
// SIGTERM, logs it and calls `callback` once. Later signals are ignored.
void HandleSignals(const std::function<void()>& callback);

}  // namespace utils
