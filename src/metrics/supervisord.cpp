/*
 * Asks supervisord for its process list by XML-RPC on each scrape and turns the answer into gauges
 * and a start time counter labelled by name and group. Update makes the call, decodeProcessInfo
 * checks the shape of the answer and copies out the members needed, and isRunning decides between
 * up and down. A failed call or a malformed answer fails the scrape before the first sample.
 */
#include "src/metrics/supervisord.h"

namespace metrics {
namespace {

// The label order, name then group, has to match the values that Update builds.
typedDesc processDesc(std::string name, std::string help,
                      prom::ValueType type) {
  return {prom::NewDesc(std::move(name), std::move(help), {"name", "group"}),
          type};
}

// Member `key` of `entry` as T.
template <typename T>
errors::Status member(const xmlrpc::Struct& entry, std::size_t index,
                      std::string_view key, T& out) {
  const auto it = entry.find(key);
  if (it == entry.end()) {
    return std::unexpected(
        errors::Errorf("process {}: missing member \"{}\"", index, key));
  }
  // The type must match exactly, as nothing is converted: a number sent as a string is an error.
  const T* v = std::get_if<T>(&it->second.v);
  if (v == nullptr) {
    // An empty T wrapped in a Value is made just to get the name of the wanted type for the
    // message.
    return std::unexpected(errors::Errorf(
        "process {}: member \"{}\" is {}, want {}", index, key,
        xmlrpc::TypeName(it->second), xmlrpc::TypeName(xmlrpc::Value{T{}})));
  }
  // Reached on success alone, so a failed lookup leaves out as it was.
  out = *v;
  return errors::Ok();
}

}  // namespace

// The codes are compared one by one because the range has gaps: 30 lies between 20 and 40 but
// counts as down.
bool isRunning(std::int64_t state) {
  return state == 10 || state == 20 || state == 40;
}

errors::Result<std::vector<supervisordProcess>> decodeProcessInfo(
    const xmlrpc::Value& answer) {
  const auto* entries = std::get_if<xmlrpc::Array>(&answer.v);
  if (entries == nullptr) {
    return std::unexpected(
        errors::Errorf("answer is {}, want array", xmlrpc::TypeName(answer)));
  }
  std::vector<supervisordProcess> processes;
  processes.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto* entry = std::get_if<xmlrpc::Struct>(&(*entries)[i].v);
    if (entry == nullptr) {
      return std::unexpected(errors::Errorf("process {} is {}, want struct", i,
                                            xmlrpc::TypeName((*entries)[i])));
    }
    // The entry is added first and filled in place. If a member turns out bad, the early return
    // discards the whole vector, so no half-filled process gets out.
    supervisordProcess& p = processes.emplace_back();
    // Takes the values of "stop" and "now", which must be present and integers but are not used
    // further.
    std::int64_t unused = 0;
    QM_RETURN_IF_ERROR(member(*entry, i, "name", p.name));
    QM_RETURN_IF_ERROR(member(*entry, i, "group", p.group));
    QM_RETURN_IF_ERROR(member(*entry, i, "state", p.state));
    QM_RETURN_IF_ERROR(member(*entry, i, "exitstatus", p.exitStatus));
    QM_RETURN_IF_ERROR(member(*entry, i, "start", p.start));
    QM_RETURN_IF_ERROR(member(*entry, i, "statename", p.stateName));
    QM_RETURN_IF_ERROR(member(*entry, i, "pid", p.pid));
    QM_RETURN_IF_ERROR(member(*entry, i, "stop", unused));
    QM_RETURN_IF_ERROR(member(*entry, i, "now", unused));
  }
  return processes;
}

// xrpc is built from the member supervisordURL, not from url, which has been moved from by then.
// This relies on supervisordURL being declared before xrpc in the class, since members are
// initialized in declaration order.
supervisordCollector::supervisordCollector(std::string url)
    : collectorBase("supervisord", "Error updating supervisord metrics"),
      upDesc(processDesc("node_supervisord_up", "Process Up",
                         prom::ValueType::kGauge)),
      stateDesc(processDesc("node_supervisord_state", "Process State",
                            prom::ValueType::kGauge)),
      exitStatusDesc(processDesc("node_supervisord_exit_status",
                                 "Process Exit Status",
                                 prom::ValueType::kGauge)),
      startTimeDesc(processDesc("node_supervisord_start_time_seconds",
                                "Process start time",
                                prom::ValueType::kCounter)),
      supervisordURL(std::move(url)),
      xrpc(supervisordURL) {
  logger.Warn(
      "This collector is deprecated and will be removed in the next major "
      "version release.");
}

errors::Status supervisordCollector::Update(prom::MetricSink& sink) {
  // The call is given the scrape's deadline because it waits on another process.
  const auto answer =
      xrpc.Call("supervisor.getAllProcessInfo", sink.deadline());
  if (!answer) {
    return std::unexpected(
        errors::Errorf("unable to call supervisord: {}", answer.error()));
  }
  // The whole answer is checked before anything is sent, so a malformed one
  // gives the error metric and no partial set of samples.
  const auto processes = decodeProcessInfo(*answer);
  if (!processes) {
    return std::unexpected(errors::Errorf(
        "unexpected answer from supervisord: {}", processes.error()));
  }
  for (const supervisordProcess& p : *processes) {
    const prom::LabelValues labels{p.name, p.group};
    send(sink,
         stateDesc.mustNewConstMetric(static_cast<double>(p.state), labels));
    // Sent for every process, including those still running.
    send(sink, exitStatusDesc.mustNewConstMetric(
                   static_cast<double>(p.exitStatus), labels));
    // A start time goes out just for processes that are up. State 20 with start 1700000000 sends
    // up 1 and that time; state 100 sends up 0 and no start time.
    if (isRunning(p.state)) {
      send(sink, upDesc.mustNewConstMetric(1, labels));
      send(sink, startTimeDesc.mustNewConstMetric(static_cast<double>(p.start),
                                                  labels));
    } else {
      send(sink, upDesc.mustNewConstMetric(0, labels));
    }
    logger.Debug("process info", {{"group", p.group},
                                  {"name", p.name},
                                  {"state", p.stateName},
                                  {"pid", p.pid}});
  }
  return errors::Ok();
}

std::shared_ptr<supervisordCollector> NewSupervisordCollector(std::string url) {
  return std::make_shared<supervisordCollector>(std::move(url));
}

// Lists every family Update can send, including the start time, which a scrape with no process up
// lacks.
void supervisordCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(),
                  {upDesc, stateDesc, exitStatusDesc, startTimeDesc});
}

}  // namespace metrics
