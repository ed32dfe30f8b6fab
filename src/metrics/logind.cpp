/*
 * Counts login sessions over D-Bus and sends one gauge for each combination of seat, remoteness,
 * type and class, zeros included. Each Update opens its own connection, lists the seats, lists the
 * sessions, then reads three properties of each session to build its counting key. collectMetrics
 * works against logindInterface, so it does not depend on the bus; logindDbus is the
 * implementation that talks to it. The connection's time limit covers the calls together, so
 * Update asks at the end whether it cut any reads short.
 */
#include "src/metrics/logind.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace metrics {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

constexpr std::array<std::string_view, 2> sessionRemoteValues = {"true",
                                                                 "false"};
// "other" has to stay in this table and in the class table: knownOrOther puts unknown values under
// it, and collectMetrics sends only values listed here. Without it those sessions would be counted
// but not sent.
constexpr std::array<std::string_view, 7> sessionTypeValues = {
    "other", "unspecified", "tty", "x11", "wayland", "mir", "web"};
constexpr std::array<std::string_view, 5> sessionClassValues = {
    "other", "user", "greeter", "lock-screen", "background"};

// `value` when the table holds it, else "other".
template <std::size_t N>
std::string knownOrOther(std::string value,
                         const std::array<std::string_view, N>& known) {
  if (std::find(known.begin(), known.end(), value) == known.end()) {
    return "other";
  }
  return value;
}

}  // namespace

std::optional<logindSession> logindDbus::getSession(
    const logindSessionEntry& entry) {
  // Each read is a separate call on the session's own object path, so a session can end between
  // being listed and being read. The first property that fails gives up the whole key, which saves
  // the remaining calls.
  const auto read = [&](const char* property) {
    return conn.GetProperty(kLogindService, entry.SessionObjectPath.c_str(),
                            kSessionInterface, property);
  };
  const auto remote = dbus::As<bool>(read("Remote"));
  if (!remote) return std::nullopt;
  auto type = dbus::As<std::string>(read("Type"));
  if (!type) return std::nullopt;
  auto sessionClass = dbus::As<std::string>(read("Class"));
  if (!sessionClass) return std::nullopt;
  return newLogindSession(entry.SeatID, *remote, std::move(*type),
                          std::move(*sessionClass));
}

logindSession newLogindSession(std::string seat, bool remote,
                               std::string sessionType,
                               std::string sessionClass) {
  return logindSession{
      std::move(seat),
      remote ? "true" : "false",
      knownOrOther(std::move(sessionType), sessionTypeValues),
      knownOrOther(std::move(sessionClass), sessionClassValues),
  };
}

errors::Result<std::vector<std::string>> logindDbus::listSeats() {
  QM_ASSIGN_OR_RETURN(
      dbus::Message reply,
      conn.Call(kLogindService, kLogindPath, kManagerInterface, "ListSeats"));
  std::vector<std::string> seats;
  // The reply is walked as nested containers: enter the array, enter one struct per element until
  // Enter reports no more, and match each Enter that succeeded with an Exit. The reads must follow
  // the order of the signature.
  QM_RETURN_IF_ERROR(reply.Enter('a', "(so)"));
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool more, reply.Enter('r', "so"));
    if (!more) break;
    logindSeatEntry seat;
    QM_RETURN_IF_ERROR(reply.ReadString(seat.SeatID));
    // The path is not returned, but it is the struct's second field and is read to get past it
    // before Exit.
    QM_RETURN_IF_ERROR(reply.ReadString(seat.SeatObjectPath, 'o'));
    QM_RETURN_IF_ERROR(reply.Exit());
    seats.push_back(std::move(seat.SeatID));
  }
  QM_RETURN_IF_ERROR(reply.Exit());
  seats.emplace_back();  // the sessions without a seat
  return seats;
}

