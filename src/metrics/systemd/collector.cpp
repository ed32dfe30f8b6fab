/*
 * Collects systemd's version, virtualization type and unit states over D-Bus. Update connects,
 * reads the manager's properties, lists the units, counts them by active state, filters them by
 * name and then runs the detailed collections for the remaining units as streams of one pipeline
 * on the same connection. Failing to connect or to list units ends the scrape with an error, while
 * an unreadable version or virtualization is just logged. Between scrapes the collector keeps the
 * last unit count, as a size hint, and a cache of filter verdicts guarded by a mutex.
 */
#include "src/metrics/systemd/collector.h"

#include <re2/re2.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "lib/dbus/object_path.h"
#include "src/metrics/re2_text.h"
#include "src/metrics/systemd/unit_walk.h"

namespace metrics {
namespace {

constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// Three or more digits with an optional fraction. Compiled on first use and then shared, since
// compiling costs far more than matching.
const re2::RE2& systemdVersionPattern() {
  static const re2::RE2 pattern("[0-9]{3,}(\\.[0-9]+)?");
  return pattern;
}

typedDesc gauge(std::string name, std::string help,
                std::vector<std::string> labels) {
  return {prom::NewDesc(std::move(name), std::move(help), std::move(labels)),
          prom::ValueType::kGauge};
}

typedDesc counter(std::string name, std::string help,
                  std::vector<std::string> labels) {
  return {prom::NewDesc(std::move(name), std::move(help), std::move(labels)),
          prom::ValueType::kCounter};
}

// Measured on the steady clock, so a change of the system time can't distort a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// Both default patterns are anchored themselves because filterUnits uses PartialMatch; without ^
// and $ a match inside a name would count. The first takes any non-empty name and the second drops
// five unit types, so ssh.service stays and home.mount goes.
systemdCollector::systemdCollector(std::string systemBus,
                                   std::string privateBus,
                                   dbus::Clock::duration timeLimit)
    : collectorBase("systemd", "Error updating systemd metrics"),
      systemBus_(std::move(systemBus)),
      privateBus_(std::move(privateBus)),
      timeLimit_(timeLimit),
      unitDesc(gauge("node_systemd_unit_state", "Systemd unit",
                     {"name", "state", "type"})),
      unitStartTimeDesc(gauge(
          "node_systemd_unit_start_time_seconds",
          "Start time of the unit since unix epoch in seconds.", {"name"})),
      unitTasksCurrentDesc(gauge("node_systemd_unit_tasks_current",
                                 "Current number of tasks per Systemd unit",
                                 {"name"})),
      unitTasksMaxDesc(gauge("node_systemd_unit_tasks_max",
                             "Maximum number of tasks per Systemd unit",
                             {"name"})),
      systemRunningDesc(gauge("node_systemd_system_running",
                              "Whether the system is operational (see "
                              "'systemctl is-system-running')",
                              {})),
      summaryDesc(gauge("node_systemd_units", "Summary of systemd unit states",
                        {"state"})),
      nRestartsDesc(counter("node_systemd_service_restart_total",
                            "Service unit count of Restart triggers",
                            {"name"})),
      timerLastTriggerDesc(gauge("node_systemd_timer_last_trigger_seconds",
                                 "Seconds since epoch of last trigger.",
                                 {"name"})),
      socketAcceptedConnectionsDesc(
          counter("node_systemd_socket_accepted_connections_total",
                  "Total number of accepted socket connections", {"name"})),
      socketCurrentConnectionsDesc(
          gauge("node_systemd_socket_current_connections",
                "Current number of socket connections", {"name"})),
      socketRefusedConnectionsDesc(
          counter("node_systemd_socket_refused_connections_total",
                  "Total number of refused socket connections", {"name"})),
      systemdVersionDesc(gauge("node_systemd_version",
                               "Detected systemd version", {"version"})),
      virtualizationDesc(gauge("node_systemd_virtualization_info",
                               "Detected virtualization technology",
                               {"virtualization_type"})),
      unitResourceDescs(detail::unitResourceFamilies()),
      timerNextTriggerDesc(detail::timerNextTriggerFamily()),
      systemdUnitIncludePattern(std::make_unique<re2::RE2>("^(?:.+)$")),
      systemdUnitExcludePattern(std::make_unique<re2::RE2>(
          "^(?:.+\\.(automount|device|mount|scope|slice))$")) {}

// Defined here because re2::RE2 is complete in this file, as the deletion of the patterns
// requires.
systemdCollector::~systemdCollector() = default;

// Tries the system bus, then, for a root process with time left, the private one. If both fail,
// the caller gets the error of the second attempt.
errors::Result<dbus::Connection> systemdCollector::connect(
    prom::MetricSink::Deadline deadline) const {
  auto conn = dbus::Connection::Open(
      systemBus_.empty() ? dbus::SystemBusAddress() : systemBus_, true,
      timeLimit_, deadline);
  // Past the scrape's deadline there is no time to try another bus, and its
  // error would hide why the first one failed.
  const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
  if (!conn && ::geteuid() == 0 && !late) {
    conn = dbus::Connection::Open(privateBus_, false, timeLimit_, deadline);
  }
  return conn;
}

errors::Status systemdCollector::Update(prom::MetricSink& sink) {
  // Taken before connecting, so the duration logged for getAllUnits also covers the connection and
  // the two property reads.
  const auto begin = std::chrono::steady_clock::now();
  auto conn = connect(sink.deadline());
  if (!conn) {
    return std::unexpected(
        errors::Errorf("couldn't get dbus connection: {}", conn.error()));
  }

  const auto [versionText, version] = getSystemdVersion(*conn);
  // An unknown version is NaN, which compares false both here and in the >= test further down:
  // nothing is logged, and the version-dependent collections are skipped.
  if (version < minimumSystemdVersion) {
    logger.Debug(
        "Detected systemd version is lower than minimum, some systemd state "
        "and timer metrics will not be available",
        {{"current", version}, {"minimum", minimumSystemdVersion}});
  }
  // Sent even when no number could be parsed; the value is then NaN.
  send(sink, systemdVersionDesc.mustNewConstMetric(version, {versionText}));

  const std::string virtualization = getSystemdVirtualization(*conn);
  if (!virtualization.empty()) {
    send(sink, virtualizationDesc.mustNewConstMetric(1, {virtualization}));
  }

  // The count from the last scrape sizes the new list. Relaxed order is enough because the number
  // guards no other data, and a stale one costs at most some memory or reallocation.
  auto units = getAllUnits(*conn, listedUnits.load(std::memory_order_relaxed));
  if (!units) {
    return std::unexpected(
        errors::Errorf("couldn't get units: {}", units.error()));
  }
  listedUnits.store(units->size(), std::memory_order_relaxed);
  logger.Debug("systemd getAllUnits took",
               {{"duration_seconds", secondsSince(begin)}});

  auto step = std::chrono::steady_clock::now();
  // The keys are views into the activeState strings of the units, so the counts have to be sent
  // before filterUnits takes the list over. States are few, which makes a linear search enough:
  // active, active, failed gives {active, 2} and {failed, 1}.
  std::vector<std::pair<std::string_view, double>> counts;
  for (const unit& u : *units) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) {
      return c.first == u.activeState;
    });
    if (it == counts.end()) {
      counts.emplace_back(u.activeState, 1);
    } else {
      ++it->second;
    }
  }
  // Counted before filtering, so the summary includes units that the patterns exclude. A state
  // that no unit is in gets no sample.
  collectSummaryMetrics(sink, counts);
  logger.Debug("systemd summarizeUnits took",
               {{"duration_seconds", secondsSince(step)}});

  step = std::chrono::steady_clock::now();
  // The list is moved away here and must not be read afterwards. kept is declared before the
  // pipeline and so is destroyed after it.
  const std::vector<unit> kept = filterUnits(std::move(*units));
  logger.Debug("systemd filterUnits took",
               {{"duration_seconds", secondsSince(step)}});

  // The sub-collections share the connection as streams of one pipeline;
  // each logs its own duration when its last result is in.
  dbus::Pipeline pipeline(*conn, dbus::kSystemdService);
  // The clock starts when a stream is added, not when its first reply comes. The streams run
  // together, so their logged durations overlap and don't add up to the scrape's time. The message
  // is kept as a bare pointer, which string literals satisfy.
  const auto start = [&](dbus::Stream stream, const char* message) {
    pipeline.AddStream(
        std::move(stream),
        [this, message, t = std::chrono::steady_clock::now()] {
          logger.Debug(message, {{"duration_seconds", secondsSince(t)}});
        });
  };
  start(collectUnitStatusMetrics(sink, kept),
        "systemd collectUnitStatusMetrics took");
  // The unit states above are collected whatever the version; the rest needs the minimum, which an
  // unknown version doesn't meet.
  if (version >= minimumSystemdVersion) {
    start(collectSockets(sink, kept), "systemd collectSockets took");
    start(collectSystemState(sink), "systemd collectSystemState took");
    start(collectUnitStartTimeMetrics(sink, kept),
          "systemd collectUnitStartTimeMetrics took");
    start(collectUnitTasksMetrics(sink, kept),
          "systemd collectUnitTasksMetrics took");
    start(collectTimers(sink, kept), "systemd collectTimers took");
    // The flag is read once per scrape, so both resource collections run or neither does, even if
    // it changes meanwhile.
    if (unitResources.load(std::memory_order_relaxed)) {
      start(collectUnitResources(sink, kept, versionText),
            "systemd collectUnitResources took");
      start(collectTimerNextTrigger(sink, kept, versionText),
            "systemd collectTimerNextTrigger took");
    }
  }
  pipeline.Run();
  // What arrived is sent; reads the time limit cut short fail the scrape
  // rather than vanish from it.
  return conn->Complete();
}

