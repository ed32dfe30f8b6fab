#pragma once

#include <errno.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/dbus/message.h"
#include "lib/dbus/value.h"
#include "lib/errors/error.h"

struct sd_bus;

namespace dbus {

using Clock = std::chrono::steady_clock;

// The system bus when the environment names none.
inline constexpr const char* kDefaultSystemBusAddress =
    "unix:path=/var/run/dbus/system_bus_socket";

// How long one connection may take for everything it does, from connecting
// to its last reply. A hung peer costs a scrape at most this long, and the
// calls still waiting when it runs out fail with a time-out error.
inline constexpr std::chrono::seconds kDefaultTimeLimit{10};

// DBUS_SYSTEM_BUS_ADDRESS, else the default address.
std::string SystemBusAddress();

// One private connection to a bus or a peer. Closed when destroyed.
//
// Thread safety: none; one thread uses a connection at a time. Concurrent
// work shares a connection through a Pipeline, which keeps many calls in
// flight from one thread.
class Connection {
 public:
  // Connects to `address` with EXTERNAL authentication and, when `hello`,
  // registers on the bus; waits until that has finished. Every call made
  // on the connection must finish within `limit` of this call, and by
  // `scrape_deadline` when that comes first (errors then say "scrape
  // deadline reached").
  static errors::Result<Connection> Open(
      const std::string& address, bool hello,
      Clock::duration limit = kDefaultTimeLimit,
      std::optional<Clock::time_point> scrape_deadline = std::nullopt);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Calls a method without arguments and waits for its reply.
  errors::Result<Message> Call(const char* destination, const char* path,
                               const char* interface, const char* member);

  // Reads one property with org.freedesktop.DBus.Properties.Get.
  errors::Result<Value> GetProperty(const char* destination, const char* path,
                                    const char* interface,
                                    const char* property);

  // The time left for a call in microseconds, or a time-out error when the
  // connection's time is up.
  errors::Result<std::uint64_t> RemainingMicros() const;

  // Notes the outcome of one call made on this connection; Call and
  // GetProperty note their own, a Pipeline those it makes.
  template <typename T>
  void Note(const errors::Result<T>& result) {
    ++calls_;
    if (!result && result.error().Is(ETIMEDOUT)) ++timed_out_;
  }

  // An error naming the time limit when any call was cut short by it (its
  // result is missing, so what was read is incomplete); else success. A
  // call the peer refused, or one lost with a broken connection, is not
  // counted here.
  errors::Status Complete() const;

  sd_bus* raw() const { return bus_.get(); }

 private:
  struct Closer {
    void operator()(sd_bus* bus) const;
  };
  Connection(sd_bus* bus, Clock::duration limit,
             std::optional<Clock::time_point> scrape_deadline)
      : bus_(bus), limit_(limit), deadline_(Clock::now() + limit) {
    if (scrape_deadline && *scrape_deadline < deadline_) {
      deadline_ = *scrape_deadline;
      by_scrape_deadline_ = true;
    }
  }

  template <typename T>
  errors::Result<T> Noted(errors::Result<T> result) {
    Note(result);
    return result;
  }

  std::unique_ptr<sd_bus, Closer> bus_;
  Clock::duration limit_;
  Clock::time_point deadline_;
  bool by_scrape_deadline_ = false;  // the scrape's deadline sets deadline_
  std::size_t calls_ = 0;
  std::size_t timed_out_ = 0;
};

}  // namespace dbus
