/*
 * Opens private sd-bus connections and makes blocking calls on them against one shared deadline.
 * Open fixes that deadline and drives the connection until it is ready; Call and GetProperty then
 * ask RemainingMicros what is left, so time spent on one call is gone for the next. Both record
 * their outcome through Noted, and Complete judges by those counts, so it is meaningful only after
 * the last call.
 */
#include "lib/dbus/connection.h"

#include <errno.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/dbus/call.h"

namespace dbus {

std::string SystemBusAddress() {
  const char* env = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  return env != nullptr && env[0] != '\0' ? env : kDefaultSystemBusAddress;
}

namespace {

// The socket path of a plain "unix:path=..." address; empty for any other
// (several addresses, more keys, escaped characters), which sd-bus reads.
std::string_view SocketPath(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  // "unix:path=/run/bus" gives "/run/bus", while "unix:path=/a;unix:path=/b" gives an empty view
  // because of the semicolon.
  if (!address.starts_with(kPrefix) ||
      address.find_first_of(",;%") != std::string_view::npos) {
    return {};
  }
  return address.substr(kPrefix.size());
}

}  // namespace

void Connection::Closer::operator()(sd_bus* bus) const {
  // Nothing this client sends needs flushing: close without waiting.
  sd_bus_close_unref(bus);
}

errors::Result<Connection> Connection::Open(
    const std::string& address, bool hello, Clock::duration limit,
    std::optional<Clock::time_point> scrape_deadline) {
  // A bus whose socket is not there fails as sd-bus would fail it, without
  // a connection set up to find out: on hosts without the bus that is every
  // scrape.
  if (const std::string_view path = SocketPath(address); !path.empty()) {
    const std::string file(path);
    // Only a missing file ends the attempt here; any other failure, such as a denied directory, is
    // left for sd-bus to report.
    if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
      return std::unexpected(
          errors::Errorf("{}: {}", address, errors::Errno(ENOENT)));
    }
  }
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return std::unexpected(errors::Errno(-r));
  // From here conn owns the bus, so each early return below closes it. The time limit also starts
  // running here.
  Connection conn(raw, limit, scrape_deadline);
  const auto fail = [&](int err) {
    if (err == -ETIMEDOUT && conn.by_scrape_deadline_) {
      return std::unexpected(
          errors::Error(fmt::format("{}: scrape deadline reached", address),
                        errors::Errno(ETIMEDOUT)));
    }
    return std::unexpected(
        errors::Errorf("{}: {}", address, errors::Errno(-err)));
  };
  // The address and the client mode have to be set before the bus is started.
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return fail(r);
  if ((r = sd_bus_set_bus_client(raw, hello ? 1 : 0)) < 0) return fail(r);
  if ((r = sd_bus_start(raw)) < 0) return fail(r);
  // sd_bus_start only begins authentication (and sends Hello); finish both
  // here so that a bus that refuses us fails the connection, not a call.
  while ((r = sd_bus_is_ready(raw)) == 0) {
    r = sd_bus_process(raw, nullptr);
    if (r < 0) return fail(r);
    // Something was processed, so readiness is tested again at once; waiting is right only when
    // there was nothing to do.
    if (r > 0) continue;
    // Worked out anew on each turn, so a peer that answers in small pieces cannot stretch the
    // limit. A wait that runs out leads back here and fails.
    const auto remaining = conn.RemainingMicros();
    if (!remaining) return fail(-ETIMEDOUT);
    r = sd_bus_wait(raw, *remaining);
    if (r < 0) return fail(r);
  }
  // The loop also ends when sd_bus_is_ready itself fails, which leaves a negative r.
  if (r < 0) return fail(r);
  return conn;
}

errors::Result<std::uint64_t> Connection::RemainingMicros() const {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline_ - Clock::now());
  // The cast drops fractions, so 900 ns left counts as none. A zero must not get through, because
  // sd_bus_call takes it as a request for its default time-out.
  if (left.count() <= 0) return std::unexpected(errors::Errno(ETIMEDOUT));
  return static_cast<std::uint64_t>(left.count());
}

errors::Result<Message> Connection::Call(const char* destination,
                                         const char* path,
                                         const char* interface,
                                         const char* member) {
  // The lambda is run on the spot so that the early returns inside the macros also pass through
  // Noted. A call that finds the time already up is thus counted as timed out, though it was never
  // sent.
  return Noted([&]() -> errors::Result<Message> {
    QM_ASSIGN_OR_RETURN(const std::uint64_t usec, RemainingMicros());
    QM_ASSIGN_OR_RETURN(const Message call, NewCall(bus_.get(), destination,
                                                    path, interface, member));
    return CallAndWait(bus_.get(), call, usec);
  }());
}

errors::Result<Value> Connection::GetProperty(const char* destination,
                                              const char* path,
                                              const char* interface,
                                              const char* property) {
  return Noted([&]() -> errors::Result<Value> {
    QM_ASSIGN_OR_RETURN(const std::uint64_t usec, RemainingMicros());
    QM_ASSIGN_OR_RETURN(
        const Message call,
        NewGetCall(bus_.get(), destination, path, interface, property));
    QM_ASSIGN_OR_RETURN(Message reply, CallAndWait(bus_.get(), call, usec));
    return reply.ReadVariant();
  }());
}

errors::Status Connection::Complete() const {
  // Other failures do not show here: a call the peer refused has already given its error to the
  // caller.
  if (timed_out_ == 0) return errors::Ok();
  if (by_scrape_deadline_) {
    return std::unexpected(errors::Error(
        fmt::format("scrape deadline reached: {} of {} calls unanswered",
                    timed_out_, calls_),
        errors::Errno(ETIMEDOUT)));
  }
  // The limit is printed in seconds with its fraction, so 1500 ms reads as "1.5s".
  return std::unexpected(errors::Error(
      fmt::format("time limit of {}s reached: {} of {} calls unanswered",
                  std::chrono::duration<double>(limit_).count(), timed_out_,
                  calls_),
      errors::Errno(ETIMEDOUT)));
}

}  // namespace dbus
