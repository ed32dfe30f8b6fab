/*
 * Turns text in the layout of Linux's /proc/interrupts into one counter sample per interrupt and
 * CPU. Update gets the table from getInterrupts, which reads the file and has parseInterrupts
 * split it into rows keyed by interrupt name; Update then filters, converts and sends the counts.
 * Counts stay text until that last step, so a malformed number surfaces there, not while parsing.
 */
#include "src/metrics/interrupts.h"

#include <charconv>

#include "lib/procfs/procfs.h"
#include "lib/text/quote.h"

namespace metrics {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Runs of blanks count as one separator, so no field is empty. The views point into `s` and are
// valid only as long as its buffer is.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Yields an empty string when `from` is at or past the end, as for an interrupt with no devices
// listed.
std::string Join(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

// True for "12", false for "NMI", an empty name or a number too large for the type.
bool IsDecimal(std::string_view s) {
  unsigned long long v;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

errors::Result<interruptTable> parseInterrupts(std::string_view text) {
  interruptTable table;
  // Cuts the next line off the front of `text`. A last line without a newline is still returned,
  // and a final newline does not produce an extra empty line.
  const auto next_line = [&text](std::string_view& line) {
    if (text.empty()) return false;
    const auto nl = text.find('\n');
    line = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line.size() > kMaxLine) {
    return std::unexpected(errors::Error("interrupts empty"));
  }
  // The heading has one word per CPU, so "CPU0 CPU1" gives 2; this count tells where the numbers
  // end in each row below.
  const std::size_t cpus = Fields(line).size();
  while (next_line(line)) {
    if (line.size() > kMaxLine) {
      return std::unexpected(errors::Error("bufio.Scanner: token too long"));
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto fields = Fields(line.substr(colon + 1));
    // Rows too short for a count per CPU and a description are skipped, such as "ERR: 0" on two
    // CPUs with 1 field where 3 are needed. This also keeps the indexing of fields[cpus] in range.
    if (fields.size() < cpus + 1) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    interrupt irq;
    // Copied into strings, because the views refer to the file text, which getInterrupts frees on
    // return.
    for (std::size_t i = 0; i < cpus; ++i) irq.values.emplace_back(fields[i]);
    // With two CPUs, "0: 46 0 IO-APIC 2-edge timer" gives info "IO-APIC" and devices "2-edge
    // timer". A named row such as "NMI: 1 2 Non-maskable interrupts" has no device part, so
    // everything after the counts becomes info.
    if (IsDecimal(name)) {
      irq.info = std::string(fields[cpus]);
      irq.devices = Join(fields, cpus + 1);
    } else {
      irq.info = Join(fields, cpus);
    }
    // If a name occurs twice, the later row replaces the earlier one.
    table.insert_or_assign(std::string(name), std::move(irq));
  }
  return table;
}

interruptsCollector::interruptsCollector(std::string path)
    : collectorBase("interrupts", "Error updating interrupts metrics"),
      path_(std::move(path)),
      desc{prom::NewDesc("node_interrupts_total", "Interrupt details.",
                         {"cpu", "type", "info", "devices"}),
           prom::ValueType::kCounter},
      nameFilter(newDeviceFilter("", "")) {}

errors::Result<interruptTable> interruptsCollector::getInterrupts() const {
  QM_ASSIGN_OR_RETURN(const std::string text,
                      procfs::ReadFile(path_, 64 << 20));
  return parseInterrupts(text);
}

errors::Status interruptsCollector::Update(prom::MetricSink& sink) {
  auto table = getInterrupts();
  if (!table)
    return std::unexpected(
        errors::Errorf("couldn't get interrupts: {}", table.error()));
  for (const auto& [name, irq] : *table) {
    // The filter sees name, info and devices as one string, for example "0;IO-APIC;2-edge timer",
    // so a pattern can match on any of the three.
    const std::string key = name + ";" + irq.info + ";" + irq.devices;
    for (std::size_t cpu = 0; cpu < irq.values.size(); ++cpu) {
      if (nameFilter.ignored(key)) {
        logger.Debug("ignoring interrupt name", {{"filter_name", key}});
        continue;
      }
      const std::string& text = irq.values[cpu];
      double value = 0;
      const auto [end, ec] =
          std::from_chars(text.data(), text.data() + text.size(), value);
      // The number must take up the whole field, or "12x" would pass as 12. A bad value ends the
      // update, although samples before it have already gone to send.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(
            errors::Errorf("invalid value {} in interrupts: "
                           "strconv.ParseFloat: parsing {}: invalid syntax",
                           text, text::Quote(text)));
      }
      if (!includeZeros && value == 0) {
        logger.Debug("ignoring interrupt with zero value",
                     {{"filter_name", key}, {"cpu", cpu}});
        continue;
      }
      // The label values must follow the order given to NewDesc in the constructor: cpu, type,
      // info, devices.
      send(sink, desc.mustNewConstMetric(value, {std::to_string(cpu), name,
                                                 irq.info, irq.devices}));
    }
  }
  return errors::Ok();
}

std::shared_ptr<interruptsCollector> NewInterruptsCollector(std::string path) {
  return std::make_shared<interruptsCollector>(std::move(path));
}

void interruptsCollector::describe(std::vector<typedDesc>& families) const {
  // Appends to the list, keeping the families already in it.
  families.insert(families.end(), {desc});
}

}  // namespace metrics
