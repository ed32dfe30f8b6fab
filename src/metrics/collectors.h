#pragma once

#include "src/exporter/registry.h"

namespace metrics {

// Builds the service's collectors and registers them in their fixed order:
// interrupts, logind, processes, runit, schedstat, softirqs, supervisord,
// systemd. Called once, before the entry runs.
void RegisterCollectors(exporter::Registry& registry);

}  // namespace metrics
