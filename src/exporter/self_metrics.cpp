/*
 * Measures this process through /proc/self and its resource limits at each scrape, and owns the
 * descriptors of the agent's own metrics. The collector, the list of families and the two
 * accessors for per-collector metrics share one Descs object, so what is listed and what is sent
 * carry the same descriptors. Figures used for conversion are read once when the collector is
 * built; the rest is read anew in each Collect.
 */
#include "src/exporter/self_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string_view>

#include "lib/procfs/procfs.h"

namespace exporter {
namespace {

struct Descs {
  prom::DescPtr cpu =
      prom::NewDesc("process_cpu_seconds_total",
                    "Total user and system CPU time spent in seconds.", {});
  prom::DescPtr open_fds =
      prom::NewDesc("process_open_fds", "Number of open file descriptors.", {});
  prom::DescPtr max_fds = prom::NewDesc(
      "process_max_fds", "Maximum number of open file descriptors.", {});
  prom::DescPtr virtual_memory = prom::NewDesc(
      "process_virtual_memory_bytes", "Virtual memory size in bytes.", {});
  prom::DescPtr resident_memory = prom::NewDesc(
      "process_resident_memory_bytes", "Resident memory size in bytes.", {});
  prom::DescPtr start_time = prom::NewDesc(
      "process_start_time_seconds",
      "Start time of the process since unix epoch in seconds.", {});
  prom::DescPtr build_info = prom::NewDesc(
      "quillmark_build_info",
      "A metric with a constant '1' value labeled by the version quillmark "
      "was built from.",
      {"version"});
  prom::DescPtr duration = prom::NewDesc(
      "quillmark_collector_duration_seconds",
      "How long the collector took in this scrape, in seconds.", {"collector"});
  prom::DescPtr success = prom::NewDesc(
      "quillmark_collector_success",
      "Whether the collector succeeded in this scrape (1) or failed (0).",
      {"collector"});
};

// Built on first use, which the language makes thread-safe, and never freed, so the references
// handed out by the accessors below stay valid even while the process exits.
const Descs& AllDescs() {
  static const Descs* const descs = new Descs();
  return *descs;
}

// The entries of /proc/self/fd, less the one that lists them.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Opening the directory takes a descriptor that is listed too: with 0, 1, 2 and the listing's
  // own 3, the loop counts 4 and the result is 3.
  return n - 1;
}

// The members are const and set in the constructor, so concurrent Collect calls share nothing that
// changes.
class SelfCollector : public prom::Collector {
 public:
  explicit SelfCollector(std::string version)
      : version_(std::move(version)),
        ticks_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        page_(static_cast<double>(::sysconf(_SC_PAGESIZE))),
        boot_(procfs::ReadBootTime("/proc/stat")) {}

  void Collect(prom::MetricSink& sink) override {
    const Descs& d = AllDescs();
    const auto gauge = [&sink](const prom::DescPtr& desc, double v) {
      sink.Send(prom::ConstSample{desc, prom::ValueType::kGauge, v, {}});
    };
    const auto text = procfs::ReadFile("/proc/self/stat");
    // A failed read is carried on as the error of the parse result, so one test of stat below
    // covers both failures.
    const auto stat = text ? procfs::ParseProcessStat(*text)
                           : errors::Result<procfs::ProcessStat>(
                                 std::unexpected(text.error()));
    // sysconf returns -1 on failure, and the check keeps that from becoming a divisor. At 100
    // ticks per second, utime 250 and stime 50 give 3 seconds.
    if (stat && ticks_ > 0) {
      sink.Send(prom::ConstSample{
          d.cpu,
          prom::ValueType::kCounter,
          static_cast<double>(stat->utime + stat->stime) / ticks_,
          {}});
    }
    if (const auto fds = OpenFds()) gauge(d.open_fds, *fds);
    // This is the soft limit, the one the kernel enforces. RLIM_INFINITY is a huge integer, so a
    // plain cast would report a finite number where there is no limit.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      gauge(d.max_fds, limit.rlim_cur == RLIM_INFINITY
                           ? INFINITY
                           : static_cast<double>(limit.rlim_cur));
    }
    if (stat) {
      gauge(d.virtual_memory, static_cast<double>(stat->vsize));
      // The resident size is counted in pages, unlike vsize, which is in bytes: 2560 pages of 4096
      // bytes make 10485760.
      gauge(d.resident_memory, static_cast<double>(stat->rss) * page_);
      // starttime counts ticks since boot, so it needs the boot time to become a Unix time: boot
      // at 1700000000 and 12345 ticks at 100 per second give 1700000123.45. Without a boot time
      // the family is left out.
      if (boot_ && ticks_ > 0) {
        gauge(d.start_time,
              *boot_ + static_cast<double>(stat->starttime) / ticks_);
      }
    }
    if (auto info = prom::NewConstSample(d.build_info, prom::ValueType::kGauge,
                                         1, {version_})) {
      sink.Send(std::move(*info));
    }
  }

 private:
  const std::string version_;
  const double ticks_;
  const double page_;
  // Empty if the boot time could not be read. Being read just once, it keeps the reported start
  // time the same from scrape to scrape.
  const std::optional<double> boot_;
};

}  // namespace

// The types are written out a second time here, so they must be kept in step with what
// SelfCollector::Collect and Registry::Collect send; a family added there needs an entry here too.
std::vector<SelfFamily> SelfMetricFamilies() {
  const Descs& d = AllDescs();
  return {
      {d.cpu, prom::ValueType::kCounter},
      {d.open_fds, prom::ValueType::kGauge},
      {d.max_fds, prom::ValueType::kGauge},
      {d.virtual_memory, prom::ValueType::kGauge},
      {d.resident_memory, prom::ValueType::kGauge},
      {d.start_time, prom::ValueType::kGauge},
      {d.build_info, prom::ValueType::kGauge},
      {d.duration, prom::ValueType::kGauge},
      {d.success, prom::ValueType::kGauge},
  };
}

const prom::DescPtr& CollectorDurationDesc() { return AllDescs().duration; }
const prom::DescPtr& CollectorSuccessDesc() { return AllDescs().success; }

std::shared_ptr<prom::Collector> NewSelfCollector(std::string version) {
  return std::make_shared<SelfCollector>(std::move(version));
}

}  // namespace exporter
