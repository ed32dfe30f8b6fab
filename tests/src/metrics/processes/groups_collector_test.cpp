// Process groups, from the walk of /proc and from the task iterator,
// against processes made for the test. ctest runs this binary as pid 1 of a
// pid namespace of its own with its own /proc (unshare --pid --fork
// --mount-proc), so the host's processes stay out of it; elsewhere the tests
// are skipped with the reason. Each group's figures are checked against the
// test's own reading of /proc and against ps.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/prom/sink.h"
#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/metrics/processes/collector.h"
#include "tests/support/sample_key.h"
#ifdef QUILLMARK_BPF_PIN
#include "tests/support/task_iterator_pin.h"
#endif

namespace metrics {
namespace {

namespace fs = std::filesystem;

// What the test reads of one process's stat file, parsed on its own.
struct Stat {
  char state = 0;
  long long majflt = 0, utime = 0, stime = 0, threads = 0, start = 0, vsize = 0,
            rss = 0;
};

bool ReadStat(const std::string& path, Stat& s) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream f(text.substr(close + 2));
  std::vector<std::string> v{"", "", ""};  // fields 1 to 2 are before
  for (std::string t; f >> t;) v.push_back(t);
  if (v.size() < 25) return false;
  s.state = v[3][0];
  s.majflt = std::stoll(v[12]);
  s.utime = std::stoll(v[14]);
  s.stime = std::stoll(v[15]);
  s.threads = std::stoll(v[20]);
  s.start = std::stoll(v[22]);
  s.vsize = std::stoll(v[23]);
  s.rss = std::stoll(v[24]);
  return true;
}

// A group's figures as the test reads them from /proc for its pids.
struct Reference {
  double processes = 0, threads = 0, user = 0, system = 0, resident = 0,
         virt = 0, faults = 0;
  std::map<char, double> states;
};

Reference Read(const std::vector<pid_t>& pids) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  Reference r;
  for (const pid_t pid : pids) {
    Stat s;
    if (!ReadStat("/proc/" + std::to_string(pid) + "/stat", s)) continue;
    ++r.processes;
    r.threads += static_cast<double>(s.threads);
    r.user += static_cast<double>(s.utime) / ticks;
    r.system += static_cast<double>(s.stime) / ticks;
    r.resident += static_cast<double>(s.rss) * page;
    r.virt += static_cast<double>(s.vsize);
    r.faults += static_cast<double>(s.majflt);
    for (const auto& t :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      Stat ts;
      if (ReadStat(t.path() / "stat", ts)) ++r.states[ts.state];
    }
  }
  return r;
}

// ps's figures for the pids: CPU seconds (user and system, whole seconds),
// resident and virtual KiB, summed.
std::array<long long, 3> Ps(const std::vector<pid_t>& pids) {
  std::string list;
  for (const pid_t pid : pids)
    list += (list.empty() ? "" : ",") + std::to_string(pid);
  std::array<long long, 3> sum{};
  FILE* p = ::popen(("ps -o times=,rss=,vsz= -p " + list).c_str(), "r");
  long long cpu = 0, rss = 0, vsz = 0;
  while (p != nullptr &&
         std::fscanf(p, "%lld %lld %lld", &cpu, &rss, &vsz) == 3) {
    sum[0] += cpu;
    sum[1] += rss;
    sum[2] += vsz;
  }
  if (p != nullptr) ::pclose(p);
  return sum;
}

using Samples = std::map<std::string, double>;

double At(const Samples& s, const char* family, const std::string& group,
          const std::string& extra = "") {
  const std::string key =
      std::string(family) + "{groupname=\"" + group + "\"" + extra + "}";
  const auto it = s.find(key);
  EXPECT_NE(it, s.end()) << key;
  return it == s.end() ? -1 : it->second;
}

double Cpu(const Samples& s, const std::string& group, const char* mode) {
  return At(s, "node_process_group_cpu_seconds_total", group,
            std::string(",mode=\"") + mode + "\"");
}

