#pragma once

// Building and sending method calls; shared by Connection and Pipeline.

#include <systemd/sd-bus.h>

#include <cstdint>

#include "lib/dbus/message.h"
#include "lib/errors/error.h"

namespace dbus {

// The error of a failed call: the error reply's text (its first argument
// when that is a string, else the error name), or the local failure `r`.
errors::Error CallError(const sd_bus_error* error, int r);

// A method call without arguments.
errors::Result<Message> NewCall(sd_bus* bus, const char* destination,
                                const char* path, const char* interface,
                                const char* member);

// An org.freedesktop.DBus.Properties.Get call for one property.
errors::Result<Message> NewGetCall(sd_bus* bus, const char* destination,
                                   const char* path, const char* interface,
                                   const char* property);

// Sends `call` and waits up to `usec` for its reply; an error reply or a
// local failure becomes the error.
errors::Result<Message> CallAndWait(sd_bus* bus, const Message& call,
                                    std::uint64_t usec);

}  // namespace dbus
