#pragma once

#include <cstdint>
#include <string>

#include "lib/dbus/value.h"
#include "lib/errors/error.h"

struct sd_bus_message;

namespace dbus {

// A received message, read front to back. Owns its reference.
//
// Thread safety: none; a message belongs to the thread reading it.
class Message {
 public:
  Message() = default;
  // Takes over the caller's reference.
  explicit Message(sd_bus_message* adopted) : m_(adopted) {}
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Enters a container (type 'a', 'r', 'v' or 'e' with its contents'
  // signature). False at the end of an enclosing array.
  errors::Result<bool> Enter(char type, const char* contents);
  errors::Status Exit();

  // Reads a string-like value ('s', 'o' or 'g').
  errors::Status ReadString(std::string& out, char type = 's');
  errors::Status ReadUint32(std::uint32_t& out);
  // Reads a variant holding a basic value. With the type the value is
  // expected to have ('b', 'u', 't' or 's'), a value of that type is read
  // without first asking the message for it; any other type is still read
  // (and reported) as it is.
  errors::Result<Value> ReadVariant(char expected = 0);

  sd_bus_message* raw() const { return m_; }

 private:
  sd_bus_message* m_ = nullptr;
};

}  // namespace dbus