void Busy(double seconds) {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  do {
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while (static_cast<double>(now.tv_sec - start.tv_sec) +
               static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 <
           seconds);
}

void* Sleeper(void*) {
  for (;;) ::pause();
}

#ifdef QUILLMARK_BPF_PIN
test_support::TaskIteratorPin* const pinned =
    static_cast<test_support::TaskIteratorPin*>(
        ::testing::AddGlobalTestEnvironment(
            new test_support::TaskIteratorPin(QUILLMARK_BPF_PIN)));
#endif

// Each test runs with the collector walking /proc, and again with it
// reading the task iterator.
class ProcessGroupsCollectorTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Iterating() const { return GetParam(); }

  void SetUp() override {
    if (::getpid() != 1) {
      GTEST_SKIP() << "not pid 1 of a pid namespace of its own (ctest runs "
                      "it under unshare --pid --fork --mount-proc, as root)";
    }
    if (Iterating()) {
#ifdef QUILLMARK_BPF_PIN
      if (!pinned->Skip().empty()) GTEST_SKIP() << pinned->Skip();
#else
      GTEST_SKIP() << "the task iterator is not built here";
#endif
    }
    const auto root = yaml_fields::LoadFirstDocument(R"(process_groups:
  rules:
    - name: "{{.Comm}}"
      comm: [qm-burn, qm-grow, qm-threads, qm-stopped, qm-zombie, qm-short,
             qm-exec, sleep]
)");
    ASSERT_TRUE(root);
    exporter::Config config;
    ASSERT_TRUE(exporter::DecodeServiceSettings(*root, config));
#ifdef QUILLMARK_BPF_PIN
    if (Iterating())
      config.CollectorOptions.ProcessesTaskIterator = pinned->Path();
#endif
    collector_ = NewProcessesCollector();
    collector_->Configure(config.CollectorOptions);
    ASSERT_EQ(collector_->iterating(), Iterating());
    ASSERT_EQ(::pipe(ready_), 0);
  }
  void TearDown() override {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }

  // A child says it is set up; the test waits for `n` of them.
  void Ready() const { (void)!::write(ready_[1], "r", 1); }
  void WaitReady(std::size_t n) const {
    char c;
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(::read(ready_[0], &c, 1), 1);
  }

  // A child named `comm` that runs `body` (which never returns).
  template <class Body>
  pid_t Child(const char* comm, Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, comm);
      body();
      ::_exit(0);
    }
    children_.push_back(pid);
    return pid;
  }

  Samples Scrape() {
    prom::MetricSink sink;
    collector_->Collect(sink);
    sink.Close();
    std::vector<prom::ConstSample> samples;
    while (sink.Receive(samples)) {
    }
    Samples out;
    for (const auto& s : samples) out[test_support::SampleKey(s)] = s.value;
    return out;
  }

  static void WaitFor(pid_t pid, char state) {
    Stat s;
    for (int i = 0; i < 3000; ++i) {
      if (ReadStat("/proc/" + std::to_string(pid) + "/stat", s) &&
          s.state == state) {
        return;
      }
      ::usleep(1000);
    }
    FAIL() << pid << " never in " << state;
  }

  std::shared_ptr<ProcessesCollector> collector_;
  std::vector<pid_t> children_;
  int ready_[2] = {-1, -1};
};

