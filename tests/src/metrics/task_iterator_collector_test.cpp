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

#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/prom/sink.h"
#include "src/metrics/processes.h"
#include "tests/support/sample_key.h"

namespace metrics {
namespace {

// Set by the environment's SetUp when the iterator cannot be used here; the fixture's SetUp then
// skips each of its tests with this text.
std::string skipReason;  // empty: the iterator is pinned at pinPath
std::string bpfDir;
std::string pinPath;

// Runs the pinning program on `dir` in a child process and turns its exit status into a path:
// status 0 gives `dir` + "/tasks", anything else an empty string. A failed exec exits with 127 and
// a child killed by a signal fails WIFEXITED, so both count as refusal.
std::string Pin(const std::string& dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(QUILLMARK_BPF_PIN, QUILLMARK_BPF_PIN, dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dir + "/tasks" : "";
}

// Mounts a private bpf file system and pins the iterator there once for the whole run. Failures
// are recorded in skipReason, not reported as test failures.
class iteratorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getpid() != 1) {
      skipReason =
          "not pid 1 of a pid namespace of its own (ctest runs it under "
          "unshare --pid --fork --mount-proc, as root)";
      return;
    }
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char dir[] = "/tmp/quillmark-bpf-XXXXXX";
    if (::mkdtemp(dir) == nullptr ||
        ::mount("bpf", dir, "bpf", 0, nullptr) != 0) {
      skipReason = std::string("cannot mount a bpf file system: ") +
                   std::strerror(errno);
      return;
    }
    // Set only once the mount has succeeded, so that TearDown never unmounts a directory on which
    // nothing was mounted.
    bpfDir = dir;
    pinPath = Pin(bpfDir + "/quillmark");
    if (pinPath.empty()) {
      skipReason =
          "the kernel refused the task iterator (it needs BPF task "
          "iterators, BTF, CAP_BPF and CAP_PERFMON)";
    }
  }
  void TearDown() override {
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
    // open in it.
    if (!bpfDir.empty()) ::umount2(bpfDir.c_str(), MNT_DETACH);
  }
};

// Registered during static initialization, before the tests run; gtest takes ownership of the
// object.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new iteratorEnvironment);

// The result of one Collect: values keyed by name and labels, such as node_processes_threads{},
// and what was written to stderr meanwhile. Two scrapes can then be compared as maps, whatever
// order the samples came in.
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
  // Closing comes before draining, or the Receive loop would wait for more samples after the last
  // one. The loop's body is empty because Receive adds to the vector, which is read only
  // afterwards.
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

// Makes a collector configured to count through the pin. Stderr is captured even when `log` is
// null, so the start-up line stays out of the test output. Whether the iterator was accepted is
// left for the caller to ask with iterating().
std::shared_ptr<ProcessesCollector> Iterating(
    const std::string& pin, std::string* log = nullptr,
    ProcessesCollector::iteratedFilter filter = {}) {
  auto c = NewProcessesCollector();
  // Has to precede Configure, which already compares the iterator with /proc; a filter set later
  // would miss that comparison.
  if (filter) c->setIteratedFilterForTest(std::move(filter));
  ::testing::internal::CaptureStderr();
  c->Configure({.ProcessesTaskIterator = pin});
  const std::string text = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = text;
  return c;
}

// Reads the one-letter state from /proc/<pid>/stat, or 0 if the file is gone or too short. The
// command name stands in parentheses and may itself hold spaces or ")", so the search is for the
// last one: in "12 (a b) S 1" it is at index 7 and the state at 9.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size()
             ? 0
             : text[close + 2];
}

// Polls about once a millisecond, up to 2,000 times, since a signal or fork takes effect some time
// after the call returns. The final assertion reads the state afresh and names the pid on a
// timeout.
void WaitForState(pid_t pid, char state) {
  for (int i = 0; i < 2000 && StateOf(pid) != state; ++i) ::usleep(1000);
  ASSERT_EQ(StateOf(pid), state) << "pid " << pid;
}

class TaskIteratorCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }
  void TearDown() override {
    // All are killed before the first is waited for. SIGKILL also ends stopped and traced
    // processes, and a zombie simply gets reaped by the second loop.
    for (const pid_t pid : children_) ::kill(pid, SIGKILL);
    for (const pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  // Forks a process that runs `body` and records it for TearDown. If `body` returns, the child
  // leaves through _exit, so it neither goes on with the tests nor flushes stdio buffers copied
  // from the parent. Until TearDown nothing here reaps it, which is what keeps an exited child a
  // zombie.
  pid_t Child(void (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    children_.push_back(pid);
    return pid;
  }
  // `count` processes of 1,000 threads each, all asleep once it returns.
  void SleepingProcesses(int count);
  std::vector<pid_t> children_;
};

void* Sleep(void*) {
  for (;;) ::pause();
}

// Small 64 KiB stacks keep a thousand threads to about 63 MiB of address space per process. If a
// thread cannot be created the process exits, and SleepingProcesses then fails on the thread
// count.
void ThousandSleepingThreads() {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < 1000; ++i) {
    pthread_t t;
    if (::pthread_create(&t, &attr, Sleep, nullptr) != 0) ::_exit(1);
  }
  for (;;) ::pause();
}

void PauseForever() {
  for (;;) ::pause();
}

void ExitAtOnce() {}

// The parent of a vfork waits uninterruptibly (D) until its child execs or
// exits; this child does neither.
void WaitOnVfork() {
  if (::vfork() == 0) {
    for (;;) ::pause();
  }
}

// The thread count from /proc/<pid>/status, or 0 if the file or the line is missing. "Threads:" is
// 8 characters long, and stoi skips the tab after it.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

void TaskIteratorCollectorTest::SleepingProcesses(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = Child(ThousandSleepingThreads);
    // 1,000 created threads and the main one make 1001. Waiting for each process before forking
    // the next means the count is settled when a scrape starts.
    for (int j = 0; j < 5000 && Threads(pid) < 1001; ++j) ::usleep(1000);
    ASSERT_EQ(Threads(pid), 1001);
  }
}

// Puts tasks in the less common states, stopped, traced, zombie and uninterruptible, beside ten
// large processes, then requires the iterator and the walk to give identical samples. Each child
// is waited into its state before any collector is made, so nothing changes between the two
// scrapes.
TEST_F(TaskIteratorCollectorTest, CountsWhatTheWalkCounts) {
  // An ASSERT in a helper returns only from the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(SleepingProcesses(10));
  const pid_t stopped = Child(PauseForever);
  ::kill(stopped, SIGSTOP);
  WaitForState(stopped, 'T');
  const pid_t traced = Child(PauseForever);
  // The attaching thread becomes the tracer, so the detach at the end has to come from this same
  // thread. The state of a task stopped by its tracer is "t", distinct from the "T" of SIGSTOP.
  ASSERT_EQ(::ptrace(PTRACE_ATTACH, traced, nullptr, nullptr), 0);
  ::waitpid(traced, nullptr, 0);
  WaitForState(traced, 't');
  const pid_t zombie = Child(ExitAtOnce);
  WaitForState(zombie, 'Z');
  const pid_t vforked = Child(WaitOnVfork);
  WaitForState(vforked, 'D');

  std::string log;
  const auto iterating = Iterating(pinPath, &log);
  ASSERT_TRUE(iterating->iterating()) << log;
  EXPECT_NE(log.find(" INFO Counting processes with the task iterator path="),
            std::string::npos)
      << log;
  // Never configured with a pin, so this one walks /proc and serves as the reference.
  const auto walking = NewProcessesCollector();
  const scrape fast = Scrape(iterating);
  const scrape walked = Scrape(walking);
  // Checked after the scrape: had the collector fallen back during it, the comparison below would
  // set one walk against another and prove nothing.
  EXPECT_TRUE(iterating->iterating()) << fast.log;
  EXPECT_EQ(fast.samples, walked.samples);
  // Equal maps could both lack a state, so each of the special ones is looked for by name.
  for (const char* state : {"T", "t", "Z", "D"}) {
    EXPECT_EQ(
        fast.samples.count("node_processes_threads_state{thread_state=\"" +
                           std::string(state) + "\"}"),
        1u)
        << state;
  }
  // Ten processes of 1,001 threads give 10,010 before the small ones are counted.
  EXPECT_GE(fast.samples.at("node_processes_threads{}"), 10000);
  ::ptrace(PTRACE_DETACH, traced, nullptr, nullptr);
}

