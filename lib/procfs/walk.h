#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/procfs/procfs.h"

namespace procfs {

// An open directory of /proc, read with getdents64 into a buffer the caller
// keeps across directories: the process walk lists one directory per
// process and reads one stat file per thread, so nothing here allocates per
// entry. Not thread-safe; one per walk.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens `name` under `parent` (or the absolute `path` when parent < 0);
  // `path` names it in errors. The errors read like a ProcRoot's: a path
  // that is not there or is no directory. A directory that is there but
  // cannot be opened (no permission, no descriptor left) opens without
  // error and fails ListIds with "open <path>: <reason>".
  errors::Status Open(int parent, const char* name, const std::string& path);
  void Close();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // The numeric entries in directory order, into `ids` (cleared first).
  errors::Status ListIds(std::vector<int>& ids,
                         std::vector<char>& buffer) const;

  // Reads and parses <dir>/<id>/stat; `buffer` is reused between calls.
  errors::Result<ProcessStat> ReadStat(int id, std::string& buffer) const;

 private:
  int fd_ = -1;
  int open_errno_ = 0;  // why the directory found by Open did not open
  std::string path_;
};

}  // namespace procfs
