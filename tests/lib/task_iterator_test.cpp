/*
 * Tests the path from raw task records to the figures of a whole process. ReadTaskIterator turns a
 * file of fixed-size binary records into tasks, and IteratedProcess adds these up into fault
 * counts and CPU times. The state letter and the split of run time are also tested alone, with
 * tables. The files are built from records in memory and written to a temporary directory.
 */
#include "lib/procfs/task_iterator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "lib/procfs/task_record.h"
#include "tests/support/temp_dir.h"

namespace procfs {
namespace {

TEST(TaskStateLetterTest, MapsStateBitsAsProcShowsThem) {
  struct Case {
    std::uint32_t state, exit_state;
    char want;
  };
  // Some letters hang on a combination and not on one bit: 0x402 contains the 0x2 that alone gives
  // 'D', yet must give 'I'.
  const Case cases[] = {
      {0x0, 0, 'R'},
      {0x1, 0, 'S'},
      {0x2, 0, 'D'},
      {0x4, 0, 'T'},
      {0x8, 0, 't'},
      {0x0, 0x10, 'X'},
      {0x0, 0x20, 'Z'},
      {0x40, 0, 'P'},
      {0x402, 0, 'I'},
      {0x102, 0, 'D'},   // killable: wake-kill and
                         // uninterruptible
      {0x2001, 0, 'S'},  // freezable sleep
      {0x1000, 0, 'D'},  // waiting on an RT lock
      {0x8000, 0, 'D'},  // frozen
      {0x1, 0x20, 'Z'},  // exit state over the rest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskStateLetter(c.state, c.exit_state), c.want)
        << std::hex << c.state << " " << c.exit_state;
  }
}

TEST(AdjustedCpuTimeTest, SplitsTheRunTimeAsTheKernelDoesForProc) {
  struct Case {
    const char* name;
    std::uint64_t utime, stime, runtime, shownUtime, shownStime;
    std::uint64_t wantUtime, wantStime;
  };
  // Where both tick counts are set, the system part is runtime * stime / (stime + utime), rounded
  // down, and the user part is the rest: 10 * 2 / 3 gives 6, leaving 4. Neither part may drop
  // below what was already shown: in the sixth case 750 system would leave 250 user, so user stays
  // at 500 and system gets the other 500.
  const Case cases[] = {
      {"in the sampled ratio", 300, 100, 800, 0, 0, 600, 200},
      {"no system ticks yet: all user", 0, 0, 50, 0, 0, 50, 0},
      {"no user ticks: all system", 0, 40, 90, 0, 0, 0, 90},
      {"run time not past what was shown", 300, 100, 800, 700, 150, 700, 150},
      {"system held where the ratio drops", 100, 100, 1000, 0, 600, 400, 600},
      {"user held where the ratio rises", 100, 300, 1000, 500, 100, 500, 500},
      {"rounds down as the kernel's division", 1, 2, 10, 0, 0, 4, 6},
      // A 64-bit product would overflow.
      {"large", 1ull << 40, 1ull << 40, 1ull << 50, 0, 0, 1ull << 49,
       1ull << 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdjustedCpuTime(c.utime, c.stime, c.runtime, c.shownUtime,
                              c.shownStime),
              std::make_pair(c.wantUtime, c.wantStime));
  }
}

std::string Records(const std::vector<qm_task_record>& records) {
  std::string bytes(records.size() * sizeof(qm_task_record), '\0');
  std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

qm_task_record Record(int tid, int tgid, unsigned state, unsigned exitState,
                      int threads) {
  // Value-initialising zeroes the fields not set here, so counters a test does not name add
  // nothing to the totals.
  qm_task_record r{};
  r.magic = QM_TASK_RECORD_MAGIC;
  r.tid = tid;
  r.tgid = tgid;
  r.state = state;
  r.exit_state = exitState;
  r.nr_threads = threads;
  return r;
}

TEST(ReadTaskIteratorTest, ReadsWholeRecordsAndRefusesAnythingElse) {
  test_support::TempDir dir("quillmark-task-iterator");
  qm_task_record leader = Record(7, 7, 0x1, 0, 2);
  leader.utime = 30;
  leader.stime = 10;
  leader.runtime = 50;
  leader.maj_flt = 2;
  leader.gone_utime = 3;
  leader.gone_maj_flt = 1;
  leader.start_time = 1'230'000'000;
  leader.vm_pages = 100;
  leader.rss_pages = 20;
  // The literal holds 8 letters, 7 written NULs and its own terminator, exactly the 16 bytes
  // copied.
  std::memcpy(leader.comm, "postgres\0\0\0\0\0\0\0", 16);
  qm_task_record thread = Record(8, 7, 0x0, 0, 2);
  thread.utime = 5;
  thread.maj_flt = 4;
  const qm_task_record zombie = Record(9, 9, 0x0, 0x20, 1);
  qm_task_record foreign = thread;
  foreign.magic = 0x12345678;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"records", Records({leader, thread, zombie}), ""},
      {"cut short", Records({leader, thread}).substr(0, 30),
       "30 bytes are no whole number of task records"},
      {"another layout", Records({leader, foreign}),
       "not the task iterator of this agent"},
      {"empty", "", "no task records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(path, std::ios::binary) << c.bytes;
    const auto tasks = ReadTaskIterator(path);
    if (c.error.empty()) {
      ASSERT_TRUE(tasks.has_value()) << tasks.error().message();
      ASSERT_EQ(tasks->size(), 3u);
      EXPECT_EQ((*tasks)[0].tid, 7);
      EXPECT_EQ((*tasks)[0].state, 'S');
      EXPECT_EQ((*tasks)[0].num_threads, 2);
      EXPECT_EQ((*tasks)[0].state_bits, 0x1u);
      EXPECT_EQ((*tasks)[1].tgid, 7);
      EXPECT_EQ((*tasks)[1].state, 'R');
      EXPECT_EQ((*tasks)[2].state, 'Z');
      // The exit state sits in the upper 32 bits, above the plain state.
      EXPECT_EQ((*tasks)[2].state_bits, 0x20ull << 32);
      EXPECT_EQ((*tasks)[0].name(), "postgres");
      EXPECT_EQ((*tasks)[0].vm_pages, 100u);
      EXPECT_EQ((*tasks)[0].rss_pages, 20u);
      EXPECT_EQ((*tasks)[0].start_time, 1'230'000'000u);
      // The process: both threads and what its gone threads used.
      IteratedProcess p;
      // The thread is added before its leader, so the totals cannot depend on the leader coming
      // first. Faults are 4 + 2 + 1 = 7.
      p.Add((*tasks)[1]);
      p.Add((*tasks)[0]);
      EXPECT_EQ(p.MajorFaults(), 7u);
      // User ticks are 30 + 5 + 3 = 38 and system ticks 10, so of the run time of 50 the system
      // part is 50 * 10 / 48 = 10 and the user part 40.
      EXPECT_EQ(p.Cpu(), std::make_pair(std::uint64_t{40}, std::uint64_t{10}));
    } else {
      ASSERT_FALSE(tasks.has_value());
      EXPECT_NE(tasks.error().message().find(c.error), std::string::npos)
          << tasks.error().message();
    }
  }
  const auto missing = ReadTaskIterator(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace procfs