TEST_P(ProcessGroupsCollectorTest, EachGroupIsWhatProcAndPsSayOfItsProcesses) {
  std::map<std::string, std::vector<pid_t>> groups;
  groups["qm-burn"] = {Child("qm-burn", [this] {
    Ready();
    for (;;) Busy(1);
  })};
  groups["qm-grow"] = {Child("qm-grow", [this] {
    // 64 MiB, every page touched, then still.
    const std::size_t size = 64u << 20;
    auto* p = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (std::size_t at = 0; at < size; at += 4096) p[at] = 1;
    Ready();
    for (;;) ::pause();
  })};
  groups["qm-threads"] = {Child("qm-threads", [this] {
    for (int i = 0; i < 8; ++i) {
      pthread_t t;
      ::pthread_create(&t, nullptr, Sleeper, nullptr);
    }
    Ready();
    for (;;) ::pause();
  })};
  groups["qm-stopped"] = {Child("qm-stopped", [this] {
    Busy(0.05);
    Ready();
    ::raise(SIGSTOP);
    for (;;) ::pause();
  })};
  groups["qm-zombie"] = {Child("qm-zombie", [this] {
    Busy(0.05);
    Ready();
    ::_exit(0);
  })};
  for (int i = 0; i < 3; ++i) {
    groups["qm-short"].push_back(Child("qm-short", [this] {
      Busy(0.1);
      Ready();
      for (;;) ::pause();
    }));
  }
  WaitReady(8);
  WaitFor(groups["qm-stopped"][0], 'T');
  WaitFor(groups["qm-zombie"][0], 'Z');
  for (const pid_t pid : groups["qm-short"]) WaitFor(pid, 'S');
  WaitFor(groups["qm-grow"][0], 'S');
  WaitFor(groups["qm-threads"][0], 'S');

  const auto before = [&] {
    std::map<std::string, Reference> r;
    for (const auto& [name, pids] : groups) r[name] = Read(pids);
    return r;
  }();
  const auto ps = Ps(groups["qm-grow"]);
  const Samples s = Scrape();
  const auto after = [&] {
    std::map<std::string, Reference> r;
    for (const auto& [name, pids] : groups) r[name] = Read(pids);
    return r;
  }();

  for (const auto& [name, pids] : groups) {
    SCOPED_TRACE(name);
    const Reference& a = before.at(name);
    const Reference& b = after.at(name);
    EXPECT_EQ(At(s, "node_process_group_processes", name), a.processes);
    EXPECT_EQ(At(s, "node_process_group_threads", name), a.threads);
    for (const auto& [state, n] : a.states) {
      EXPECT_EQ(At(s, "node_process_group_threads_state", name,
                   std::string(",thread_state=\"") + state + "\""),
                n)
          << state;
    }
    // CPU moves for the burner: between the readings around the scrape.
    // The walk's own read of /proc comes between them; the iterator splits
    // the run time into user and system as /proc would, but from the split
    // /proc showed last, and the test's later read may split it otherwise
    // by a tick: there the sum is between them, and each part within a
    // tick.
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double slack = Iterating() ? tick + 1e-9 : 1e-9;
    EXPECT_GE(Cpu(s, name, "user"), a.user - 1e-9);
    EXPECT_LE(Cpu(s, name, "user"), b.user + slack);
    EXPECT_GE(Cpu(s, name, "system"), a.system - 1e-9);
    EXPECT_LE(Cpu(s, name, "system"), b.system + slack);
    EXPECT_LE(Cpu(s, name, "user") + Cpu(s, name, "system"),
              b.user + b.system + 1e-9);
    EXPECT_EQ(
        At(s, "node_process_group_memory_bytes", name, ",memtype=\"virtual\""),
        a.virt);
    EXPECT_EQ(At(s, "node_process_group_major_page_faults_total", name),
              a.faults);
    if (name != "qm-burn") {
      EXPECT_EQ(At(s, "node_process_group_memory_bytes", name,
                   ",memtype=\"resident\""),
                a.resident);
    }
  }
  EXPECT_EQ(At(s, "node_process_group_threads", "qm-threads"), 9);
  EXPECT_EQ(At(s, "node_process_group_threads_state", "qm-stopped",
               ",thread_state=\"T\""),
            1);
  EXPECT_EQ(At(s, "node_process_group_threads_state", "qm-zombie",
               ",thread_state=\"Z\""),
            1);
  EXPECT_GT(Cpu(s, "qm-short", "user") + Cpu(s, "qm-short", "system"), 0.25);
  // ps: the grower's memory in KiB, and the burner's CPU in whole seconds.
  // ps reads the resident size from the status file, the exact sum of the
  // kernel's per-CPU counts; the stat file has their last folded total,
  // which lags by up to a batch of pages per CPU.
  const double batches = 64.0 *
                         static_cast<double>(::sysconf(_SC_NPROCESSORS_CONF)) *
                         static_cast<double>(::sysconf(_SC_PAGESIZE));
  EXPECT_NEAR(At(s, "node_process_group_memory_bytes", "qm-grow",
                 ",memtype=\"resident\""),
              static_cast<double>(ps[1]) * 1024, batches);
  EXPECT_EQ(At(s, "node_process_group_memory_bytes", "qm-grow",
               ",memtype=\"virtual\""),
            static_cast<double>(ps[2]) * 1024);
  EXPECT_GE(At(s, "node_process_group_memory_bytes", "qm-grow",
               ",memtype=\"resident\""),
            (64 << 20) - batches);
  const auto psBurn = Ps(groups["qm-burn"]);
  const double burnt = Cpu(s, "qm-burn", "user") + Cpu(s, "qm-burn", "system");
  EXPECT_LE(burnt, static_cast<double>(psBurn[0]) + 1);
}

