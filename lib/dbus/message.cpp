#include "lib/dbus/message.h"

#include <errno.h>
#include <systemd/sd-bus.h>

#include <utility>

namespace dbus {
namespace {

errors::Status Check(int r) {
  if (r < 0) return std::unexpected(errors::Errno(-r));
  return errors::Ok();
}

}  // namespace

Message::Message(Message&& other) noexcept
    : m_(std::exchange(other.m_, nullptr)) {}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    sd_bus_message_unref(m_);
    m_ = std::exchange(other.m_, nullptr);
  }
  return *this;
}

Message::~Message() { sd_bus_message_unref(m_); }

errors::Result<bool> Message::Enter(char type, const char* contents) {
  const int r = sd_bus_message_enter_container(m_, type, contents);
  if (r < 0) return std::unexpected(errors::Errno(-r));
  return r > 0;
}

errors::Status Message::Exit() {
  return Check(sd_bus_message_exit_container(m_));
}

errors::Status Message::ReadString(std::string& out, char type) {
  // Read for every field of every unit listed: checked in place.
  const char* s = nullptr;
  const int r = sd_bus_message_read_basic(m_, type, &s);
  if (r < 0) return std::unexpected(errors::Errno(-r));
  // Nothing read: the end of an array, where no string was due.
  if (r == 0) return std::unexpected(errors::Errno(ENXIO));
  out.assign(s);
  return errors::Ok();
}

errors::Status Message::ReadUint32(std::uint32_t& out) {
  return Check(sd_bus_message_read_basic(m_, 'u', &out));
}

errors::Result<Value> Message::ReadVariant(char expected) {
  const char guess[2] = {expected, '\0'};
  const char* contents = guess;
  // sd-bus refuses a variant of other contents with ENXIO, before reading.
  if (expected == 0 || sd_bus_message_enter_container(m_, 'v', guess) <= 0) {
    char type = 0;
    QM_RETURN_IF_ERROR(Check(sd_bus_message_peek_type(m_, &type, &contents)));
    if (type != 'v' || contents == nullptr)
      return std::unexpected(errors::Error("reply is not a variant"));
    QM_RETURN_IF_ERROR(
        Check(sd_bus_message_enter_container(m_, 'v', contents)));
  }
  Value v;
  int r = 0;
  if (contents[0] != '\0' && contents[1] == '\0') {
    switch (contents[0]) {
      case 'b': {
        int b = 0;
        r = sd_bus_message_read_basic(m_, 'b', &b);
        v = b != 0;
        break;
      }
      case 'u': {
        std::uint32_t u = 0;
        r = sd_bus_message_read_basic(m_, 'u', &u);
        v = u;
        break;
      }
      case 't': {
        std::uint64_t t = 0;
        r = sd_bus_message_read_basic(m_, 't', &t);
        v = t;
        break;
      }
      case 's': {
        const char* s = nullptr;
        r = sd_bus_message_read_basic(m_, 's', &s);
        if (r >= 0) v = std::string(s);
        break;
      }
      default:
        v = OtherType{contents};
    }
  } else {
    v = OtherType{contents};
  }
  QM_RETURN_IF_ERROR(Check(r));
  // The value is complete; leaving the variant of another type unread is
  // fine since nothing follows it.
  return v;
}

}  // namespace dbus
