/*
 * Checks the parsers on text built in memory, then the directory handling on a temporary tree and
 * on the live /proc. The parser tests pass strings straight to the Parse functions and need no
 * files, while ProcRoot and Dir meet real directories, a lowered descriptor limit and a killed
 * child. Error texts are compared whole, so rewording a message breaks a test. IsNotExist is
 * checked separately, because a process can vanish between being listed and being read.
 */
#include "lib/procfs/procfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "lib/procfs/walk.h"
#include "tests/support/temp_dir.h"

namespace procfs {
namespace {

// Builds a stat line of 52 fields: pid, name, state and parent pid first, then fields 5 to 52 as
// zeros except field 20, the thread count. The name goes in unescaped, so blanks and parentheses
// land in the line as they are.
std::string StatLine(std::string_view comm, std::string_view state,
                     int threads) {
  std::string s = "42 (" + std::string(comm) + ") " + std::string(state) + " 1";
  for (int field = 5; field <= 52; ++field) {
    s += ' ';
    s += field == 20 ? std::to_string(threads) : "0";
  }
  return s + "\n";
}

TEST(ProcessStatTest, CommStateAndThreads) {
  struct Case {
    std::string comm;
    std::string state;
    int threads;
  };
  const Case cases[] = {
      {"bash", "S", 1},    {"kworker/0:1H", "I", 1}, {"with blanks", "R", 7},
      {"x) Z (y", "D", 3},  // a ") Z" inside the name is not the state
      {"", "Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comm);
    // The name "x) Z (y" makes the line begin 42 (x) Z (y) D. Cutting the name at the first
    // closing parenthesis would give the state Z; cutting at the last one gives D.
    const auto stat = ParseProcessStat(StatLine(c.comm, c.state, c.threads));
    ASSERT_TRUE(stat) << stat.error().message();
    EXPECT_EQ(stat->comm, c.comm);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->num_threads, c.threads);
  }
}

// The figures a process reports of itself, each from its own field.
TEST(ProcessStatTest, CpuStartAndMemoryFields) {
  std::string line = "42 (self) S 1";
  for (int field = 5; field <= 52; ++field) {
    // The value is the field number times 100, so a reader that is off by one field yields its
    // neighbour's figure: utime, field 14, must be 1400 and not 1500.
    line += ' ' + std::to_string(field * 100);
  }
  const auto stat = ParseProcessStat(line + "\n");
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->utime, 1400);
  EXPECT_EQ(stat->stime, 1500);
  EXPECT_EQ(stat->num_threads, 2000);
  EXPECT_EQ(stat->starttime, 2200);
  EXPECT_EQ(stat->vsize, 2300);
  EXPECT_EQ(stat->rss, 2400);
}

TEST(ProcessStatTest, Errors) {
  EXPECT_EQ(ParseProcessStat("42 bash S 1").error().message(),
            "Error Parsing File: unexpected format, couldn't extract comm \"42 "
            "bash S 1\"");
  // The line stops at field 6, before the parser has all it needs.
  EXPECT_EQ(ParseProcessStat("42 (bash) S 1 2 3").error().message(),
            "unexpected EOF");
  std::string bad = StatLine("bash", "S", 1);
  // The first match is the parent pid in field 4, not the thread count further on. A field that
  // the tests above never look at must still be a number.
  bad.replace(bad.find(" 1 "), 3, " x ");
  EXPECT_EQ(ParseProcessStat(bad).error().message(), "expected integer");
}

TEST(SchedstatTest, CpuLinesOnly) {
  // The short cpu5 line is left out like cpu4, without failing the whole text. The seventh, eighth
  // and ninth numbers after the name are running time, waiting time and timeslices.
  const auto stats = ParseSchedstat(
      "version 15\ntimestamp 4295\n"
      "cpu0 0 0 0 0 0 0 2000000000 300 40\n"
      "domain0 3 0 0 0 0 0 0 0 0 0 0\n"
      "cpu3 0 0 0 0 0 0 1500000000 0 7\n"
      "cpu4 0 0 0 0 0 0 99999999999999999999 0 7\n"  // field 7 beyond 64 bits
      "cpu5 1 2 3\n");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].cpu, "0");
  EXPECT_EQ(stats[0].running_ns, 2'000'000'000u);
  EXPECT_EQ(stats[0].waiting_ns, 300u);
  EXPECT_EQ(stats[0].timeslices, 40u);
  EXPECT_EQ(stats[1].cpu, "3");
  EXPECT_EQ(stats[1].running_ns, 1'500'000'000u);
}

TEST(SoftirqsTest, RowsAndErrors) {
  // The unknown BOGUS row is passed over and the RCU row without counts adds nothing. The later
  // RCU row gives one count although the header names two CPUs.
  const auto counts = ParseSoftirqs(
      "                    CPU0       CPU1\n"
      "          HI:          1          2\n"
      "       TIMER:        300     400000\n"
      "       BOGUS:          9          9\n"
      "         RCU:\n"
      "         RCU:          5\n");
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->hi, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(counts->timer, (std::vector<std::uint64_t>{300, 400000}));
  EXPECT_EQ(counts->rcu, (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(counts->net_rx.empty());

  EXPECT_EQ(ParseSoftirqs("").error().message(),
            "Error Reading File: softirqs empty");
  // TIMER1 joins the row name and the column counted from zero, so it points at the second count.
  EXPECT_EQ(ParseSoftirqs("CPU0 CPU1\n TIMER: 1 x\n").error().message(),
            "Error Parsing File: couldn't parse \"x\" (TIMER1): "
            "strconv.ParseUint: parsing "
            "\"x\": invalid syntax");
}

TEST(ProcRootTest, OpenChecksAndListing) {
  const test_support::TempDir dir("quillmark-procfs");
  // 0042 is all digits and is listed as 42; self and 4x are not whole numbers and are left out.
  for (const char* name : {"1", "23", "self", "4x", "0042"}) {
    std::filesystem::create_directory(dir / name);
  }
  std::ofstream(dir / "file") << "x";
  const auto root = ProcRoot::Open(dir.path().string());
  ASSERT_TRUE(root);
  auto ids = root->ListIds();
  ASSERT_TRUE(ids);
  // Directory order is up to the file system, so the ids are sorted before they are compared.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<int>{1, 23, 42}));
  EXPECT_EQ(root->Path("softirqs"), dir / "softirqs");
  // A default root puts no directory in front, which leaves the path relative.
  EXPECT_EQ(ProcRoot().Path("softirqs"), "softirqs");

  const auto missing = ProcRoot::Open(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read \"" + (dir / "none") +
                                           "\": stat " + (dir / "none") +
                                           ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(ProcRoot::Open(dir / "file").error().message(),
            "mount point \"" + (dir / "file") + "\" is not a directory");
  const auto gone = ReadProcessStat(*root, 99);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotExist());
}

TEST(ProcRootTest, TheRealProcReadsItself) {
  const auto root = ProcRoot::Open("/proc");
  ASSERT_TRUE(root);
  const auto stat = ReadProcessStat(*root, ::getpid());
  ASSERT_TRUE(stat) << stat.error().message();
  // The process is running while it reads its own stat, hence R.
  EXPECT_EQ(stat->state, "R");
  EXPECT_GE(stat->num_threads, 1);
}

// A task directory that is missing fails to open, one that is there but
// cannot be opened fails to list, each naming the system call that failed.
TEST(DirTest, OpenAndListErrorsNameTheirStep) {
  test_support::TempDir dir("procfs-dir");
  std::filesystem::create_directory(dir / "task");
  const std::string missing = dir / "none";
  Dir d;
  // A failed Open leaves d usable: the same object is opened again below.
  const auto gone = d.Open(-1, nullptr, missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "could not read \"" + missing +
                                        "\": stat " + missing +
                                        ": no such file or directory");
  EXPECT_TRUE(gone.error().IsNotExist());

  // No descriptor left: the directory is there but does not open.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest unused number. With 0 to 4 in use it gives 5, and a limit of 5 then
  // allows no number above 4, so the next open fails.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string path = dir / "task";
  // Open succeeds with no descriptor left, and the failure comes out in ListIds, even though the
  // limit is back to normal by then. The limit is restored before the assertion, because a failed
  // assertion returns at once and would leave later tests short of descriptors.
  const auto opened = d.Open(-1, nullptr, path);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<int> ids;
  std::vector<char> buffer;
  const auto listed = d.ListIds(ids, buffer);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "open " + path + ": too many open files");
}

// A process that exits and is reaped while the walk holds its task directory
// open: listing it fails as not-exist, so the walk skips the process like any
// other that went away, instead of failing the whole collection.
TEST(DirTest, TaskListOfAReapedProcessIsNotExist) {
  // The child just waits for a signal; _exit keeps it out of the rest of the test program should
  // pause return.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child) + "/task";
  Dir task;
  // The directory is opened while the child is alive. The kill and waitpid come before the
  // assertion, so a failed open leaves no child behind, and waitpid makes sure the process is gone
  // before the listing starts.
  const auto opened = task.Open(-1, nullptr, path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<int> ids;
  std::vector<char> buffer;
  const auto listed = task.ListIds(ids, buffer);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "Error Reading File: Cannot read file: []: readdirent " + path +
                ": no such file or directory");
  EXPECT_TRUE(listed.error().IsNotExist());
}

}  // namespace
}  // namespace procfs
