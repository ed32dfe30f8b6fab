/*
 * Checks, without a bus, the escaping that turns a systemd unit name into its object path, and As,
 * which takes one wanted type out of a Value or reports why it cannot.
 */
#include <gtest/gtest.h>

#include "lib/dbus/object_path.h"
#include "lib/dbus/value.h"

namespace dbus {
namespace {

TEST(UnitObjectPathTest, EscapesEveryByteButLettersAndLaterDigits) {
  // A digit is escaped only in first place: "0abc9" becomes "_30abc9", 0x30 being '0', and the 9
  // stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"dbus.service", "dbus_2eservice"},
      {"", "_"},
      {"0abc9", "_30abc9"},
      {"sys-devices-a\\x2db.device", "sys_2ddevices_2da_5cx2db_2edevice"},
      {"getty@tty1.service", "getty_40tty1_2eservice"},
      {"\xff_", "_ff_5f"},
  };
  for (const auto& [name, escaped] : cases) {
    EXPECT_EQ(
        UnitObjectPath(name),
        std::string("/org/freedesktop/systemd1/unit/") + std::string(escaped))
        << name;
  }
}

TEST(ValueTest, TypedAccessReportsTheTypeFoundAndWanted) {
  EXPECT_EQ(*As<std::uint64_t>(Value{std::uint64_t{7}}), 7u);
  EXPECT_EQ(*As<std::string>(Value{std::string("running")}), "running");
  // Integer types are not converted, even though 7 would fit in 32 bits.
  const auto wrong = As<std::uint32_t>(Value{std::uint64_t{7}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected D-Bus type \"t\", want \"u\"");
  const auto other = As<bool>(Value{OtherType{"a(ss)"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "unexpected D-Bus type \"a(ss)\", want \"b\"");
  // A failed Result can go straight in; its error comes out unchanged.
  const errors::Result<Value> failed =
      std::unexpected(errors::Error("Unknown object"));
  EXPECT_EQ(As<bool>(failed).error().message(), "Unknown object");
}

}  // namespace
}  // namespace dbus
