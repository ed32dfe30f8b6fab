/*
 * Checks how logind sessions are turned into node_logind_sessions samples, with a table in memory
 * standing in for the bus. A test fills in seats, entries and keys, and Collect runs the collector
 * over them and gives back either label strings with values or the error. One test calls the key
 * builder directly, and the last goes through Update with a socket path that does not exist.
 */
#include "src/metrics/logind.h"

#include <gtest/gtest.h>

#include <map>

namespace metrics {
namespace {

// logind as a table: seats, session entries and each session's key (a
// session missing from `keys` cannot be read).
class fixedLogind : public logindInterface {
 public:
  std::optional<logindSession> getSession(
      const logindSessionEntry& entry) override {
    // Only SessionID takes part in the lookup; the entry's seat has no influence on the key
    // returned.
    const auto it = keys.find(entry.SessionID);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  errors::Result<std::vector<std::string>> listSeats() override {
    if (seatsError) return std::unexpected(*seatsError);
    // The empty seat for sessions without one goes last, on a copy, so calling this again does not
    // add a second one to `seats`.
    auto all = seats;
    all.emplace_back();
    return all;
  }
  errors::Result<std::vector<logindSessionEntry>> listSessions() override {
    if (sessionsError) return std::unexpected(*sessionsError);
    return sessions;
  }

  std::vector<std::string> seats;
  std::vector<logindSessionEntry> sessions;
  std::map<std::string, logindSession> keys;
  std::optional<errors::Error> seatsError;
  std::optional<errors::Error> sessionsError;
};

struct Sample {
  std::string labels;  // seat,remote,type,class
  double value;
};

errors::Result<std::vector<Sample>> Collect(logindInterface& logind) {
  prom::MetricSink sink;
  // The address is not used here: collectMetrics is handed the table in place of a connection.
  auto collector = NewLogindCollector("unix:path=/nowhere");
  const errors::Status status = collector->collectMetrics(sink, logind);
  sink.Close();
  std::vector<prom::ConstSample> batch;
  while (sink.Receive(batch)) {
  }
  if (!status) {
    // A collection that fails must not have sent part of its samples first.
    EXPECT_TRUE(batch.empty());
    return std::unexpected(status.error());
  }
  std::vector<Sample> out;
  for (const auto& s : batch) {
    EXPECT_EQ(s.desc->name(), "node_logind_sessions");
    std::string labels;
    for (std::size_t i = 0; i < s.label_values.size(); ++i) {
      // The comma goes before each label but the first, so an empty seat gives a string that
      // starts with a comma, as in ",true,tty,user".
      labels += (i ? "," : "") + std::string(s.label_values[i]);
    }
    out.push_back({labels, s.value});
  }
  return out;
}

logindSessionEntry Entry(std::string id, std::string seat) {
  return {std::move(id), 0, "root", std::move(seat),
          "/org/freedesktop/login1/session/_31"};
}

TEST(LogindTest, EveryCombinationInOrderWithCounts) {
  fixedLogind logind;
  logind.seats = {"seat0"};
  logind.sessions = {Entry("1", "seat0"), Entry("2", ""), Entry("3", ""),
                     Entry("4", "seat9"), Entry("5", "")};
  logind.keys = {
      {"1", {"seat0", "false", "wayland", "user"}},
      {"2", {"", "true", "tty", "user"}},
      {"3", {"", "true", "tty", "user"}},
      {"4", {"seat9", "false", "tty", "user"}},  // counted, in no sample
      // "5" cannot be read: not counted
  };
  const auto got = Collect(logind);
  ASSERT_TRUE(got);
  // 2 remote values x 7 types x 5 classes x 2 seats (seat0 and the empty one) make 140. So the
  // class changes after 2 samples, the type after 10 and remote after 70, which gives the indexes
  // below.
  ASSERT_EQ(got->size(), 140u);
  // remote, then type, then class, then seat (the empty seat last)
  EXPECT_EQ((*got)[0].labels, "seat0,true,other,other");
  EXPECT_EQ((*got)[1].labels, ",true,other,other");
  EXPECT_EQ((*got)[2].labels, "seat0,true,other,user");
  EXPECT_EQ((*got)[10].labels, "seat0,true,unspecified,other");
  EXPECT_EQ((*got)[70].labels, "seat0,false,other,other");
  EXPECT_EQ(got->back().labels, ",false,web,background");
  // Comparing the whole map of nonzero samples also proves that sessions 4 and 5 added to nothing.
  // Sessions 2 and 3 have equal keys and share one sample with the value 2.
  std::map<std::string, double> nonzero;
  for (const auto& s : *got) {
    if (s.value != 0) nonzero[s.labels] = s.value;
  }
  EXPECT_EQ(nonzero, (std::map<std::string, double>{
                         {"seat0,false,wayland,user", 1},
                         {",true,tty,user", 2},
                     }));
}

TEST(LogindTest, UnknownTypesAndClassesCountAsOther) {
  // The match is case-sensitive: "TTY" becomes "other" although "tty" is a known type.
  const logindSession key = newLogindSession("seat0", true, "TTY", "manager");
  EXPECT_EQ(key, (logindSession{"seat0", "true", "other", "other"}));
  EXPECT_EQ(newLogindSession("", false, "web", "lock-screen"),
            (logindSession{"", "false", "web", "lock-screen"}));
}

TEST(LogindTest, NoSeatsNoSessionsGivesSeventyZeros) {
  fixedLogind logind;
  const auto got = Collect(logind);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 70u);
  for (const auto& s : *got) {
    // A leading comma means the seat is empty, the one seat left when none is listed.
    EXPECT_EQ(s.labels.substr(0, 1), ",");
    EXPECT_EQ(s.value, 0);
  }
}

TEST(LogindTest, ListingFailuresAreWrapped) {
  fixedLogind logind;
  logind.sessionsError = errors::Error("Access denied");
  EXPECT_EQ(Collect(logind).error().message(),
            "unable to get sessions: Access denied");
  // sessionsError is still set, so getting the seats message shows that seats are listed before
  // sessions.
  logind.seatsError = errors::Error("Unknown method");
  EXPECT_EQ(Collect(logind).error().message(),
            "unable to get seats: Unknown method");
}

TEST(LogindTest, NoBusFailsTheScrapeWithTheErrorMetric) {
  auto collector = NewLogindCollector("unix:path=/nonexistent/bus");
  prom::MetricSink sink;
  const auto status = collector->Update(sink);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "unable to connect to dbus: unix:path=/nonexistent/bus: no such "
            "file or directory");
}

}  // namespace
}  // namespace metrics
