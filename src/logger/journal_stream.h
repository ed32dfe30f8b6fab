#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "src/logger/level.h"

namespace logger {

// Syslog priorities, which journald reads from a "<N>" at the start of each
// line it receives on a stream and stores as the line's priority.
enum class Priority : char {
  kError = '3',
  kWarning = '4',
  kInfo = '6',
  kDebug = '7',
};

// The priority of a service-log line: error for panic and fatal too, debug
// for trace.
Priority PriorityOf(Level level);

// Whether `fd` is the stream that systemd connected to the journal: its
// device and inode are the ones `journal_stream` ("DEV:INODE", the value of
// JOURNAL_STREAM) names. A descriptor merely inherited from a service's
// environment (a pipe to a test, a terminal, a file) does not match.
bool IsJournalStream(int fd, const char* journal_stream);

// Whether standard error is the journal's stream; looked at once, at the
// first call.
bool StderrIsJournal();

// Appends `text` to `out`, every line of it preceded by "<N>" of `priority`.
void AppendWithPriority(std::string& out, std::string_view text,
                        Priority priority);

// Writes `text` to standard error: with each line's priority when that is
// the journal, byte for byte as it is otherwise.
errors::Status WriteStderr(std::string_view text, Priority priority);

// Writes `text` to `fd`, as WriteStderr when `fd` is standard error.
errors::Status WriteFd(int fd, std::string_view text, Priority priority);

}  // namespace logger
