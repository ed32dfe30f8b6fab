/*
 * Feeds the interrupts, softirqs and schedstat collectors with files in a temporary directory and
 * checks the samples and the log of one scrape. The interrupts collector takes the path of its
 * file, the other two take the directory that holds theirs. Scrape flattens the families into key
 * and value pairs, so that a whole result can be compared at once. Input that cannot be read or
 * parsed leaves an error count of 1 and a log line, but a missing schedstat file leaves neither.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "lib/prom/scrape_registry.h"
#include "src/metrics/interrupts.h"
#include "src/metrics/schedstat.h"
#include "src/metrics/softirqs.h"
#include "tests/support/temp_dir.h"

namespace metrics {
namespace {

// Every sample of one scrape of `collector`, as "family{v1,v2,...}" -> value
// in exposition order, with the collectors' log.
struct Scraped {
  // A vector keeps the order and any duplicates; tests that only look up keys copy it into a map.
  std::vector<std::pair<std::string, double>> samples;
  std::string log;
};

Scraped Scrape(std::shared_ptr<exporter::Metric> collector) {
  auto registry = std::make_shared<exporter::Registry>();
  registry->Register(std::move(collector));
  prom::ScrapeRegistry scrape;
  scrape.Register(registry);
  ::testing::internal::CaptureStderr();
  const prom::GatherResult g = scrape.Gather();
  // The log is read only once the gather is done, which also ends the capture before the checks
  // below.
  Scraped out{{}, ::testing::internal::GetCapturedStderr()};
  EXPECT_FALSE(g.error.has_value());
  for (const auto& f : g.families) {
    for (const auto& s : f.samples) {
      std::string key = f.name + "{";
      for (std::size_t i = 0; i < s.label_values.size(); ++i) {
        // Values are joined without escaping. An empty last label leaves a trailing comma, as in
        // "{0,IPI0,Rescheduling interrupts,}", and a comma inside a value looks like a separator.
        key += (i ? "," : "") + std::string(s.label_values[i]);
      }
      out.samples.emplace_back(key + "}", s.value);
    }
  }
  return out;
}

class KernelCollectorsTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  test_support::TempDir dir_{"quillmark-proc"};
};

TEST_F(KernelCollectorsTest, InterruptLinesAndLabels) {
  // The cpu label is the column's position, so the counts under CPU2 are labelled 1. For the
  // numbered row the first word becomes info and the rest devices, with runs of spaces reduced to
  // one. For IPI0 the whole description becomes info and devices stays empty. ERR has one count
  // for two columns and the last line has no colon, so neither yields a sample.
  Write("interrupts",
        "           CPU0       CPU2\n"
        " 11:          5          7   GICv3  27 Level     arch_timer\n"
        "IPI0:        10         20       Rescheduling    interrupts\n"
        "ERR:          0\n"
        "no colon here\n");
  const Scraped s = Scrape(NewInterruptsCollector(dir_ / "interrupts"));
  // Values in descriptor order (cpu, type, info, devices); the exposition
  // sorts by cpu, then devices.
  EXPECT_EQ(s.samples,
            (std::vector<std::pair<std::string, double>>{
                {"node_interrupts_total{0,IPI0,Rescheduling interrupts,}", 10},
                {"node_interrupts_total{0,11,GICv3,27 Level arch_timer}", 5},
                {"node_interrupts_total{1,IPI0,Rescheduling interrupts,}", 20},
                {"node_interrupts_total{1,11,GICv3,27 Level arch_timer}", 7},
            }));
}

TEST_F(KernelCollectorsTest, InterruptFailures) {
  struct Case {
    const char* name;
    std::string text;  // empty with exists=false: no file
    bool exists;
    std::string error_part;
  };
  // Lines of 70000 characters are too long for the line reader. As the header such a line is
  // reported as an empty file, further down as an error of its own.
  const Case cases[] = {
      {"missing", "", false, "couldn't get interrupts: open "},
      {"empty", "", true, "couldn't get interrupts: interrupts empty"},
      {"long header", std::string(70000, 'C') + "\n", true, "interrupts empty"},
      {"long line", "CPU0\n 1: 1 x\n" + std::string(70000, 'x') + "\n", true,
       "couldn't get interrupts: bufio.Scanner: token too long"},
      {"bad count", "CPU0\n 1: abc x\n", true,
       "invalid value abc in interrupts: strconv.ParseFloat: parsing "
       "\\\"abc\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case; removing one that is not there is no error.
    std::filesystem::remove(dir_ / "interrupts");
    if (c.exists) Write("interrupts", c.text);
    const Scraped s = Scrape(NewInterruptsCollector(dir_ / "interrupts"));
    // The error count must be the only sample. In "long line" a well-formed row comes before the
    // failure, and its count is still not sent.
    EXPECT_EQ(s.samples, (std::vector<std::pair<std::string, double>>{
                             {"node_interrupts_collect_errors_total{}", 1}}));
    EXPECT_NE(s.log.find("ERROR Error updating interrupts metrics error="),
              std::string::npos);
    EXPECT_NE(s.log.find(c.error_part), std::string::npos) << s.log;
  }
}

TEST_F(KernelCollectorsTest, SoftirqsInKindOrder) {
  std::string text = "CPU0 CPU1\n";
  // Eleven rows, of which OTHER is not a known kind: ten kinds on two CPUs give the 20 samples
  // below.
  for (const char* kind :
       {"RCU", "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL",
        "TASKLET", "SCHED", "HRTIMER", "OTHER"}) {
    text += std::string(kind) + ": 1 2\n";
  }
  Write("softirqs", text);
  const Scraped s = Scrape(NewSoftirqsCollector(dir_.path().string()));
  ASSERT_EQ(s.samples.size(), 20u);
  // Sorted by labels in the exposition: cpu first, then type.
  EXPECT_EQ(s.samples.front().first, "node_softirqs_functions_total{0,BLOCK}");
  EXPECT_EQ(s.samples.back().first, "node_softirqs_functions_total{1,TIMER}");
}

TEST_F(KernelCollectorsTest, SoftirqsFailures) {
  Write("softirqs", "CPU0\nHI: nope\n");
  const Scraped bad = Scrape(NewSoftirqsCollector(dir_.path().string()));
  EXPECT_NE(
      bad.log.find("couldn't get softirqs: Error Parsing File: couldn't parse"),
      std::string::npos)
      << bad.log;
  ::testing::internal::CaptureStderr();
  // A missing directory is only logged here, and the collector can still be scraped. This capture
  // has to end before Scrape starts its own, since the test library allows one capture of standard
  // error at a time.
  auto unset = NewSoftirqsCollector(dir_ / "not-there");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "ERROR failed to open procfs error="),
            std::string::npos);
  const Scraped missing =
      Scrape(unset);  // looks up "softirqs" in the working directory
  // The one sample is the error count.
  EXPECT_EQ(missing.samples.size(), 1u);
  EXPECT_NE(
      missing.log.find("couldn't get softirqs: open softirqs: no such file"),
      std::string::npos)
      << missing.log;
}

// What a 64-bit ARM host's kernel writes: GICv3 and ITS-MSI controllers with
// the hardware number and trigger apart, seven IPI rows with a description of
// several words, and a single Err: count that is no per-CPU row.
TEST_F(KernelCollectorsTest, InterruptsAndSoftirqsOfAnArm64Host) {
  // Puts a fixture under the file name the collector looks for. If the fixture could not be
  // opened, the copy would be empty and the sample counts below would not match.
  const auto copy = [&](const char* fixture, const char* name) {
    std::ifstream in(std::string(QUILLMARK_TESTDATA) + "/" + fixture);
    std::ostringstream text;
    text << in.rdbuf();
    Write(name, text.str());
  };
  copy("interrupts_arm64", "interrupts");
  copy("softirqs_arm64", "softirqs");
  const Scraped irqs = Scrape(NewInterruptsCollector(dir_ / "interrupts"));
  // 12 rows on 4 CPUs.
  EXPECT_EQ(irqs.samples.size(), 12u * 4);
  const std::map<std::string, double> got(irqs.samples.begin(),
                                          irqs.samples.end());
  // A selection, not the full set. It covers zero counts, which are still exported, and a device
  // list with a comma of its own, which stays one label value.
  const std::map<std::string, double> want = {
      {"node_interrupts_total{0,11,GICv3,30 Level arch_timer}", 123456},
      {"node_interrupts_total{3,11,GICv3,30 Level arch_timer}", 456789},
      {"node_interrupts_total{0,47,ITS-MSI,16384 Edge PCIe PME, aerdrv}", 0},
      {"node_interrupts_total{0,48,ITS-MSI,524288 Edge nvme0q0}", 4321},
      {"node_interrupts_total{1,IPI1,Function call interrupts,}", 222},
      {"node_interrupts_total{2,IPI3,CPU stop (for crash dump) interrupts,}",
       0},
      {"node_interrupts_total{3,IPI6,CPU wake-up interrupts,}", 0},
  };
  for (const auto& [key, value] : want) {
    const auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  for (const auto& [key, value] : got) {
    // The type label sits between two commas in the key, so this would find any sample made from
    // the Err: row.
    EXPECT_EQ(key.find(",Err,"), std::string::npos) << key;
  }

  const Scraped softirqs = Scrape(NewSoftirqsCollector(dir_.path().string()));
  const std::map<std::string, double> kinds(softirqs.samples.begin(),
                                            softirqs.samples.end());
  // Counting the map's entries rather than the samples also shows that the 40 keys are distinct.
  EXPECT_EQ(kinds.size(), 10u * 4);
  EXPECT_EQ(kinds.at("node_softirqs_functions_total{0,TIMER}"), 104872);
  EXPECT_EQ(kinds.at("node_softirqs_functions_total{3,RCU}"), 54321);
  EXPECT_EQ(kinds.at("node_softirqs_functions_total{2,HRTIMER}"), 0);
}

TEST_F(KernelCollectorsTest, SchedstatPerCpuAndMissingFile) {
  // The last three columns are running time, waiting time and timeslices. The times are in
  // nanoseconds and exported in seconds: 1500000000 becomes 1.5 and 250000000 becomes 0.25. Here
  // the cpu label comes from the row's name, 3 and 7, not from its position.
  Write("schedstat",
        "version 15\n"
        "cpu3 0 0 0 0 0 0 1500000000 250000000 12\n"
        "cpu7 0 0 0 0 0 0 0 0 0\n");
  const Scraped s = Scrape(NewSchedstatCollector(dir_.path().string()));
  EXPECT_EQ(s.samples, (std::vector<std::pair<std::string, double>>{
                           {"node_schedstat_running_seconds_total{3}", 1.5},
                           {"node_schedstat_running_seconds_total{7}", 0},
                           {"node_schedstat_timeslices_total{3}", 12},
                           {"node_schedstat_timeslices_total{7}", 0},
                           {"node_schedstat_waiting_seconds_total{3}", 0.25},
                           {"node_schedstat_waiting_seconds_total{7}", 0},
                       }));
  std::filesystem::remove(dir_ / "schedstat");
  const Scraped missing = Scrape(NewSchedstatCollector(dir_.path().string()));
  EXPECT_TRUE(missing.samples.empty());  // no samples, no error metric
  EXPECT_EQ(missing.log, "");            // its DEBUG line is dropped
}

}  // namespace
}  // namespace metrics
