/*
 * Runs FileRotator on real files in a temporary directory and checks when a write first moves the
 * log to a numbered backup. Each test gives a path, a size limit and an age limit, writes lines,
 * then reads back the path and its ".1" to ".4" neighbours. Limits are checked before a write, so
 * the line that crosses the size limit still lands in the old file and the next one starts a new
 * file. Later tests break the file system under the rotator, or give it streams instead of files.
 */
#include "src/logger/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "quillmark.log").string(); }

  std::string Read(const std::string& path) const {
    // A missing file also reads as an empty string, so tests that care about absence ask Exists.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& path) const { return fs::exists(path); }

  test_support::TempDir temp_{"quillmark-rotator"};
  // Refers into temp_, which must stay declared above it because members are initialised in
  // declaration order.
  const fs::path& dir_ = temp_.path();
  std::string path_;
};

const std::string kLine60 = std::string(59, 'x') + "\n";

TEST_F(FileRotatorTest, FirstWriteCreatesTheFile) {
  FileRotator r(path_, 100, hours(1));
  EXPECT_FALSE(Exists(path_));  // nothing opened before the first write
  ASSERT_TRUE(r.Write("hello\n"));
  EXPECT_EQ(Read(path_), "hello\n");
}

TEST_F(FileRotatorTest, RotatesOnlyOnceTheSizeIsPassed) {
  FileRotator r(path_, 100, hours(1));
  ASSERT_TRUE(r.Write(kLine60));
  ASSERT_TRUE(r.Write(kLine60));  // 60 -> 120 bytes, still one file
  EXPECT_FALSE(Exists(path_ + ".1"));
  ASSERT_TRUE(r.Write("third\n"));  // 120 > 100: rotate first
  EXPECT_EQ(Read(path_ + ".1"), kLine60 + kLine60);
  EXPECT_EQ(Read(path_), "third\n");
}

TEST_F(FileRotatorTest, ThresholdZeroKeepsOneLinePerFile) {
  FileRotator r(path_, 0, hours(1));
  // The first write has nothing to move. From then on 2 bytes > 0, so "a" goes to .1 when "b"
  // arrives and to .2 when "c" does.
  for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(r.Write(line));
  EXPECT_EQ(Read(path_), "c\n");
  EXPECT_EQ(Read(path_ + ".1"), "b\n");
  EXPECT_EQ(Read(path_ + ".2"), "a\n");
}

TEST_F(FileRotatorTest, AgeZeroRotatesEveryLaterWrite) {
  // The 1 MiB size limit is out of reach, so only age can cause the rotation.
  FileRotator r(path_, 1 << 20, std::chrono::nanoseconds(0));
  ASSERT_TRUE(r.Write("a\n"));
  ASSERT_TRUE(r.Write("b\n"));
  EXPECT_EQ(Read(path_), "b\n");
  EXPECT_EQ(Read(path_ + ".1"), "a\n");
}

TEST_F(FileRotatorTest, SixRotationsKeepFiveFiles) {
  FileRotator r(path_, 0, hours(1));
  // Seven writes make six rotations. "6" stays at the path and "5" to "2" fill .1 to .4, five
  // files in all.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(r.Write(std::to_string(i) + "\n"));
  EXPECT_EQ(Read(path_), "6\n");
  EXPECT_EQ(Read(path_ + ".1"), "5\n");
  EXPECT_EQ(Read(path_ + ".4"), "2\n");
  EXPECT_FALSE(Exists(path_ + ".5"));
  // "0" and "1" were rotated out and deleted.
}

TEST_F(FileRotatorTest, GapsMoveAlong) {
  std::ofstream(path_ + ".1") << "one\n";
  std::ofstream(path_ + ".3") << "three\n";
  // 200 bytes are over the limit of 100, so the first write rotates: .3 moves to .4, .1 to .2 and
  // this file to .1. With no .2 to move up, .3 ends up absent.
  std::ofstream(path_) << std::string(200, 'z');
  FileRotator r(path_, 100, hours(1));
  ASSERT_TRUE(r.Write("new\n"));
  EXPECT_EQ(Read(path_ + ".2"), "one\n");
  EXPECT_EQ(Read(path_ + ".4"), "three\n");
  EXPECT_FALSE(Exists(path_ + ".3"));
}

