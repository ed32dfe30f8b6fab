// quillmark-bpf-pin: loads the task iterator and pins it where the agent,
// which never calls bpf() itself, can open and read it. Run once per boot
// by its own unit, with CAP_BPF and CAP_PERFMON; the pin (and the directory
// it is in) gets the group of the process, which the unit sets to the
// agent's, and is readable by that group alone.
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

int Fail(const char* what, const std::string& path, int err) {
  std::fprintf(stderr, "quillmark-bpf-pin: %s %s: %s\n", what, path.c_str(),
               std::strerror(err));
  return 1;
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
  if (unpin) {
    // The agent reading it then walks /proc, saying so once.
    if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove", pin, errno);
    }
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove", dir, errno);
    }
    return 0;
  }
  // The agent's group may pass through the bpf file system's root (systemd
  // mounts it for root alone) but not list it.
  const std::string parent = dir.substr(0, dir.find_last_of('/'));
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) == 0 &&
      (st.st_mode & S_IXGRP) == 0 &&
      ::chmod(parent.c_str(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH) != 0) {
    return Fail("cannot open up", parent, errno);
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
