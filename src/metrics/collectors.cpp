#include "src/metrics/collectors.h"

#include "src/metrics/interrupts.h"
#include "src/metrics/logind.h"
#include "src/metrics/processes.h"
#include "src/metrics/schedstat.h"
#include "src/metrics/softirqs.h"
#include "src/metrics/systemd.h"

namespace metrics {

void RegisterCollectors(exporter::Registry& registry) {
  // The fixed order; the service-manager collectors join at their places.
  registry.Register(NewInterruptsCollector());
  registry.Register(NewLogindCollector());
  registry.Register(NewProcessesCollector());
  registry.Register(NewSchedstatCollector());
  registry.Register(NewSoftirqsCollector());
  registry.Register(NewSystemdCollector());
}

}  // namespace metrics
