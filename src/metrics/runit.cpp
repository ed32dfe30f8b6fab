/*
 * Each scrape lists the service directory, reads the supervise/status file of every entry found
 * there, decodes it and sends four gauges labelled with the entry's name. Update drives this:
 * listServices gives the names, readStatus the raw bytes and decodeRunitStatus the fields. A
 * directory that can't be listed fails the whole scrape, while a service whose status can't be
 * read is logged and left out. Nothing but the descriptors and the directory path, both set in the
 * constructor, lasts from one scrape to the next.
 */
#include "src/metrics/runit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

namespace metrics {
namespace {

// A TAI64 label is 2^62 + 10 + the Unix time in seconds.
constexpr std::int64_t kTaiOffset = 4611686018427387914;
// decodeRunitStatus indexes up to byte 19, so this can't shrink.
constexpr std::size_t kStatusSize = 20;

// The supervisor label is fixed to "runit" in the descriptor, so a sample supplies the service
// value alone.
typedDesc runitGauge(std::string name, std::string help) {
  return {
      std::make_shared<const prom::MetricDesc>(
          std::move(name), std::move(help), std::vector<std::string>{"service"},
          std::vector<std::pair<std::string, std::string>>{
              {"supervisor", "runit"}}),
      prom::ValueType::kGauge};
}

// The names of the directories and symbolic links in `dir`, sorted.
errors::Result<std::vector<std::string>> listServices(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(
        errors::Errorf("open {}: {}", dir, errors::Errno(errno)));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
  // errno is cleared first to tell the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems don't fill in d_type. The lookup doesn't follow links, so a link is still
    // classed as a link, and an entry that can't be examined is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : 0;
    }
    // A link is kept without a look at its target. One that leads to no service drops out later,
    // when its status file can't be opened.
    if (type == DT_DIR || type == DT_LNK) names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    return std::unexpected(
        errors::Errorf("readdirent {}: {}", dir, errors::Errno(readErr)));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One read of up to 20 bytes; an empty file is an error ("EOF").
errors::Result<std::string> readStatus(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        errors::Errorf("open {}: {}", path, errors::Errno(errno)));
  }
  // Sized in full and zeroed up front, so the result has 20 bytes however few the read delivers.
  std::string buf(kStatusSize, '\0');
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  const int readErr = errno;
  ::close(fd);
  if (n < 0) {
    return std::unexpected(
        errors::Errorf("read {}: {}", path, errors::Errno(readErr)));
  }
  if (n == 0) return std::unexpected(errors::Error("EOF"));
  return buf;  // a short read leaves the rest zero
}

}  // namespace

runitStatus decodeRunitStatus(std::string_view bytes) {
  // Copying into a zeroed array keeps the fixed indexes below in range for input of any length;
  // bytes past the 20th are ignored.
  std::array<unsigned char, kStatusSize> b{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
  std::uint64_t label = 0;
  // The label is big-endian: bytes 40 00 00 00 00 00 00 0a make 2^62 + 10, which comes out below
  // as Unix time 0.
  for (int i = 0; i < 8; ++i) label = (label << 8) | b[i];
  runitStatus s;
  // Wraps like the 64-bit arithmetic of runit's readers; a label that is
  // not a TAI64 time at all gives a meaningless but defined value.
  s.changedUnixSeconds =
      static_cast<std::int64_t>(label - static_cast<std::uint64_t>(kTaiOffset));
  // The pid is little-endian, unlike the label: bytes 39 05 00 00 give 0x539, or 1337. The casts
  // come before the shifts because a plain byte would be promoted to int, and a shift by 24 could
  // reach its sign bit.
  s.pid = static_cast<std::uint32_t>(b[12]) |
          static_cast<std::uint32_t>(b[13]) << 8 |
          static_cast<std::uint32_t>(b[14]) << 16 |
          static_cast<std::uint32_t>(b[15]) << 24;
  s.wantUp = b[17] == 'u';
  s.state = b[19];
  return s;
}

runitCollector::runitCollector(std::string serviceDir)
    : collectorBase("runit", "Error updating runit metrics"),
      state(runitGauge("node_service_state", "State of runit service.")),
      stateDesired(runitGauge("node_service_desired_state",
                              "Desired state of runit service.")),
      stateNormal(runitGauge("node_service_normal_state",
                             "Normal state of runit service.")),
      stateTimestamp(
          runitGauge("node_service_state_last_change_timestamp_seconds",
                     "Unix timestamp of the last runit service state change.")),
      runitServiceDir(std::move(serviceDir)) {
  logger.Warn(
      "This collector is deprecated and will be removed in the next major "
      "version release.");
}

errors::Status runitCollector::Update(prom::MetricSink& sink) {
  QM_ASSIGN_OR_RETURN(const std::vector<std::string> services,
                      listServices(runitServiceDir));
  for (const std::string& service : services) {
    const std::string supervise =
        runitServiceDir + "/" + service + "/supervise/";
    const auto bytes = readStatus(supervise + "status");
    // One unreadable status must not cost the other services their samples, so the loop goes on.
    if (!bytes) {
      logger.Debug("Couldn't get status",
                   {{"service", service}, {"err", bytes.error()}});
      continue;
    }
    const runitStatus st = decodeRunitStatus(*bytes);
    // Used for the logged duration alone; the metric carries the time of the change itself.
    const std::int64_t now = ::time(nullptr);
    logger.Debug("duration",
                 {{"service", service},
                  {"status", st.state},
                  {"pid", st.pid},
                  {"duration_seconds", now - st.changedUnixSeconds}});
    // Normally up unless a down file says otherwise: runit's own, in the
    // service directory, or one in its supervise directory.
    struct stat down;
    // Just the success of stat counts, and what it writes to the struct is not read. A stat that
    // fails for whatever reason is taken as no down file.
    const bool normallyUp =
        ::stat((runitServiceDir + "/" + service + "/down").c_str(), &down) !=
            0 &&
        ::stat((supervise + "down").c_str(), &down) != 0;
    // The state goes out as the raw byte, so a value outside the known ones is passed on
    // unchanged.
    send(sink, state.mustNewConstMetric(st.state, {service}));
    send(sink, stateDesired.mustNewConstMetric(st.wantUp ? 1 : 0, {service}));
    send(sink, stateTimestamp.mustNewConstMetric(
                   static_cast<double>(st.changedUnixSeconds), {service}));
    send(sink, stateNormal.mustNewConstMetric(normallyUp ? 1 : 0, {service}));
  }
  return errors::Ok();
}

std::shared_ptr<runitCollector> NewRunitCollector(std::string serviceDir) {
  return std::make_shared<runitCollector>(std::move(serviceDir));
}

// Lists the same four descriptors that Update sends; a new metric has to be added in both places.
void runitCollector::describe(std::vector<typedDesc>& families) const {
  families.insert(families.end(),
                  {state, stateDesired, stateNormal, stateTimestamp});
}

}  // namespace metrics
