#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/dbus/connection.h"
#include "src/metrics/metrics.h"

namespace metrics {

// One ListSeats entry.
struct logindSeatEntry {
  std::string SeatID;
  std::string SeatObjectPath;
};

// One ListSessions entry; SeatID is empty for a session without a seat.
struct logindSessionEntry {
  std::string SessionID;
  std::uint32_t UserID = 0;
  std::string UserName;
  std::string SeatID;
  std::string SessionObjectPath;
};

// The counting key of a session. ("class" is a keyword, hence sessionClass.)
struct logindSession {
  std::string seat;
  std::string remote;
  std::string sessionType;
  std::string sessionClass;

  auto operator<=>(const logindSession&) const = default;
};

// The key of a session with these property values; a type or class outside
// the known values becomes "other".
logindSession newLogindSession(std::string seat, bool remote,
                               std::string sessionType,
                               std::string sessionClass);

// What the collector needs of logind.
class logindInterface {
 public:
  virtual ~logindInterface() = default;
  // The session's key, or nothing when a property cannot be read or has
  // another type.
  virtual std::optional<logindSession> getSession(
      const logindSessionEntry& entry) = 0;
  // The seat ids in reply order, followed by one empty id for the sessions
  // without a seat.
  virtual errors::Result<std::vector<std::string>> listSeats() = 0;
  virtual errors::Result<std::vector<logindSessionEntry>> listSessions() = 0;
};

// logind over a system bus connection.
class logindDbus : public logindInterface {
 public:
  explicit logindDbus(dbus::Connection connection)
      : conn(std::move(connection)) {}

  std::optional<logindSession> getSession(
      const logindSessionEntry& entry) override;
  errors::Result<std::vector<std::string>> listSeats() override;
  errors::Result<std::vector<logindSessionEntry>> listSessions() override;

  // An error naming the time limit when it cut reads short (their sessions
  // are missing from the counts); else success.
  errors::Status complete() const { return conn.Complete(); }

 private:
  dbus::Connection conn;
};

// How many sessions logind has, by seat, remoteness, type and class.
class logindCollector : public collectorBase {
 public:
  // `systemBus` empty: the system bus address of the environment, read at
  // every connection. `timeLimit`: how long one scrape's connection may
  // take for all its calls.
  explicit logindCollector(
      std::string systemBus,
      dbus::Clock::duration timeLimit = dbus::kDefaultTimeLimit);

  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;
  bool WaitsOnPeer() const override { return true; }

  // A connection bounded by the time limit and by `deadline`, the scrape's.
  errors::Result<logindDbus> newDbus(
      prom::MetricSink::Deadline deadline = std::nullopt) const;
  errors::Status collectMetrics(prom::MetricSink& sink,
                                logindInterface& logind);

 private:
  const std::string systemBus_;
  const dbus::Clock::duration timeLimit_;
  const typedDesc sessionsDesc;
};

std::shared_ptr<logindCollector> NewLogindCollector(
    std::string systemBus = "",
    dbus::Clock::duration timeLimit = dbus::kDefaultTimeLimit);

}  // namespace metrics
