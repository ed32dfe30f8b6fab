#include "src/metrics/collectors.h"

namespace metrics {

void RegisterCollectors(exporter::Registry& registry) {
  // Each collector registers here, in the fixed order, as it is built.
  (void)registry;
}

}  // namespace metrics