errors::Result<std::vector<logindSessionEntry>> logindDbus::listSessions() {
  QM_ASSIGN_OR_RETURN(dbus::Message reply,
                      conn.Call(kLogindService, kLogindPath, kManagerInterface,
                                "ListSessions"));
  std::vector<logindSessionEntry> sessions;
  QM_RETURN_IF_ERROR(reply.Enter('a', "(susso)"));
  for (;;) {
    QM_ASSIGN_OR_RETURN(const bool more, reply.Enter('r', "susso"));
    if (!more) break;
    // Filled in place. If a later read fails, the early return discards the whole list, so callers
    // do not see a half-read entry.
    logindSessionEntry& s = sessions.emplace_back();
    QM_RETURN_IF_ERROR(reply.ReadString(s.SessionID));
    QM_RETURN_IF_ERROR(reply.ReadUint32(s.UserID));
    QM_RETURN_IF_ERROR(reply.ReadString(s.UserName));
    QM_RETURN_IF_ERROR(reply.ReadString(s.SeatID));
    QM_RETURN_IF_ERROR(reply.ReadString(s.SessionObjectPath, 'o'));
    QM_RETURN_IF_ERROR(reply.Exit());
  }
  QM_RETURN_IF_ERROR(reply.Exit());
  return sessions;
}

logindCollector::logindCollector(std::string systemBus,
                                 dbus::Clock::duration timeLimit)
    : collectorBase("logind", "Error updating logind metrics"),
      systemBus_(std::move(systemBus)),
      timeLimit_(timeLimit),
      sessionsDesc{prom::NewDesc("node_logind_sessions",
                                 "Number of sessions registered in logind.",
                                 {"seat", "remote", "type", "class"}),
                   prom::ValueType::kGauge} {}

errors::Result<logindDbus> logindCollector::newDbus(
    prom::MetricSink::Deadline deadline) const {
  QM_ASSIGN_OR_RETURN(
      dbus::Connection conn,
      dbus::Connection::Open(
          systemBus_.empty() ? dbus::SystemBusAddress() : systemBus_, true,
          timeLimit_, deadline));
  return logindDbus(std::move(conn));
}

errors::Status logindCollector::Update(prom::MetricSink& sink) {
  // The connection belongs to this call alone, so overlapping scrapes do not share one.
  auto logind = newDbus(sink.deadline());
  if (!logind) {
    return std::unexpected(
        errors::Errorf("unable to connect to dbus: {}", logind.error()));
  }
  QM_RETURN_IF_ERROR(collectMetrics(sink, *logind));
  // The counts are sent; sessions the time limit left unread fail the
  // scrape rather than vanish from it.
  return logind->complete();
}

errors::Status logindCollector::collectMetrics(prom::MetricSink& sink,
                                               logindInterface& logind) {
  const auto seats = logind.listSeats();
  if (!seats) {
    return std::unexpected(
        errors::Errorf("unable to get seats: {}", seats.error()));
  }
  const auto sessions = logind.listSessions();
  if (!sessions) {
    return std::unexpected(
        errors::Errorf("unable to get sessions: {}", sessions.error()));
  }
  std::map<logindSession, int> counts;
  for (const logindSessionEntry& entry : *sessions) {
    // A session whose key cannot be read is left out and the rest still count. A new key starts at
    // 0, so two local wayland sessions of class user on seat0 end as 2 under seat0, false,
    // wayland, user.
    if (auto key = logind.getSession(entry)) ++counts[std::move(*key)];
  }
  // One key is reused for the lookups: each loop overwrites its own field, so all four are set by
  // the time the innermost body runs.
  logindSession key;
  for (const std::string_view remote : sessionRemoteValues) {
    key.remote = remote;
    for (const std::string_view type : sessionTypeValues) {
      key.sessionType = type;
      for (const std::string_view sessionClass : sessionClassValues) {
        key.sessionClass = sessionClass;
        for (const std::string& seat : *seats) {
          key.seat = seat;
          // A combination without sessions is sent as 0, so its series does not disappear when the
          // last session ends. That makes 2 x 7 x 5 = 70 samples per seat id, or 140 for a host
          // with one seat, since the empty id counts too.
          const auto it = counts.find(key);
          // The label values must stand in the order in which the constructor names them: seat,
          // remote, type, class.
          send(sink, sessionsDesc.mustNewConstMetric(
                         it == counts.end() ? 0 : it->second,
                         {seat, remote, type, sessionClass}));
        }
      }
    }
  }
  return errors::Ok();
}

std::shared_ptr<logindCollector> NewLogindCollector(
    std::string systemBus, dbus::Clock::duration timeLimit) {
  return std::make_shared<logindCollector>(std::move(systemBus), timeLimit);
}

void logindCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(), {sessionsDesc});
}

}  // namespace metrics
