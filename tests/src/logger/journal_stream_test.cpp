/*
 * Checks that a descriptor counts as the journal's stream only when the given "device:inode" text
 * equals what fstat reports for it, and that each line of a text gets its "<n>" priority prefix.
 */
#include "src/logger/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace logger {
namespace {

TEST(JournalStreamTest, OnlyTheDescriptorsOwnDeviceAndInodeMatch) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fd, (dev + ":" + ino).c_str()));
  // Near misses: neighbouring numbers, stray spaces, a sign, an extra or absent part. The whole
  // string has to match, not just a prefix.
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1),
        std::to_string(st.st_dev + 1) + ":" + ino, dev + ":" + ino + " ",
        dev + ":" + ino + ":1", " " + dev + ":" + ino, dev + ino, ":" + ino,
        dev + ":", "-" + dev + ":" + ino, std::string()}) {
    EXPECT_FALSE(IsJournalStream(fd, other.c_str())) << other;
  }
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  ::close(fd);
  // The text is still right, but the closed descriptor can no longer be examined.
  EXPECT_FALSE(IsJournalStream(fd, (dev + ":" + ino).c_str()));
}

TEST(JournalStreamTest, EveryLineGetsThePriority) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"one\n", "<3>one\n"},
      {"one\ntwo\n", "<3>one\n<3>two\n"},
      {"no end", "<3>no end"},
      {"\n\n", "<3>\n<3>\n"},
  };
  for (const auto& c : cases) {
    // Existing content must survive. Empty lines get a prefix too, but empty text gets none, and a
    // missing line end is not added.
    std::string out = "kept ";
    AppendWithPriority(out, c.text, Priority::kError);
    EXPECT_EQ(out, "kept " + c.want) << c.text;
  }
  std::string levels;
  for (const Level level : {Level::kFatal, Level::kError, Level::kWarning,
                            Level::kInfo, Level::kDebug}) {
    // The priorities are digit characters; fatal and error share "3".
    levels += static_cast<char>(PriorityOf(level));
  }
  EXPECT_EQ(levels, "33467");
}

}  // namespace
}  // namespace logger
