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

std::string Records(const std::vector<qm_task_record>& records) {
  std::string bytes(records.size() * sizeof(qm_task_record), '\0');
  std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

TEST(ReadTaskIteratorTest, ReadsWholeRecordsAndRefusesAnythingElse) {
  test_support::TempDir dir("quillmark-task-iterator");
  const qm_task_record leader{QM_TASK_RECORD_MAGIC, 7, 7, 0x1, 0, 2};
  const qm_task_record thread{QM_TASK_RECORD_MAGIC, 8, 7, 0x0, 0, 2};
  const qm_task_record zombie{QM_TASK_RECORD_MAGIC, 9, 9, 0x0, 0x20, 1};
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
      EXPECT_EQ((*tasks)[2].state_bits, 0x20ull << 32);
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
