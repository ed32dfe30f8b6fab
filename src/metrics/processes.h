#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/procfs/procfs.h"
#include "lib/procfs/walk.h"
#include "src/metrics/metrics.h"

namespace metrics {

// True for an error that means the process or thread went away while it was
// read: a does-not-exist cause, or "no such process" in the text.
bool isIgnoredError(const errors::Error& e);

// The whole file, trimmed, as a decimal unsigned 64-bit number.
errors::Result<std::uint64_t> readUintFromFile(const std::string& path);

// Process and thread counts, their scheduler states, and the kernel's limits
// on threads and pids, from a walk over every process and thread in /proc.
class ProcessesCollector : public collectorBase {
 public:
  // `proc` is walked; the limits come from `kernel` (threads-max, pid_max).
  ProcessesCollector(const std::string& proc, std::string kernel);
  errors::Status Update(prom::MetricSink& sink) override;
  void describe(std::vector<typedDesc>& families) const override;

 private:
  using stateTable = std::map<std::string, std::int32_t, std::less<>>;
  struct allocated {
    std::int64_t processes = 0;
    stateTable processStates;
    std::int64_t threads = 0;
    stateTable threadStates;
  };
  struct walk;  // the buffers of one walk

  errors::Result<allocated> getAllocatedThreads() const;
  errors::Status getThreadStates(const procfs::Dir& proc, int pid,
                                 const procfs::ProcessStat& stat,
                                 stateTable& states, walk& w) const;

  procfs::ProcRoot fs;  // unset when /proc could not be opened
  const std::string kernel_;
  const typedDesc threadAlloc;
  const typedDesc threadLimit;
  const typedDesc threadsState;
  const typedDesc procsState;
  const typedDesc pidUsed;
  const typedDesc pidMax;
};

std::shared_ptr<ProcessesCollector> NewProcessesCollector(
    const std::string& proc = "/proc", std::string kernel = "/proc/sys/kernel");

}  // namespace metrics