// Eight threads scrape one shared collector at the same moment, and each must get full totals, not
// a share of the tasks.
TEST_F(TaskIteratorCollectorTest, ConcurrentScrapesEachCountEveryTask) {
  ASSERT_NO_FATAL_FAILURE(SleepingProcesses(2));
  const auto collector = Iterating(pinPath);
  ASSERT_TRUE(collector->iterating());
  // Every thread here is there throughout, so every scrape counts the same
  // processes and threads, whatever states the scraping threads are in.
  constexpr int kScrapers = 8;
  // Sized before the threads start, so each writes to its own element without a lock and nothing
  // is reallocated.
  std::vector<scrape> scrapes(kScrapers);
  std::vector<std::thread> scrapers;
  // The first latch starts the Collect calls together. The second keeps each scraper alive until
  // all have collected; a thread that left early would lower the counts of those still running.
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
    // Each thread is counted under one state, so the states must add up to the thread total even
    // though the split differs between scrapes.
    double states = 0;
    for (const auto& [key, value] : s.samples) {
      if (key.starts_with("node_processes_threads_state")) states += value;
    }
    EXPECT_EQ(states, s.samples.at("node_processes_threads{}"));
  }
  // The two processes have 2,002 threads, to which the eight scrapers and the main thread are
  // added.
  EXPECT_GE(scrapes[0].samples.at("node_processes_threads{}"),
            2000 + kScrapers);
}

// Covers two failures to open or read a pin, which warn at start, and two disagreements with /proc
// made by a filter, which log an error. In each case the collector must stop iterating and still
// give the walk's samples.
TEST_F(TaskIteratorCollectorTest, EveryWayItCanGoWrongFallsBackToTheWalk) {
  // A bpf file system holds no ordinary files, so ".." steps out of the mount into the directory
  // above it.
  const std::string notAPin = bpfDir + "/../quillmark-not-a-pin";
  std::ofstream(notAPin) << "not task records";
  struct Case {
    const char* name;
    std::string path;
    ProcessesCollector::iteratedFilter filter;
    std::string line;
  };
  const Case cases[] = {
      {"no pin",
       bpfDir + "/none",
       {},
       " WARN Cannot count processes with the task iterator, walking /proc"},
      {"not a pin",
       notAPin,
       {},
       " WARN Cannot count processes with the task iterator, walking /proc"},
      {"forced mismatch", pinPath,
       [](std::vector<procfs::IteratedTask>& tasks) {
         // Task 1 is this test process, so it is sure to be in both lists. It is running while it
         // reads its own state, hence proc=R in the log line checked below.
         for (auto& t : tasks) {
           if (t.tid == 1) t.state = 'X';
         }
       },
       " ERROR Task iterator disagrees with /proc, walking /proc from now on "
       "path="},
      {"a task missing", pinPath,
       [](std::vector<procfs::IteratedTask>& tasks) {
         // Dropping the task, instead of changing it, leads to the other error line: /proc has a
         // task that the iterator lacks.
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
}

// The pin is good at Configure and removed before the scrape. The collector opens the path again
// for the scrape, so the loss shows there, and that same scrape must still return complete samples
// from the walk.
TEST_F(TaskIteratorCollectorTest, APinGoneAfterStartFallsBackWithAnErrorLine) {
  // A second pin, so that removing it leaves the shared one at pinPath for the other tests.
  const std::string pin = Pin(bpfDir + "/gone");
  ASSERT_FALSE(pin.empty());
  const auto collector = Iterating(pin);
  ASSERT_TRUE(collector->iterating());
  ::unlink(pin.c_str());
  const scrape s = Scrape(collector);
  EXPECT_FALSE(collector->iterating());
  EXPECT_NE(s.log.find(" ERROR Task iterator failed, walking /proc from now on "
                       "path=" +
                       pin + " error=\"open " + pin),
            std::string::npos)
      << s.log;
  EXPECT_EQ(s.samples, Scrape(NewProcessesCollector()).samples);
}

TEST_F(TaskIteratorCollectorTest, AnotherPidNamespaceThanProcsWalks) {
  // A child in a pid namespace of its own still sees this namespace's
  // /proc: the iterator would count its namespace's tasks, not /proc's.
  const pid_t child = ::fork();
  if (child == 0) {
    // unshare moves only later children into the new namespace, not the caller, so a second fork
    // is needed to get a process inside it.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t inner = ::fork();
    if (inner == 0) {
      std::string log;
      const auto collector = Iterating(pinPath, &log);
      // gtest results recorded in a forked child never reach the parent, so the outcome travels as
      // an exit code: 0 walked as expected, 1 did not, 2 no new namespace, 3 the inner process
      // died of a signal.
      const bool walked =
          !collector->iterating() &&
          log.find(
              " WARN Cannot count processes with the task iterator, "
              "walking /proc path=" +
              pinPath + " reason=\"/proc belongs to another pid namespace\"") !=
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

}  // namespace
}  // namespace metrics