std::pair<std::string, double> systemdCollector::getSystemdVersion(
    dbus::Connection& conn) {
  const auto value =
      conn.GetProperty(dbus::kSystemdService, dbus::kSystemdManagerPath,
                       kManagerInterface, "Version");
  const auto text = dbus::As<std::string>(value);
  // A version that can't be read is no reason to fail the scrape: the caller gets NaN and goes on
  // with the basic metrics.
  if (!text) {
    logger.Debug("unable to get systemd version property",
                 {{"err", text.error()}});
    return {"", std::numeric_limits<double>::quiet_NaN()};
  }
  return parseSystemdVersion(*text);
}

// Returns the version text for the label and a number for comparison. "systemd 252.19-1" loses its
// prefix, the piece up to the next space is "252.19-1", the pattern finds "252.19" in it, and the
// result is {"252.19-1", 252.19}. Without a space the whole remainder is the piece.
std::pair<std::string, double> systemdCollector::parseSystemdVersion(
    std::string_view value) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (value.starts_with("systemd ")) value.remove_prefix(8);
  const std::string_view piece = value.substr(0, value.find(' '));
  // Receives a view into the characters of value, not a copy, so the number is parsed straight
  // from the input.
  re2::StringPiece match;
  if (!systemdVersionPattern().Match(re2Text(piece), 0, piece.size(),
                                     re2::RE2::UNANCHORED, &match, 1)) {
    logger.Debug("unable to parse systemd version", {{"version", piece}});
    // The text is returned even without a number, so the version label still shows what systemd
    // reported.
    return {std::string(piece), kNaN};
  }
  double number = 0;
  // from_chars ignores the locale, so the dot is the decimal point everywhere. It must also
  // consume the whole match, or the number is rejected.
  const auto [end, ec] =
      std::from_chars(match.data(), match.data() + match.size(), number);
  if (ec != std::errc() || end != match.data() + match.size()) {
    logger.Debug("unable to parse systemd version",
                 {{"version", std::string_view(match.data(), match.size())},
                  {"err", errors::Errno(static_cast<int>(ec))}});
    return {std::string(piece), kNaN};
  }
  return {std::string(piece), number};
}