// Processes that exit and exec between scrapes: no counter goes down, the
// gone keep what they had used in their group, the exec'd keeps its past
// in the old group, and the table forgets the gone.
TEST_P(ProcessGroupsCollectorTest, CountersKeepWhatGoneAndExecdProcessesUsed) {
  std::vector<pid_t> shorts;
  for (int i = 0; i < 3; ++i) {
    shorts.push_back(Child("qm-short", [this] {
      Busy(0.1);
      Ready();
      for (;;) ::pause();
    }));
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t exec = Child("qm-exec", [&] {
    Busy(0.1);
    Ready();
    char c;
    (void)::read(go[0], &c, 1);
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
  });
  WaitReady(4);
  for (const pid_t pid : shorts) WaitFor(pid, 'S');
  WaitFor(exec, 'S');

  const Samples first = Scrape();
  const std::size_t tracked = collector_->trackedForTest();
  const std::size_t iterated = collector_->iteratedForTest();
  const double shortCpu =
      Cpu(first, "qm-short", "user") + Cpu(first, "qm-short", "system");
  const double execCpu =
      Cpu(first, "qm-exec", "user") + Cpu(first, "qm-exec", "system");
  EXPECT_GT(shortCpu, 0.25);
  EXPECT_GT(execCpu, 0.05);

  // The short ones end; others come and go unseen; qm-exec becomes sleep.
  for (const pid_t pid : shorts) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t unseen = ::fork();
    if (unseen == 0) {
      ::prctl(PR_SET_NAME, "qm-short");
      Busy(0.01);
      ::_exit(0);
    }
    ::waitpid(unseen, nullptr, 0);
  }
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  for (int i = 0; i < 3000; ++i) {
    std::ifstream comm("/proc/" + std::to_string(exec) + "/comm");
    std::string name;
    if (comm >> name && name == "sleep") break;
    ::usleep(1000);
  }

  const Samples second = Scrape();
  EXPECT_EQ(At(second, "node_process_group_processes", "qm-short"), 0);
  EXPECT_DOUBLE_EQ(
      Cpu(second, "qm-short", "user") + Cpu(second, "qm-short", "system"),
      shortCpu);
  EXPECT_EQ(At(second, "node_process_group_processes", "qm-exec"), 0);
  EXPECT_DOUBLE_EQ(
      Cpu(second, "qm-exec", "user") + Cpu(second, "qm-exec", "system"),
      execCpu);
  EXPECT_EQ(At(second, "node_process_group_processes", "sleep"), 1);
  EXPECT_GE(Cpu(second, "sleep", "user"), 0);
  for (const auto& [key, value] : first) {
    if (key.find("_total{") == std::string::npos) continue;
    EXPECT_GE(second.contains(key) ? second.at(key) : -1, value) << key;
  }
  EXPECT_EQ(collector_->trackedForTest(), tracked - shorts.size());
  if (Iterating()) {
    EXPECT_EQ(collector_->iteratedForTest(), iterated - shorts.size());
  }
}

INSTANTIATE_TEST_SUITE_P(WalkAndIterator, ProcessGroupsCollectorTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Iterator" : "Walk";
                         });

}  // namespace
}  // namespace metrics
