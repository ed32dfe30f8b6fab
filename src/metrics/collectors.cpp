#include "src/metrics/collectors.h"

#include "src/metrics/interrupts.h"
#include "src/metrics/processes.h"
#include "src/metrics/schedstat.h"
#include "src/metrics/softirqs.h"

namespace metrics {

void RegisterCollectors(exporter::Registry& registry) {
  // The fixed order; the service-manager collectors join at their places.
  registry.Register(NewInterruptsCollector());
  registry.Register(NewProcessesCollector());
  registry.Register(NewSchedstatCollector());
  registry.Register(NewSoftirqsCollector());
}

}  // namespace metrics
