/* Another program's task iterator, for the agent to refuse: a text line per
 * task, as bpftool's own examples write. */
// clang-format off
#include "src/bpf/kernel_types.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

char LICENSE[] SEC("license") = "GPL";

SEC("iter/task")
int other_task(struct bpf_iter__task* ctx) {
  struct task_struct* task = ctx->task;
  if (!task) return 0;
  BPF_SEQ_PRINTF(ctx->meta->seq, "%8d %8d\n", task->tgid, task->pid);
  return 0;
}
