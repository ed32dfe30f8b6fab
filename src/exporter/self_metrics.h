#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/prom/metric.h"
#include "lib/prom/scrape_registry.h"

// The agent's metrics about itself (the configuration's self_metrics): its
// process, as every Prometheus client library reports one, its build, and
// what each collector cost in the scrape.
namespace exporter {

struct SelfFamily {
  prom::DescPtr desc;
  prom::ValueType type;
};

// Every family self_metrics adds, in the order they are documented.
std::vector<SelfFamily> SelfMetricFamilies();

// quillmark_collector_duration_seconds{collector} and
// quillmark_collector_success{collector}, which the Registry sends.
const prom::DescPtr& CollectorDurationDesc();
const prom::DescPtr& CollectorSuccessDesc();

// The process_* families of this process and quillmark_build_info{version}.
// A figure that cannot be read is left out of the scrape.
std::shared_ptr<prom::Collector> NewSelfCollector(std::string version);

}  // namespace exporter
