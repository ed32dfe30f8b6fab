/*
 * Builds sd-bus method calls and runs them one at a time, turning negative errno returns into
 * errors. A message made by NewCall, or by NewGetCall on top of it, goes to CallAndWait, which
 * returns the reply or passes the failure through CallError.
 */
#include "lib/dbus/call.h"

#include <systemd/sd-bus.h>

#include <utility>

namespace dbus {

errors::Result<Message> NewCall(sd_bus* bus, const char* destination,
                                const char* path, const char* interface,
                                const char* member) {
  sd_bus_message* m = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &m, destination, path,
                                               interface, member);
  if (r < 0) return std::unexpected(errors::Errno(-r));
  // The Message takes over the reference obtained above and releases it when destroyed.
  return Message(m);
}

errors::Result<Message> NewGetCall(sd_bus* bus, const char* destination,
                                   const char* path, const char* interface,
                                   const char* property) {
  QM_ASSIGN_OR_RETURN(Message m,
                      NewCall(bus, destination, path,
                              "org.freedesktop.DBus.Properties", "Get"));
  const int r = sd_bus_message_append(m.raw(), "ss", interface, property);
  if (r < 0) return std::unexpected(errors::Errno(-r));
  return m;
}

errors::Result<Message> CallAndWait(sd_bus* bus, const Message& call,
                                    std::uint64_t usec) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, call.raw(), usec, &error, &reply);
  if (r < 0) {
    // Converted before the free below, which releases the strings that CallError reads.
    errors::Error e = CallError(&error, r);
    sd_bus_error_free(&error);
    return std::unexpected(std::move(e));
  }
  return Message(reply);
}

errors::Error CallError(const sd_bus_error* error, int r) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    // The number lets callers tell a time-out from the peer's refusal.
    const int errnum = sd_bus_error_get_errno(error);
    // An error reply without text is described by its name instead.
    return errors::Error(
        error->message != nullptr ? error->message : error->name, errnum,
        error->name != nullptr ? error->name : "");
  }
  // Either sign is accepted: -5 and 5 both give errno 5.
  return errors::Errno(r < 0 ? -r : r);
}

}  // namespace dbus
