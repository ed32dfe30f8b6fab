// The processes collector counting with the task iterator, against its own
// walk of /proc. ctest runs this binary as pid 1 of a pid namespace of its
// own with its own /proc (unshare --pid --fork --mount-proc): there the
// iterator and /proc see the same tasks, and the host's tasks do not
// disturb the counts. Elsewhere, or where the kernel refuses the iterator,
// the tests are skipped with the reason.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/prom/sink.h"
#include "lib/yaml_fields/yaml_fields.h"
#include "src/exporter/config_yaml.h"
#include "src/metrics/processes/collector.h"
#include "tests/support/sample_key.h"
#include "tests/support/task_iterator_pin.h"

namespace metrics {
namespace {

test_support::TaskIteratorPin* const pinned =
    static_cast<test_support::TaskIteratorPin*>(
        ::testing::AddGlobalTestEnvironment(
            new test_support::TaskIteratorPin(QUILLMARK_BPF_PIN)));

struct scrape {
  std::map<std::string, double> samples;
  std::string log;
};

// One Collect on this thread, so that this process's own tasks are in the
// same states for every scrape compared: this thread running, the rest
// asleep.
scrape Scrape(const std::shared_ptr<ProcessesCollector>& collector) {
  prom::MetricSink sink;  // room for every sample: drained afterwards
  ::testing::internal::CaptureStderr();
  collector->Collect(sink);
  sink.Close();
  scrape s{{}, ::testing::internal::GetCapturedStderr()};
  std::vector<prom::ConstSample> samples;
  while (sink.Receive(samples)) {
  }
  for (const auto& sample : samples) {
    s.samples[test_support::SampleKey(sample)] = sample.value;
  }
  return s;
}

std::shared_ptr<ProcessesCollector> Iterating(
    const std::string& pin, std::string* log = nullptr,
    ProcessesCollector::iteratedFilter filter = {},
    exporter::ProcessGroupSettings groups = {}) {
  auto c = NewProcessesCollector();
  if (filter) c->setIteratedFilterForTest(std::move(filter));
  ::testing::internal::CaptureStderr();
  c->Configure(
      {.ProcessesTaskIterator = pin, .ProcessGroups = std::move(groups)});
  const std::string text = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = text;
  return c;
}

// The fields of /proc/<pid>/stat after the command name ("S 1 1 ..");
// empty when the process is gone.
std::string StatFields(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size()
             ? ""
             : text.substr(close + 2);
}

char StateOf(pid_t pid) {
  const std::string fields = StatFields(std::to_string(pid));
  return fields.empty() ? 0 : fields[0];
}

void WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 2000 && StateOf(pid) != state; ++i) ::usleep(1000);
  ASSERT_EQ(StateOf(pid), state) << "pid " << pid;
}

class TaskIteratorCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getpid() != 1) {
      GTEST_SKIP() << "not pid 1 of a pid namespace of its own (ctest runs "
                      "it under unshare --pid --fork --mount-proc, as root)";
    }
    if (!pinned->Skip().empty()) GTEST_SKIP() << pinned->Skip();
  }
  void TearDown() override {
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  pid_t Child(void (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    children_.push_back(pid);
    return pid;
  }
  // `count` processes of kThreadsEach threads each, all asleep once it
  // returns.
  void SleepingProcesses(int count);
  std::vector<pid_t> children_;
};

// ThreadSanitizer keeps a process from making a thousand threads.
#ifdef __SANITIZE_THREAD__
constexpr int kThreadsEach = 100;
#else
constexpr int kThreadsEach = 1000;
#endif

void* Sleep(void*) {
  for (;;) ::pause();
}

void SleepingThreads() {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < kThreadsEach; ++i) {
    pthread_t t;
    if (::pthread_create(&t, &attr, Sleep, nullptr) != 0) ::_exit(1);
  }
  for (;;) ::pause();
}

void PauseForever() {
  for (;;) ::pause();
}

void ExitAtOnce() {}

void* Nap(void*) {
  for (;;) ::usleep(100);
}

// Threads that wake every 100 µs, in turn asleep, waiting for a processor
// and running: /proc may show one waiting before and after a read of the
// iterator that finds it asleep, or the other way round.
void NappingThreads() {
  for (int i = 0; i < 64; ++i) {
    pthread_t t;
    if (::pthread_create(&t, nullptr, Nap, nullptr) != 0) ::_exit(1);
  }
  for (;;) ::pause();
}

// The parent of a vfork waits uninterruptibly (D) until its child execs or
// exits; this child does neither.
void WaitOnVfork() {
  if (::vfork() == 0) {
    for (;;) ::pause();
  }
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

void TaskIteratorCollectorTest::SleepingProcesses(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = Child(SleepingThreads);
    for (int j = 0; j < 5000 && Threads(pid) <= kThreadsEach; ++j) {
      ::usleep(1000);
    }
    ASSERT_EQ(Threads(pid), kThreadsEach + 1);
  }
}

