/* A task iterator: one qm_task_record per task (thread) of the reader's pid
 * namespace. Each open of the pinned iterator is a session of its own, and
 * the program keeps no state between tasks, so concurrent readers never see
 * each other's work. */
/* The kernel's types come before libbpf's headers, which use them. */
// clang-format off
#include "kernel_types.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
// clang-format on

#include "lib/procfs/task_record.h"

char LICENSE[] SEC("license") = "GPL";

/* The number of `task` in the namespace at `level` (the reader's). The
 * task's pointers are the kernel's own (BTF-typed), read directly. */
static int ns_nr(struct task_struct* task, unsigned int level) {
  struct pid* pid = task->thread_pid;
  if (!pid || level > 31) return 0;
  int nr = 0;
  bpf_core_read(&nr, sizeof(nr), &pid->numbers[level].nr);
  return nr;
}

SEC("iter/task")
int dump_task(struct bpf_iter__task* ctx) {
  struct task_struct* task = ctx->task;
  if (!task) return 0;
  struct task_struct* reader = bpf_get_current_task_btf();
  const unsigned int level = reader->thread_pid->level;

  struct qm_task_record r = {};
  r.magic = QM_TASK_RECORD_MAGIC;
  r.tid = ns_nr(task, level);
  r.tgid = ns_nr(task->group_leader, level);
  if (bpf_core_field_exists(task->__state)) {
    r.state = task->__state;
  } else {
    struct task_struct___pre_5_14* old = (void*)task;
    r.state = (unsigned int)BPF_CORE_READ(old, state);
  }
  r.exit_state = (unsigned int)task->exit_state;
  r.nr_threads = task->signal->nr_threads;
  bpf_seq_write(ctx->meta->seq, &r, sizeof(r));
  return 0;
}
