#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/metrics/metrics.h"

namespace metrics {

// One line of /proc/interrupts.
struct interrupt {
  std::string info;
  std::string devices;
  std::vector<std::string> values;  // one count text per CPU column
};

using interruptTable = std::map<std::string, interrupt>;

// Reads the interrupt table: the header counts the CPU columns; a line is a
// name, a colon, one count per CPU and a description. Lines over 64 KiB end
// the read with an error.
errors::Result<interruptTable> parseInterrupts(std::string_view text);

// Interrupt counts per interrupt line and CPU column, from /proc/interrupts.
class interruptsCollector : public collectorBase {
 public:
  explicit interruptsCollector(std::string path);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;

 private:
  errors::Result<interruptTable> getInterrupts() const;

  const std::string path_;
  const typedDesc desc;
  const deviceFilter nameFilter;
  const bool includeZeros = true;
};

std::shared_ptr<interruptsCollector> NewInterruptsCollector(
    std::string path = "/proc/interrupts");

}  // namespace metrics