std::string systemdCollector::getSystemdVirtualization(dbus::Connection& conn) {
  const auto value =
      conn.GetProperty(dbus::kSystemdService, dbus::kSystemdManagerPath,
                       kManagerInterface, "Virtualization");
  auto text = dbus::As<std::string>(value);
  if (!text) {
    logger.Debug("unable to get systemd virtualization property",
                 {{"err", text.error()}});
    return "";
  }
  return std::move(*text);
}

// Calls ListUnits and decodes its array of structs. A D-Bus body carries no field names, so the
// reads must follow the signature exactly: six strings, an object path, a uint32, a string and an
// object path. A failed read gives up the whole list.
errors::Result<std::vector<unit>> getAllUnits(dbus::Connection& conn,
                                              std::size_t expected) {
  QM_ASSIGN_OR_RETURN(
      dbus::Message reply,
      conn.Call(dbus::kSystemdService, dbus::kSystemdManagerPath,
                kManagerInterface, "ListUnits"));
  std::vector<unit> units;
  units.reserve(expected);
  QM_RETURN_IF_ERROR(reply.Enter('a', "(ssssssouso)"));
  for (;;) {
    // Yields false at the end of the array, which ends the loop. Each struct entered is left again
    // by the Exit at the bottom, and the array by the one after the loop.
    QM_ASSIGN_OR_RETURN(const bool more, reply.Enter('r', "ssssssouso"));
    if (!more) break;
    unit& u = units.emplace_back();
    QM_RETURN_IF_ERROR(reply.ReadString(u.name));
    QM_RETURN_IF_ERROR(reply.ReadString(u.description));
    QM_RETURN_IF_ERROR(reply.ReadString(u.loadState));
    QM_RETURN_IF_ERROR(reply.ReadString(u.activeState));
    QM_RETURN_IF_ERROR(reply.ReadString(u.subState));
    QM_RETURN_IF_ERROR(reply.ReadString(u.followed));
    QM_RETURN_IF_ERROR(reply.ReadString(u.path, 'o'));
    QM_RETURN_IF_ERROR(reply.ReadUint32(u.jobId));
    QM_RETURN_IF_ERROR(reply.ReadString(u.jobType));
    QM_RETURN_IF_ERROR(reply.ReadString(u.jobPath, 'o'));
    QM_RETURN_IF_ERROR(reply.Exit());
  }
  QM_RETURN_IF_ERROR(reply.Exit());
  return units;
}

