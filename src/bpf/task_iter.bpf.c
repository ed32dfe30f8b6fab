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

/* A counter /proc shows as it is, or 0 while it is below 0 (per-CPU parts
 * not folded in yet). */
static unsigned long long positive(long long v) { return v > 0 ? v : 0; }

/* The resident pages /proc shows: file, anonymous and shared memory. The
 * kernel's layout is told by a field of mm_struct, which the loader finds in
 * the kernel's own BTF: asking whether a type exists that the kernel lacks
 * would make it search the modules' BTF too, which needs CAP_SYS_ADMIN. */
static unsigned long long rss_pages(struct mm_struct* mm) {
  struct mm_struct___pre_6_2* old = (void*)mm;
  if (bpf_core_field_exists(old->rss_stat.count)) {
    return positive(BPF_CORE_READ(old, rss_stat.count[0].counter)) +
           positive(BPF_CORE_READ(old, rss_stat.count[1].counter)) +
           positive(BPF_CORE_READ(old, rss_stat.count[3].counter));
  }
  return positive(mm->rss_stat[0].count) + positive(mm->rss_stat[1].count) +
         positive(mm->rss_stat[3].count);
}

/* The thread group's figures, which /proc shows for the process. */
static void fill_process(struct qm_task_record* r, struct task_struct* task) {
  struct signal_struct* sig = task->signal;
  r->gone_utime = sig->utime;
  r->gone_stime = sig->stime;
  r->gone_runtime = sig->sum_sched_runtime;
  r->gone_maj_flt = sig->maj_flt;
  r->shown_utime = sig->prev_cputime.utime;
  r->shown_stime = sig->prev_cputime.stime;
  if (bpf_core_field_exists(task->start_boottime)) {
    r->start_time = task->start_boottime;
  }
  struct mm_struct* mm = task->mm;
  if (mm) {
    r->vm_pages = mm->total_vm;
    r->rss_pages = rss_pages(mm);
  }
  bpf_core_read(&r->comm, sizeof(r->comm), &task->comm);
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
  r.utime = task->utime;
  r.stime = task->stime;
  r.runtime = task->se.sum_exec_runtime;
  r.maj_flt = task->maj_flt;
  if (task == task->group_leader) fill_process(&r, task);
  bpf_seq_write(ctx->meta->seq, &r, sizeof(r));
  return 0;
}
