/*
 * Decides whether standard error leads to the journal and, if so, marks each line with its
 * priority. WriteFd passes descriptor 2 to WriteStderr and others straight to WriteAll;
 * WriteStderr relies on the cached answer of StderrIsJournal.
 */
#include "src/logger/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "src/logger/output.h"

namespace logger {
namespace {

// Reads one unsigned decimal number from the front of `s`.
template <typename T>
bool TakeNumber(std::string_view& s, T& n) {
  // from_chars skips no blanks and reports overflow, so both make the number fail; `s` moves
  // forward on success alone.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

}  // namespace

Priority PriorityOf(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return Priority::kError;
    case Level::kWarning:
      return Priority::kWarning;
    case Level::kInfo:
      return Priority::kInfo;
    case Level::kDebug:
    case Level::kTrace:
      return Priority::kDebug;
  }
  // Reached just for a value outside the enumerators, such as a bad cast.
  return Priority::kError;
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view s(journal_stream);
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  if (!TakeNumber(s, dev) || !s.starts_with(':')) return false;
  s.remove_prefix(1);
  // The whole string must be used up: "8:1234" gives device 8 and inode 1234, while "8:1234x" is
  // refused.
  if (!TakeNumber(s, ino) || !s.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

bool StderrIsJournal() {
  static const bool journal = IsJournalStream(2, std::getenv("JOURNAL_STREAM"));
  return journal;
}

void AppendWithPriority(std::string& out, std::string_view text,
                        Priority priority) {
  const char prefix[] = {'<', static_cast<char>(priority), '>'};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The newline stays with its line, so "a\nb\n" at info becomes "<6>a\n<6>b\n" with no mark
    // after the last newline. Empty text adds nothing.
    const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

errors::Status WriteStderr(std::string_view text, Priority priority) {
  if (!StderrIsJournal()) return WriteAll(2, text);
  std::string line;
  // Eight spare bytes hold two three-byte marks; text with more lines may make the string grow.
  line.reserve(text.size() + 8);
  AppendWithPriority(line, text, priority);
  return WriteAll(2, line);
}

errors::Status WriteFd(int fd, std::string_view text, Priority priority) {
  return fd == 2 ? WriteStderr(text, priority) : WriteAll(fd, text);
}

}  // namespace logger