std::vector<unit> systemdCollector::filterUnits(std::vector<unit> units) const {
  // The units that stay move forward in place: no second list, and no move
  // at all before the first unit that goes.
  std::size_t kept = 0;
  // Held for the whole pass, because the verdict map is looked up, extended and possibly cleared
  // while entries in it are in use.
  const std::lock_guard lock(filterMu);
  // Names of units long gone go too, so the map stays near the host's size.
  if (filterVerdicts.size() > 2 * units.size() + 1024) filterVerdicts.clear();
  for (unit& u : units) {
    // Inserts false as a placeholder; fresh tells whether the name is new. The patterns are run
    // for new names alone, so whoever changes a pattern must also clear this map, or old verdicts
    // stay in force.
    auto [verdict, fresh] = filterVerdicts.try_emplace(u.name, false);
    if (fresh) {
      verdict->second =
          re2::RE2::PartialMatch(u.name, *systemdUnitIncludePattern) &&
          !re2::RE2::PartialMatch(u.name, *systemdUnitExcludePattern);
    }
    if (verdict->second) {
      logger.Debug("Adding unit", {{"unit", u.name}});
      // The test avoids moving a unit onto itself, which could empty its strings. With a, b, c and
      // b excluded, a stays, c moves to slot 1, kept ends at 2 and the erase below drops slot 2.
      if (&u != &units[kept]) units[kept] = std::move(u);
      ++kept;
    } else {
      logger.Debug("Ignoring unit", {{"unit", u.name}});
    }
  }
  units.erase(units.begin() + static_cast<std::ptrdiff_t>(kept), units.end());
  return units;
}

void systemdCollector::collectSummaryMetrics(
    prom::MetricSink& sink,
    const std::vector<std::pair<std::string_view, double>>& counts) {
  for (const auto& [state, count] : counts) {
    send(sink, summaryDesc.mustNewConstMetric(count, {state}));
  }
}

std::shared_ptr<systemdCollector> NewSystemdCollector(
    std::string systemBus, std::string privateBus,
    dbus::Clock::duration timeLimit) {
  return std::make_shared<systemdCollector>(std::move(systemBus),
                                            std::move(privateBus), timeLimit);
}

// Describes the resource and next-trigger families too, whether or not the version and the
// unitResources flag let Update collect them.
void systemdCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(
      families.end(),
      {unitDesc, unitStartTimeDesc, unitTasksCurrentDesc, unitTasksMaxDesc,
       systemRunningDesc, summaryDesc, nRestartsDesc, timerLastTriggerDesc,
       socketAcceptedConnectionsDesc, socketCurrentConnectionsDesc,
       socketRefusedConnectionsDesc, systemdVersionDesc, virtualizationDesc});
  families.insert(families.end(), unitResourceDescs.begin(),
                  unitResourceDescs.end());
  families.push_back(timerNextTriggerDesc);
}

}  // namespace metrics
