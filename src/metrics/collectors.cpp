/*
 * Fills the given registry with one new collector of each kind. The calls run in sequence, so
 * their order here is the registration order, and main makes this call before it creates the
 * server. A second call would build and register another full set.
 */
#include "src/metrics/collectors.h"

#include "src/metrics/interrupts.h"
#include "src/metrics/logind.h"
#include "src/metrics/processes/collector.h"
#include "src/metrics/runit.h"
#include "src/metrics/schedstat.h"
#include "src/metrics/softirqs.h"
#include "src/metrics/supervisord.h"
#include "src/metrics/systemd/collector.h"

namespace metrics {

void RegisterCollectors(exporter::Registry& registry) {
  // The fixed order of the eight collectors.
  registry.Register(NewInterruptsCollector());
  registry.Register(NewLogindCollector());
  registry.Register(NewProcessesCollector());
  registry.Register(NewRunitCollector());
  registry.Register(NewSchedstatCollector());
  registry.Register(NewSoftirqsCollector());
  registry.Register(NewSupervisordCollector());
  registry.Register(NewSystemdCollector());
}

}  // namespace metrics
