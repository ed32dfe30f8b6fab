/*
 * Reads and parses text files of the proc file system. The Read functions for a process's stat,
 * schedstat and softirqs build a path through ProcRoot and hand the text to the matching Parse
 * function, which touches no file itself. Parsing works on views into that text, and what a result
 * keeps is copied out as strings or numbers. The parsers differ in strictness: a malformed stat or
 * a bad count in a known softirqs row is an error, while schedstat lines that do not fit are
 * passed over.
 */
#include "lib/procfs/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "lib/procfs/path_error.h"
#include "lib/text/quote.h"

namespace procfs {
namespace {

// Succeeds only when the whole of `s` is one number that fits T: "12" passes, while "", " 12",
// "+12" and "12a" do not. Do not use `out` after a failure: "12a" has already stored 12, while an
// overflow leaves it as it was.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Splits at runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view s) {
  // The views point into `s`, so they must not outlive its text.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Blanks at the end of the text leave an empty run, which is no field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

errors::Error ErrFileRead() { return errors::Error("Error Reading File"); }
errors::Error ErrFileParse() { return errors::Error("Error Parsing File"); }

errors::Result<ProcRoot> ProcRoot::Open(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(errors::Errorf("could not read {}: {}",
                                          text::Quote(path),
                                          PathError("stat", path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        errors::Errorf("mount point {} is not a directory", text::Quote(path)));
  }
  // Only the success of the call counts; the file-system type is not looked at.
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return std::unexpected(errors::Errorf("could not read {}: {}",
                                          text::Quote(path),
                                          PathError("statfs", path, errno)));
  }
  return ProcRoot(std::move(path));
}

std::string ProcRoot::Path(std::string_view name) const {
  if (!set()) return std::string(name);
  std::string out = path_;
  out += '/';
  out += name;
  return out;
}

errors::Result<std::vector<int>> ProcRoot::ListIds() const {
  // An unset root lists the working directory, which is also where the bare names from Path lead.
  const std::string dir = set() ? path_ : ".";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(PathError("open", dir, errno));
  std::vector<int> ids;
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or an older error would look like a failure here.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno == 0) break;
      const errors::Error cause = PathError("readdirent", dir, errno);
      // The system's error is the cause, so a directory that went away
      // reads as not-exist through the wrapping.
      return std::unexpected(errors::Error(
          fmt::format("{}: Cannot read file: [{}]: {}", ErrFileRead(),
                      fmt::join(names, " "), cause),
          cause));
    }
    const std::string_view name = e->d_name;
    names.emplace_back(name);
    int id = 0;
    // Names such as "." and "self" fail to parse and are left out, though they stay in `names` for
    // the error message.
    if (ParseNumber(name, id)) ids.push_back(id);
  }
  return ids;
}