TEST_F(TaskIteratorCollectorTest, CountsWhatTheWalkCounts) {
  ASSERT_NO_FATAL_FAILURE(SleepingProcesses(10));
  const pid_t stopped = Child(PauseForever);
  ::kill(stopped, SIGSTOP);
  WaitForState(stopped, 'T');
  const pid_t traced = Child(PauseForever);
  ASSERT_EQ(::ptrace(PTRACE_ATTACH, traced, nullptr, nullptr), 0);
  ::waitpid(traced, nullptr, 0);
  WaitForState(traced, 't');
  const pid_t zombie = Child(ExitAtOnce);
  WaitForState(zombie, 'Z');
  const pid_t vforked = Child(WaitOnVfork);
  WaitForState(vforked, 'D');

  std::string log;
  const auto iterating = Iterating(pinned->Path(), &log);
  ASSERT_TRUE(iterating->iterating()) << log;
  EXPECT_NE(log.find(" INFO Counting processes with the task iterator path="),
            std::string::npos)
      << log;
  const auto walking = NewProcessesCollector();
  const scrape fast = Scrape(iterating);
  const scrape walked = Scrape(walking);
  EXPECT_TRUE(iterating->iterating()) << fast.log;
  EXPECT_EQ(fast.samples, walked.samples);
  for (const char* state : {"T", "t", "Z", "D"}) {
    EXPECT_EQ(
        fast.samples.count("node_processes_threads_state{thread_state=\"" +
                           std::string(state) + "\"}"),
        1u)
        << state;
  }
  EXPECT_GE(fast.samples.at("node_processes_threads{}"), 10 * kThreadsEach);
  ::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
}

TEST_F(TaskIteratorCollectorTest, ConcurrentScrapesEachCountEveryTask) {
  ASSERT_NO_FATAL_FAILURE(SleepingProcesses(2));
  std::string log;
  const auto collector = Iterating(pinned->Path(), &log);
  ASSERT_TRUE(collector->iterating()) << log;
  // Every thread here is there throughout, so every scrape counts the same
  // processes and threads, whatever states the scraping threads are in.
  constexpr int kScrapers = 8;
  std::vector<scrape> scrapes(kScrapers);
  std::vector<std::thread> scrapers;
  std::latch started(kScrapers), scraped(kScrapers);
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&, i] {
      prom::MetricSink sink;
      started.arrive_and_wait();
      collector->Collect(sink);
      scraped.arrive_and_wait();
      sink.Close();
      std::vector<prom::ConstSample> samples;
      while (sink.Receive(samples)) {
      }
      for (const auto& sample : samples) {
        scrapes[i].samples[test_support::SampleKey(sample)] = sample.value;
      }
    });
  }
  for (auto& t : scrapers) t.join();
  EXPECT_TRUE(collector->iterating());
  for (const scrape& s : scrapes) {
    EXPECT_EQ(s.samples.at("node_processes_pids{}"),
              scrapes[0].samples.at("node_processes_pids{}"));
    EXPECT_EQ(s.samples.at("node_processes_threads{}"),
              scrapes[0].samples.at("node_processes_threads{}"));
    double states = 0;
    for (const auto& [key, value] : s.samples) {
      if (key.starts_with("node_processes_threads_state")) states += value;
    }
    EXPECT_EQ(states, s.samples.at("node_processes_threads{}"));
  }
  EXPECT_GE(scrapes[0].samples.at("node_processes_threads{}"),
            2 * kThreadsEach + kScrapers);
}

