#pragma once

#include <functional>

namespace utils {

// From the call on, SIGINT and SIGTERM no longer end the process: waits for
// the first of them, logs it and calls `callback` once. Later signals are
// ignored.
void HandleSignals(const std::function<void()>& callback);

}  // namespace utils
