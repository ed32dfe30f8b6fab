/*
 * Builds a small imitation of /proc and of the kernel's settings in a temporary directory, runs
 * the processes collector over it, and compares the resulting samples and log text. A test first
 * arranges files with Process and Put, then calls Scrape, which makes a new collector and
 * registry, so only the directory carries over from one scrape to the next. The last two tests go
 * round that path: one calls Update directly on a collector whose proc directory does not exist,
 * the other checks which errors count as a process that has gone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "lib/prom/scrape_registry.h"
#include "src/metrics/processes/collector.h"
#include "tests/support/temp_dir.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// Makes a stat line of 52 fields, the first four being pid, comm in parentheses, state and parent
// 1. The rest are zero except field 20, the thread count.
std::string Stat(int pid, std::string_view comm, char state, int threads) {
  std::string s =
      std::to_string(pid) + " (" + std::string(comm) + ") " + state + " 1";
  for (int field = 5; field <= 52; ++field) {
    s += ' ';
    s += field == 20 ? std::to_string(threads) : "0";
  }
  return s + "\n";
}

// A /proc tree in a temporary directory.
class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "proc");
    fs::create_directories(dir_.path() / "kernel");
    Put("kernel/threads-max", "1000\n");
    Put("kernel/pid_max", " 4194304 \n");
  }
  void Put(const std::string& path, const std::string& text) {
    fs::create_directories((dir_.path() / path).parent_path());
    std::ofstream(dir_ / path) << text;
  }
  void Process(int pid, std::string_view comm, char state,
               std::vector<std::pair<int, char>> threads) {
    const std::string p = "proc/" + std::to_string(pid);
    // The main thread is not in the list, hence the + 1: process 20 with threads 21 and 22 gets a
    // count of 3.
    Put(p + "/stat",
        Stat(pid, comm, state, static_cast<int>(threads.size()) + 1));
    // The main thread's task directory holds no stat file, so its state can come only from the
    // process's own stat.
    fs::create_directories(dir_.path() / p / "task" / std::to_string(pid));
    for (const auto& [tid, s] : threads) {
      Put(p + "/task/" + std::to_string(tid) + "/stat", Stat(tid, comm, s, 1));
    }
  }

  struct Result {
    std::map<std::string, double> samples;
    std::string log;
  };
  Result Scrape() {
    auto registry = std::make_shared<exporter::Registry>();
    registry->Register(NewProcessesCollector(dir_ / "proc", dir_ / "kernel"));
    prom::ScrapeRegistry scrape;
    scrape.Register(registry);
    ::testing::internal::CaptureStderr();
    const auto g = scrape.Gather();
    Result r{{}, ::testing::internal::GetCapturedStderr()};
    // This holds for the failing cases too: a collector's error shows in the log and in
    // node_processes_collect_errors_total, not in the result of Gather.
    EXPECT_FALSE(g.error.has_value());
    for (const auto& f : g.families) {
      for (const auto& s : f.samples) {
        r.samples[f.name + (s.label_values.empty()
                                ? ""
                                : "{" + std::string(s.label_values[0]) + "}")] =
            s.value;
      }
    }
    return r;
  }

  test_support::TempDir dir_{"quillmark-processes"};
};

TEST_F(ProcessesTest, CountsProcessesThreadsAndStates) {
  Process(1, "init", 'S', {});
  // Fields must be counted from the last ')'. From the first one the state would still read R, but
  // everything after it would shift by two, and the place of the thread count would hold 0 instead
  // of 3.
  Process(20, "worker) R (x", 'R', {{21, 'S'}, {22, 'D'}});  // a tricky comm
  Process(30, "exiting", 'Z', {{31, 'S'}});
  fs::remove_all(dir_.path() / "proc/30/task");  // its task directory has gone
  fs::create_directories(dir_.path() /
                         "proc/40");  // listed, stat gone: counts nowhere
  fs::create_directories(dir_.path() / "proc/self");
  const Result r = Scrape();
  // Process 30 still counts as a pid, as a Z and with the 2 threads its stat gives, but adds no
  // thread states since its task directory is missing. The two S threads are the main thread of 1
  // and thread 21.
  EXPECT_EQ(r.samples, (std::map<std::string, double>{
                           {"node_processes_max_processes", 4194304},
                           {"node_processes_max_threads", 1000},
                           {"node_processes_pids", 3},
                           {"node_processes_state{R}", 1},
                           {"node_processes_state{S}", 1},
                           {"node_processes_state{Z}", 1},
                           {"node_processes_threads", 1 + 3 + 2},
                           {"node_processes_threads_state{D}", 1},
                           {"node_processes_threads_state{R}", 1},
                           {"node_processes_threads_state{S}", 2},
                       }))
      << r.log;
  EXPECT_EQ(r.log, "");  // the skipped ones are DEBUG lines, dropped
}

TEST_F(ProcessesTest, ErrorsFailTheScrapeWithNestedTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want_error;
    std::vector<std::string> want_samples;
  };
  const std::string proc = dir_ / "proc";
  const Case cases[] = {
      {"unreadable process stat",
       [&] { fs::create_directories(dir_.path() / "proc/7/stat"); },
       "unable to retrieve number of allocated threads: error reading stat for "
       "pid 7: read " +
           proc + "/7/stat: is a directory",
       {}},
      {"unreadable thread stat",
       [&] {
         Process(7, "x", 'S', {});
         fs::create_directories(dir_.path() / "proc/7/task/8/stat");
       },
       "unable to retrieve number of allocated threads: error reading stat for "
       "pid:7 thread:8 "
       "err:read " +
           proc + "/7/task/8/stat: is a directory",
       {}},
      {"task is a file",
       [&] {
         Put("proc/7/stat", Stat(7, "x", 'S', 1));
         Put("proc/7/task", "not a directory");
       },
       "unable to retrieve number of allocated threads: error reading task for "
       "pid 7: mount "
       "point \"" +
           proc + "/7/task\" is not a directory",
       {}},
      {"malformed stat",
       [&] { Put("proc/7/stat", "7 x S\n"); },
       "unable to retrieve number of allocated threads: error reading stat for "
       "pid 7: Error "
       "Parsing File: unexpected format",
       {}},
      {"missing pid_max",
       [&] {
         // The process is valid, so the samples sent before pid_max is read remain; the pid count
         // and the maximum are absent because they come after it.
         Process(7, "x", 'S', {});
         fs::remove(dir_.path() / "kernel/pid_max");
       },
       "unable to retrieve limit number of maximum pids allowed: open ",
       {"node_processes_max_threads", "node_processes_state{S}",
        "node_processes_threads", "node_processes_threads_state{S}"}},
      {"non-numeric threads-max",
       [&] {
         Process(7, "x", 'S', {});
         Put("kernel/threads-max", "lots\n");
       },
       "unable to retrieve limit number of threads: strconv.ParseUint: parsing "
       "\"lots\": invalid "
       "syntax",
       {"node_processes_threads"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "proc");
    fs::create_directories(dir_.path() / "proc");
    // Writes the kernel files again, since a case may have removed or spoilt one.
    SetUp();
    c.arrange();
    const Result r = Scrape();
    std::vector<std::string> names;
    // The map iterates in sorted order, so want_samples must be listed sorted.
    for (const auto& [name, value] : r.samples) {
      if (name != "node_processes_collect_errors_total") names.push_back(name);
    }
    EXPECT_EQ(names, c.want_samples);
    EXPECT_EQ(r.samples.count("node_processes_collect_errors_total"), 1u);
    // The log quotes the error, escaping its own double quotes.
    std::string quoted;
    // For example, parsing "lots" is searched for as parsing \"lots\".
    for (const char ch : c.want_error) {
      quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    }
    EXPECT_NE(
        r.log.find("ERROR Error updating processes metrics error=\"" + quoted),
        std::string::npos)
        << r.log;
  }
}

TEST_F(ProcessesTest, AnUnopenedProcFailsEveryScrape) {
  ::testing::internal::CaptureStderr();
  // The open error is logged at construction, which Scrape does not capture, so this test captures
  // around the constructor itself.
  auto collector = NewProcessesCollector(dir_ / "nothing", dir_ / "kernel");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "ERROR failed to open procfs"),
            std::string::npos);
  prom::MetricSink sink;
  const auto updated = collector->Update(sink);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "procfs not initialized");
}

TEST(IgnoredErrorTest, GoneMeansMissingOrNoSuchProcess) {
  EXPECT_TRUE(isIgnoredError(errors::Errorf("x: {}", errors::Errno(ENOENT))));
  EXPECT_TRUE(isIgnoredError(
      errors::Errorf("read /proc/1/stat: {}", errors::Errno(ESRCH))));
  // No errno here: the message text alone is enough.
  EXPECT_TRUE(isIgnoredError(errors::Error("wrapped: no such process")));
  EXPECT_FALSE(isIgnoredError(errors::Errorf("x: {}", errors::Errno(EACCES))));
}

}  // namespace
}  // namespace metrics