TEST_F(TaskIteratorCollectorTest, EveryWayItCanGoWrongFallsBackToTheWalk) {
  const std::string notAPin = pinned->Dir() + "/../quillmark-not-a-pin";
  std::ofstream(notAPin) << "not task records";
  // Another program's iterator; a stale pin of an older record format is
  // refused the same way, by the records' magic number.
  const std::string otherPin = pinned->Dir() + "/other";
  ASSERT_TRUE(test_support::Ran({QUILLMARK_BPFTOOL, "iter", "pin",
                                 QUILLMARK_OTHER_ITERATOR, otherPin.c_str()}));
  struct Case {
    const char* name;
    std::string path;
    ProcessesCollector::iteratedFilter filter;
    std::string line;
  };
  const Case cases[] = {
      {"no pin",
       pinned->Dir() + "/none",
       {},
       " WARN Cannot count processes with the task iterator, walking /proc"},
      {"not a pin",
       notAPin,
       {},
       " WARN Cannot count processes with the task iterator, walking /proc"},
      {"another program's pin",
       otherPin,
       {},
       " WARN Cannot count processes with the task iterator, walking /proc "
       "path=" +
           otherPin + " error=\"" + otherPin +
           ": not the task iterator of this agent\""},
      {"forced mismatch", pinned->Path(),
       [](std::vector<procfs::IteratedTask>& tasks) {
         // A reading wrong for state bits that no other task has.
         for (auto& t : tasks) {
           if (t.tid == 1) t = {t.tid, t.tgid, 'X', t.num_threads, ~0ull};
         }
       },
       " ERROR Task iterator disagrees with /proc, walking /proc from now on "
       "path="},
      {"a task missing", pinned->Path(),
       [](std::vector<procfs::IteratedTask>& tasks) {
         std::erase_if(tasks, [](const auto& t) { return t.tid == 1; });
       },
       " ERROR Task iterator misses a task of /proc, walking /proc from now "
       "on path="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const auto collector = Iterating(c.path, &log, c.filter);
    EXPECT_FALSE(collector->iterating());
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (std::string(c.name) == "forced mismatch") {
      EXPECT_NE(log.find(" task=1 proc=R iterator=X "), std::string::npos)
          << log;
    }
    // The scrape is the walk's.
    const scrape s = Scrape(collector);
    EXPECT_EQ(s.samples, Scrape(NewProcessesCollector()).samples);
  }
  ::unlink(notAPin.c_str());
  ::unlink(otherPin.c_str());
}

// Process groups: one group of every process, from the configuration file.
exporter::ProcessGroupSettings EveryProcessInAGroup() {
  const auto root = yaml_fields::LoadFirstDocument(R"(process_groups:
  rules:
    - name: all
      cmdline: ['^']
)");
  exporter::Config config;
  EXPECT_TRUE(root && exporter::DecodeServiceSettings(*root, config));
  return config.CollectorOptions.ProcessGroups;
}

// With process groups, the check compares each process's figures too: a
// wrong one, every time it is read, falls back to the walk; one wrong once
// is a figure read while it moved.
TEST_F(TaskIteratorCollectorTest, WithGroupsAWrongFigureFallsBackToTheWalk) {
  using Task = procfs::IteratedTask;
  struct Case {
    const char* figure;
    std::function<void(Task&)> spoil;
  };
  const Case cases[] = {
      {"start time", [](Task& t) { t.start_time += 1'000'000'000; }},
      {"name",
       [](Task& t) {
         t.comm = {'q', 'm'};
       }},
      {"CPU time", [](Task& t) { t.gone_runtime += 100'000'000'000; }},
      {"major faults", [](Task& t) { t.gone_majflt += 1000; }},
      {"virtual memory", [](Task& t) { t.vm_pages += 1; }},
      {"resident memory", [](Task& t) { t.rss_pages += 100'000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figure);
    for (const bool once : {false, true}) {
      auto reads = std::make_shared<int>(0);
      std::string log;
      const auto collector = Iterating(
          pinned->Path(), &log,
          [&c, once, reads](std::vector<Task>& tasks) {
            if (once && ++*reads > 1) return;
            for (auto& t : tasks) {
              if (t.tid == 1) c.spoil(t);
            }
          },
          EveryProcessInAGroup());
      if (once) {
        EXPECT_TRUE(collector->iterating()) << log;
        continue;
      }
      EXPECT_FALSE(collector->iterating());
      EXPECT_NE(log.find(" ERROR Task iterator disagrees with /proc on a "
                         "process's figures, walking /proc from now on path=" +
                         pinned->Path() + " process=1 figure="),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.figure), std::string::npos) << log;
    }
  }
}

// A task that the iterator saw in another state than /proc did, before and
// after, may have changed and changed back in between; it condemns the
// iterator only when that repeats.
TEST_F(TaskIteratorCollectorTest, ADisagreementThatDoesNotRepeatIsChurn) {
  auto reads = std::make_shared<int>(0);
  std::string log;
  const auto collector = Iterating(
      pinned->Path(), &log, [reads](std::vector<procfs::IteratedTask>& tasks) {
        // The read at start-up, the check's and one look again: two
        // disagreements, one short of condemning it.
        if (++*reads > 3) return;
        for (auto& t : tasks) {
          if (t.tid == 1) t = {t.tid, t.tgid, 'S', t.num_threads, ~0ull};
        }
      });
  EXPECT_TRUE(collector->iterating()) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_GT(*reads, 3);
}

TEST_F(TaskIteratorCollectorTest, ThreadsThatWakeAndSleepAreNoDisagreement) {
  const pid_t napping = Child(NappingThreads);
  for (int j = 0; j < 5000 && Threads(napping) < 65; ++j) ::usleep(1000);
  for (int i = 0; i < 10; ++i) {
    std::string log;
    EXPECT_TRUE(Iterating(pinned->Path(), &log)->iterating()) << log;
  }
}

TEST_F(TaskIteratorCollectorTest, APinGoneAfterStartFallsBackWithAnErrorLine) {
  const std::string gone = pinned->Pin(pinned->Dir() + "/gone");
  ASSERT_FALSE(gone.empty());
  const auto collector = Iterating(gone);
  ASSERT_TRUE(collector->iterating());
  ::unlink(gone.c_str());
  const scrape s = Scrape(collector);
  EXPECT_FALSE(collector->iterating());
  EXPECT_NE(s.log.find(" ERROR Task iterator failed, walking /proc from now on "
                       "path=" +
                       gone + " error=\"open " + gone),
            std::string::npos)
      << s.log;
  EXPECT_EQ(s.samples, Scrape(NewProcessesCollector()).samples);
}

TEST_F(TaskIteratorCollectorTest, AnotherPidNamespaceThanProcsWalks) {
  // A child in a pid namespace of its own still sees this namespace's
  // /proc: the iterator would count its namespace's tasks, not /proc's.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();
    if (inner == 0) {
      std::string log;
      const auto collector = Iterating(pinned->Path(), &log);
      const bool walked =
          !collector->iterating() &&
          log.find(
              " WARN Cannot count processes with the task iterator, "
              "walking /proc path=" +
              pinned->Path() +
              " reason=\"/proc belongs to another pid namespace\"") !=
              std::string::npos;
      ::_exit(walked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The kernel's threads (kthreadd, pid 2, and its children), by tid, with
// their states as /proc shows them.
std::map<int, char> KernelThreadStates() {
  std::map<int, char> states;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    int pid = 0;
    const std::string name = entry.path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec !=
        std::errc()) {
      continue;
    }
    std::istringstream rest(StatFields(name));
    char state = 0;
    int ppid = 0;
    if ((rest >> state >> ppid) && (pid == 2 || ppid == 2)) {
      states[pid] = state;
    }
  }
  return states;
}

// ctest runs these outside unshare, where /proc is the first pid
// namespace's: the one with the kernel's own threads.
class TaskIteratorFirstNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pinned->Skip().empty()) GTEST_SKIP() << pinned->Skip();
    if (StateOf(2) == 0) {
      GTEST_SKIP() << "no kernel threads in this /proc (a child pid "
                      "namespace's)";
    }
  }
};

// The idle ones (I) and the rest read as /proc shows them. A kernel thread that
// wakes (a kworker) may be idle before and after a read that finds it running;
// a wrong reading shows every time, so one that disagrees is looked at again,
// up to ten times.
TEST_F(TaskIteratorFirstNamespaceTest, KernelThreadsReadAsProcShowsThem) {
  std::map<int, std::string> disagreeing;  // tid: /proc's and its letter
  int idle = 0;
  for (int look = 0; look < 10; ++look) {
    const auto before = KernelThreadStates();
    const auto iterated = procfs::ReadTaskIterator(pinned->Path());
    const auto after = KernelThreadStates();
    ASSERT_TRUE(iterated) << iterated.error().message();
    std::map<int, char> letters;
    for (const auto& t : *iterated) letters[t.tid] = t.state;
    std::map<int, std::string> still;
    for (const auto& [tid, state] : before) {
      const auto again = after.find(tid);
      if (again == after.end() || again->second != state) continue;
      if (look > 0 && !disagreeing.contains(tid)) continue;
      const auto seen = letters.find(tid);
      const char read = seen == letters.end() ? '-' : seen->second;
      if (read != state) still[tid] = {state, read};
      idle += read == 'I' && state == 'I';
    }
    disagreeing = std::move(still);
    if (disagreeing.empty()) break;
  }
  for (const auto& [tid, letters] : disagreeing) {
    ADD_FAILURE() << "kernel thread " << tid << ": /proc " << letters[0]
                  << ", the iterator " << letters[1];
  }
  EXPECT_GT(idle, 0);
}

// Some hosts never show the first namespace's init (pid 1) to the
// iterator: the check at start-up finds it missing and walks /proc.
TEST_F(TaskIteratorFirstNamespaceTest, ATaskHiddenFromTheIteratorWalks) {
  const auto iterated = procfs::ReadTaskIterator(pinned->Path());
  ASSERT_TRUE(iterated) << iterated.error().message();
  if (std::ranges::any_of(*iterated,
                          [](const auto& t) { return t.tid == 1; })) {
    GTEST_SKIP() << "this kernel shows pid 1 to the iterator";
  }
  std::string log;
  const auto collector = Iterating(pinned->Path(), &log);
  EXPECT_FALSE(collector->iterating());
  EXPECT_NE(log.find(" ERROR Task iterator misses a task of /proc, walking "
                     "/proc from now on path="),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace metrics
