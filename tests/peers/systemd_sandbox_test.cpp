// The systemd sandbox the D-Bus collectors are tested against: a real
// systemd, dbus-daemon and logind, reached from outside over the sandbox's
// bus the way a collector reaches them, and nothing of it left once stopped.

#include "tests/support/systemd_sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using test_support::RunCommand;
using test_support::SystemdSandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The first "..." of busctl's output.
std::string Quoted(const std::string& text) {
  // When there is no quote at all, begin is npos and begin + 1 wraps to 0, so both searches fail
  // and the result is empty. For `s "failed"` begin is 2 and end is 9, which cuts out the 6
  // characters between them.
  const auto begin = text.find('"');
  const auto end = text.find('"', begin + 1);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin + 1, end - begin - 1);
}

// Takes two calls, because properties belong to an object path: GetUnit turns the unit's name into
// that path, then the property is read from it. The result is busctl's raw text with the D-Bus
// type in front, such as `s "failed"`, and callers compare against that form.
std::string UnitProperty(const SystemdSandbox& sandbox, const std::string& unit,
                         const std::string& interface,
                         const std::string& property) {
  const std::string path = Quoted(sandbox.Busctl(
      {"call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
       "org.freedesktop.systemd1.Manager", "GetUnit", "s", unit}));
  return sandbox.Busctl({"get-property", "org.freedesktop.systemd1", path,
                         "org.freedesktop.systemd1." + interface, property});
}

// Each logind session as "type class remote host seat".
std::vector<std::string> Sessions(const SystemdSandbox& sandbox) {
  const std::string list = sandbox.Busctl(
      {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
       "org.freedesktop.login1.Manager", "ListSessions"});
  std::vector<std::string> sessions;
  // The reply also quotes session ids, user names and seats; the path prefix picks out one match
  // per session, and the group leaves the quotes behind.
  const std::regex path_re("\"(/org/freedesktop/login1/session/[^\"]+)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), path_re);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    auto get = [&](const std::string& property) {
      return sandbox.Busctl({"get-property", "org.freedesktop.login1", path,
                             "org.freedesktop.login1.Session", property});
    };
    // A boolean comes unquoted, so Quoted would give nothing; the text after the first space is
    // taken instead.
    const std::string remote = get("Remote");  // "b true"
    // An empty host or seat still leaves its separator, so a local session without a seat ends in
    // two spaces.
    sessions.push_back(Quoted(get("Type")) + " " + Quoted(get("Class")) + " " +
                       remote.substr(remote.find(' ') + 1) + " " +
                       Quoted(get("RemoteHost")) + " " + Quoted(get("Seat")));
  }
  return sessions;
}

std::string Mounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SystemdSandboxTest, BootsServesUnitsAndSessionsAndLeavesNothing) {
  if (!SystemdSandbox::Available()) {
    GTEST_SKIP() << "this machine cannot boot a systemd sandbox (needs root)";
  }
  // systemd's boot empties /tmp; only the sandbox's own may suffer that.
  const test_support::TempDir marker("quillmark-sandbox-marker");

  // Declared after the marker, so the marker is already in /tmp when systemd boots.
  SystemdSandbox sandbox;
  sandbox.InstallUnits("basic");
  sandbox.StartSessions();

  EXPECT_THAT(sandbox.Busctl({"get-property", "org.freedesktop.systemd1",
                              "/org/freedesktop/systemd1",
                              "org.freedesktop.systemd1.Manager", "Version"}),
              StartsWith("s \"252"));
  EXPECT_EQ(UnitProperty(sandbox, "qm-failed.service", "Unit", "ActiveState"),
            "s \"failed\"");
  // The value is an unsigned integer printed as "u N". The prefix is asserted first because stoul
  // would throw on other text; above zero means the socket has taken a connection.
  const std::string accepted =
      UnitProperty(sandbox, "qm-echo.socket", "Socket", "NAccepted");
  ASSERT_THAT(accepted, StartsWith("u "));
  EXPECT_GT(std::stoul(accepted.substr(2)), 0u);
  EXPECT_THAT(Sessions(sandbox),
              UnorderedElementsAre("tty user false  ",                // login
                                   "tty user true 192.0.2.10 ",       // -h
                                   "unspecified background false  ",  // su
                                   "tty user false  seat0"));         // seat0

  // Both are read while the sandbox runs, since they are needed after Stop to look for leftovers.
  // The cgroup must exist now, or its absence later would prove nothing.
  const pid_t pid = sandbox.pid();
  const std::string cgroup = sandbox.cgroupPath();
  ASSERT_TRUE(std::filesystem::exists(cgroup));
  sandbox.Stop();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(std::filesystem::exists(cgroup));
  EXPECT_THAT(Mounts(), Not(HasSubstr("quillmark-systemd-sandbox")));
  EXPECT_TRUE(std::filesystem::exists(marker.path()));
}

}  // namespace