TEST_F(FileRotatorTest, ABigFileFromBeforeIsRotatedByTheFirstWrite) {
  { std::ofstream(path_) << std::string(20'000'000, 'o'); }
  // The size already on disk counts, not just what this rotator wrote: 20,000,000 > 10,000,000.
  FileRotator r(path_, 10'000'000, hours(168));
  ASSERT_TRUE(r.Write("fresh\n"));
  EXPECT_EQ(fs::file_size(path_ + ".1"), 20'000'000u);
  EXPECT_EQ(Read(path_), "fresh\n");
}

TEST_F(FileRotatorTest, ASmallRecentFileIsAppendedTo) {
  { std::ofstream(path_) << "old\n"; }
  FileRotator r(path_, 100, hours(1));
  ASSERT_TRUE(r.Write("new\n"));
  EXPECT_EQ(Read(path_), "old\nnew\n");
}

TEST_F(FileRotatorTest, MissingDirectoriesAreCreated0755) {
  // A mask of 022 turns 0777 into 0755. It is put back right after the constructor, and the
  // directories are examined before any write, so the constructor itself has to create them.
  const mode_t old = ::umask(022);
  const std::string nested = (dir_ / "a" / "b" / "q.log").string();
  FileRotator r(nested, 100, hours(1));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(r.Write("x\n"));
}

TEST_F(FileRotatorTest, AFailedRotationRecoversOnceTheCauseIsGone) {
  FileRotator r(path_, 0, hours(1));
  ASSERT_TRUE(r.Write("a\n"));
  // P.4 is a directory that cannot be deleted like a file.
  fs::create_directories(path_ + ".4/blocker");
  // Rotation must clear .4 before the others can move up, so it stops here. This line is not kept
  // for later: after recovery .1 holds "a" and the path holds "b".
  const auto failed = r.Write("lost\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("remove " + path_ + ".4"),
            std::string::npos)
      << failed.error().message();
  fs::remove_all(path_ + ".4");
  ASSERT_TRUE(r.Write("b\n"));  // re-opens and rotates again
  EXPECT_EQ(Read(path_), "b\n");
  EXPECT_EQ(Read(path_ + ".1"), "a\n");
  ASSERT_TRUE(r.Write("c\n"));
  EXPECT_EQ(Read(path_), "c\n");
}

TEST_F(FileRotatorTest, AnUnopenableFileFailsEachWriteUntilFixed) {
  const std::string blocked = (dir_ / "sub" / "q.log").string();
  FileRotator r(blocked, 100, hours(1));
  // Swaps the directory for a plain file of the same name, so that opening the log inside it
  // fails.
  fs::remove_all(dir_ / "sub");
  std::ofstream((dir_ / "sub").string())
      << "a file where the directory should be";
  EXPECT_FALSE(r.Write("x\n").has_value());
  EXPECT_FALSE(r.Write("y\n").has_value());
  fs::remove(dir_ / "sub");
  fs::create_directory(dir_ / "sub");
  EXPECT_TRUE(r.Write("z\n").has_value());
  EXPECT_EQ(Read(blocked), "z\n");
}

// Streams take every line as it comes, however small the limits: nothing
// is created beside them, renamed or reported.
TEST_F(FileRotatorTest, StreamsAreWrittenAndNeverRotated) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end first, without blocking, returns at once and means the writer's open
  // finds a reader waiting.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    FileRotator r(fifo, 0, std::chrono::nanoseconds(0));
    for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(r.Write(line));
  }
  // The zeroed buffer is longer than the 6 bytes expected, which leaves a terminator for the
  // string comparison.
  char got[16] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 6);
  EXPECT_STREQ(got, "a\nb\nc\n");
  ::close(reader);
  EXPECT_FALSE(Exists(fifo + ".1"));

  // The process's own standard output, here a file the test reads.
  const std::string out = (dir_ / "stdout").string();
  const int saved = ::dup(1);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 1);
  {
    FileRotator r("/dev/stdout", 0, std::chrono::nanoseconds(0));
    // EXPECT rather than ASSERT: a failure must not return from the test before descriptor 1 is
    // restored below.
    for (const char* line : {"d\n", "e\n"}) EXPECT_TRUE(r.Write(line));
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(Read(out), "d\ne\n");

  FileRotator null("/dev/null", 0, std::chrono::nanoseconds(0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(null.Write("x\n"));
}

}  // namespace
}  // namespace logger