errors::Result<std::string> ReadFile(const std::string& path,
                                     std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string data;
  std::array<char, 4096> buf;
  // Reads until end of file, since proc files commonly report a size of 0. With a limit of 5000
  // the first read asks for 4096 bytes and, if it is filled, the next for 904. Reaching the limit
  // is no error: the text is returned as far as it was read.
  while (data.size() < limit) {
    const ssize_t n =
        ::read(fd, buf.data(), std::min(buf.size(), limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

errors::Result<ProcessStat> ParseProcessStat(std::string_view text) {
  // Searching from both ends keeps a comm with parentheses whole: "12 (a) b) S" gives "a) b".
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos ||
      close < open) {
    return std::unexpected(
        errors::Errorf("{}: unexpected format, couldn't extract comm {}",
                       ErrFileParse(), text::Quote(text)));
  }
  ProcessStat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields 3 to 44 follow ") ", on the first line; scanned in place, since
  // this runs once per thread on the host.
  std::string_view rest =
      close + 2 <= text.size() ? text.substr(close + 2) : "";
  // Without a newline, find returns npos and the whole rest is kept.
  rest = rest.substr(0, rest.find('\n'));
  for (int field = 3; field <= 44; ++field) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\t') ++n;
    // Blanks were skipped above, so an empty token means the line has ended. A text that stops
    // right after the comm fails here at field 3.
    if (n == 0) return std::unexpected(errors::Error("unexpected EOF"));
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    if (field == 3) {
      stat.state = std::string(token);
      continue;
    }
    std::int64_t value = 0;
    if (!ParseNumber(token, value)) {
      std::uint64_t big = 0;  // some fields are unsigned 64-bit
      if (!ParseNumber(token, big))
        return std::unexpected(errors::Error("expected integer"));
    }
    // Fields count from 1, with the pid as 1 and the comm as 2. The others up to 44 are checked as
    // numbers and dropped; anything after 44 is ignored, so longer lines parse too.
    switch (field) {
      case 12:
        stat.majflt = value;
        break;
      case 14:
        stat.utime = value;
        break;
      case 15:
        stat.stime = value;
        break;
      case 20:
        stat.num_threads = value;
        break;
      case 22:
        stat.starttime = value;
        break;
      case 23:
        stat.vsize = value;
        break;
      case 24:
        stat.rss = value;
        break;
    }
  }
  return stat;
}

std::optional<double> ReadBootTime(const std::string& statPath) {
  const auto text = ReadFile(statPath);
  if (!text) return std::nullopt;
  // The leading newline ties the match to the start of a line, so other text ending in "btime" is
  // not taken. The 7 below is the length of this pattern.
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text->data() + at + 7;
  long long seconds = 0;
  // ParseNumber would refuse this, as more lines follow the number; from_chars stops at the first
  // character that is no digit.
  if (std::from_chars(begin, text->data() + text->size(), seconds).ec !=
      std::errc()) {
    return std::nullopt;
  }
  return static_cast<double>(seconds);
}

errors::Result<ProcessStat> ReadProcessStat(const ProcRoot& root, int id) {
  QM_ASSIGN_OR_RETURN(const std::string text,
                      ReadFile(root.Path(std::to_string(id) + "/stat")));
  return ParseProcessStat(text);
}

std::vector<CpuSchedStat> ParseSchedstat(std::string_view text) {
  std::vector<CpuSchedStat> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // A last line without a newline is taken whole, and `text` then becomes empty, which ends the
    // loop.
    std::string_view line = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "cpu<N>" then nine numbers, each after exactly one blank; the first
    // such run in the line counts, as a pattern search would find it.
    for (auto at = line.find("cpu"); at != std::string_view::npos;
         at = line.find("cpu", at + 1)) {
      std::string_view s = line.substr(at + 3);
      // nums[0] is the cpu number and nums[1] to nums[9] the counts. From "cpu0 1 2 3 4 5 6 700 80
      // 9" come running_ns 700, waiting_ns 80 and timeslices 9.
      std::array<std::string_view, 10> nums;
      bool ok = true;
      for (std::size_t k = 0; k < nums.size() && ok; ++k) {
        if (k > 0) {
          ok = !s.empty() && s[0] == ' ';
          if (ok) s.remove_prefix(1);
        }
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        ok = ok && n > 0;
        nums[k] = s.substr(0, n);
        s.remove_prefix(n);
      }
      // Goes on to the next "cpu" in the same line, not to the next line.
      if (!ok) continue;
      CpuSchedStat stat;
      stat.cpu = std::string(nums[0]);
      // Field 7, 8 and 9 count from the first number after the cpu name.
      if (ParseNumber(nums[7], stat.running_ns) &&
          ParseNumber(nums[8], stat.waiting_ns) &&
          ParseNumber(nums[9], stat.timeslices)) {
        out.push_back(std::move(stat));
      }
      // The first run that fits ends the search, even if one of its last three numbers overflowed
      // and the line gave no entry.
      break;
    }
  }
  return out;
}

errors::Result<std::vector<CpuSchedStat>> ReadSchedstat(const ProcRoot& root) {
  const std::string path = root.Path("schedstat");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // A read error once the file is open ends the list quietly.
  std::string text;
  // Read here and not through ReadFile, so no size limit applies.
  std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseSchedstat(text);
}

errors::Result<SoftirqCounts> ParseSoftirqs(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(errors::Errorf("{}: softirqs empty", ErrFileRead()));
  }
  SoftirqCounts counts;
  // Rows are found by label, so their order in the file does not matter. A label that is absent
  // leaves its vector empty, and rows with other labels are ignored.
  const std::pair<std::string_view, std::vector<std::uint64_t>*> kRows[] = {
      {"HI:", &counts.hi},           {"TIMER:", &counts.timer},
      {"NET_TX:", &counts.net_tx},   {"NET_RX:", &counts.net_rx},
      {"BLOCK:", &counts.block},     {"IRQ_POLL:", &counts.irq_poll},
      {"TASKLET:", &counts.tasklet}, {"SCHED:", &counts.sched},
      {"HRTIMER:", &counts.hrtimer}, {"RCU:", &counts.rcu},
  };
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The first line holds the CPU column names and is skipped unread, so a text of one line gives
    // empty counts.
    if (header) {
      header = false;
      continue;
    }
    const auto fields = Fields(line);
    if (fields.size() < 2) continue;
    for (const auto& [name, row] : kRows) {
      if (fields[0] != name) continue;
      // Filled apart and moved in whole, so a label that comes twice keeps its last row instead of
      // joining both.
      std::vector<std::uint64_t> values;
      values.reserve(fields.size() - 1);
      for (std::size_t i = 1; i < fields.size(); ++i) {
        std::uint64_t v = 0;
        if (!ParseNumber(fields[i], v)) {
          // ParseNumber tells only that it failed, so the conversion is repeated for the reason:
          // "12x" is invalid syntax, 18446744073709551616 is out of range.
          const auto [end, ec] = std::from_chars(
              fields[i].data(), fields[i].data() + fields[i].size(), v);
          (void)end;
          const errors::Error cause = errors::Errorf(
              "strconv.ParseUint: parsing {}: {}", text::Quote(fields[i]),
              ec == std::errc::result_out_of_range ? "value out of range"
                                                   : "invalid syntax");
          // The position is the label without its colon followed by the column from 0: "HI: 5 x"
          // fails at "HI1".
          return std::unexpected(
              errors::Errorf("{}: couldn't parse {} ({}{}): {}", ErrFileParse(),
                             text::Quote(fields[i]),
                             name.substr(0, name.size() - 1), i - 1, cause));
        }
        values.push_back(v);
      }
      *row = std::move(values);
    }
  }
  return counts;
}

errors::Result<SoftirqCounts> ReadSoftirqs(const ProcRoot& root) {
  QM_ASSIGN_OR_RETURN(const std::string text, ReadFile(root.Path("softirqs")));
  return ParseSoftirqs(text);
}

}  // namespace procfs
