// quillmark-bpf-pin: loads the task iterator and pins it where the agent,
// which never calls bpf() itself, can open and read it. Run once per boot
// by its own unit, with CAP_BPF, CAP_PERFMON and CAP_CHOWN; the pin (and the
// directory it is in) gets the group of the process, which the unit sets to
// the agent's, and is readable by that group alone.
//
// The bpf file system's root is root's alone (0700 root:root) where systemd
// mounts it; the agent's group is let through it (0710, that group) and no
// one else, and --unpin puts it back as it found it.
//
//   quillmark-bpf-pin [directory]           (default /sys/fs/bpf/quillmark)
//   quillmark-bpf-pin --unpin [directory]   removes the pin and directory

#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/bpf/task_iter.skel.h"

namespace {

constexpr const char* kDefaultDir = "/sys/fs/bpf/quillmark";
// The permissions of the bpf file system's root as systemd mounts it, and
// as this program leaves it for the agent's group. The kernel adds the
// sticky bit, which stays as it is.
constexpr mode_t kClosed = 0700;
constexpr mode_t kOpenToGroup = 0710;

int Fail(const char* what, const std::string& path, int err) {
  std::fprintf(stderr, "quillmark-bpf-pin: %s %s: %s\n", what, path.c_str(),
               std::strerror(err));
  return 1;
}

// Lets the process's group (the agent's) search `parent` when nobody but
// its owner can: a directory that others may already pass, or whose group
// has rights that someone chose, is left as it is.
int OpenToGroup(const std::string& parent) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0)
    return Fail("cannot look at", parent, errno);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & S_IXOTH) != 0 ||
      (st.st_gid == ::getgid() && (mode & S_IXGRP) != 0)) {
    return 0;
  }
  if ((mode & 077) != 0) {
    return Fail("cannot let the agent's group through (its mode is not 0700)",
                parent, EPERM);
  }
  if (::chown(parent.c_str(), static_cast<uid_t>(-1), ::getgid()) != 0 ||
      ::chmod(parent.c_str(), (mode & 07000) | kOpenToGroup) != 0) {
    return Fail("cannot let the agent's group through", parent, errno);
  }
  return 0;
}

// Undoes OpenToGroup: a directory still as it left it goes back to root's
// group and 0700.
int CloseToGroup(const std::string& parent) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || (st.st_mode & 0777) != kOpenToGroup ||
      st.st_gid != ::getgid()) {
    return 0;
  }
  if (::chown(parent.c_str(), static_cast<uid_t>(-1), 0) != 0 ||
      ::chmod(parent.c_str(), (st.st_mode & 07000) | kClosed) != 0) {
    return Fail("cannot close again", parent, errno);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool unpin = argc > 1 && std::strcmp(argv[1], "--unpin") == 0;
  const int first = unpin ? 2 : 1;
  if (argc > first + 1 || (argc == first + 1 && argv[first][0] == '-')) {
    std::fprintf(stderr, "usage: quillmark-bpf-pin [--unpin] [directory]\n");
    return 2;
  }
  const std::string dir = argc == first + 1 ? argv[first] : kDefaultDir;
  const std::string pin = dir + "/tasks";
  const std::size_t slash = dir.find_last_of('/');
  const std::string parent =
      slash == std::string::npos ? std::string() : dir.substr(0, slash);
  if (unpin) {
    // The agent reading it then walks /proc, saying so once.
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove", pin, errno);
    }
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove", dir, errno);
    }
    return parent.empty() ? 0 : CloseToGroup(parent);
  }
  // The agent's group may pass through the bpf file system's root but not
  // list it.
  if (!parent.empty()) {
    if (const int failed = OpenToGroup(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return Fail("cannot make", dir, errno);
  }
  task_iter* skel = task_iter::open_and_load();
  if (skel == nullptr)
    return Fail("cannot load the task iterator for", pin, errno);
  bpf_link* link = bpf_program__attach_iter(skel->progs.dump_task, nullptr);
  if (link == nullptr) {
    const int err = errno;
    task_iter::destroy(skel);
    return Fail("cannot attach the task iterator for", pin, err);
  }
  // A pin left from an earlier boot's program, or another program's, is
  // replaced: the agent reads whatever is pinned here.
  if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
    return Fail("cannot replace", pin, errno);
  }
  int status = 0;
  if (bpf_link__pin(link, pin.c_str()) != 0) {
    status = Fail("cannot pin", pin, errno);
  } else if (::chmod(pin.c_str(), 0440) != 0) {
    status = Fail("cannot set the mode of", pin, errno);
  } else {
    std::printf("quillmark-bpf-pin: task iterator pinned at %s\n", pin.c_str());
  }
  // The pin keeps the link and its program alive after this process exits.
  bpf_link__destroy(link);
  task_iter::destroy(skel);
  return status;
}
