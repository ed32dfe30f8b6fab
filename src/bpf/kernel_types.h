/* The few kernel types the task iterator reads, as the running kernel's BTF
 * describes them: field offsets are relocated when the program is loaded
 * (CO-RE), so only the names and types must match, not the layout. */
#ifndef QUILLMARK_BPF_KERNEL_TYPES_H
#define QUILLMARK_BPF_KERNEL_TYPES_H

typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef int __s32;
typedef long long __s64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
enum { false = 0, true = 1 };

#pragma clang attribute push(__attribute__((preserve_access_index)), \
                             apply_to = record)

struct pid_namespace;

struct upid {
  int nr;
  struct pid_namespace* ns;
};

struct pid {
  unsigned int level;
  struct upid numbers[1];
};

struct signal_struct {
  int nr_threads;
};

struct task_struct {
  unsigned int __state; /* "state" before 5.14 */
  int exit_state;
  int pid;
  int tgid;
  struct task_struct* group_leader;
  struct signal_struct* signal;
  struct pid* thread_pid;
};

/* Kernels before 5.14 name the state field "state" (a long). */
struct task_struct___pre_5_14 {
  long state;
};

struct seq_file;

struct bpf_iter_meta {
  struct seq_file* seq;
  __u64 session_id;
  __u64 seq_num;
};

struct bpf_iter__task {
  struct bpf_iter_meta* meta;
  struct task_struct* task;
};

#pragma clang attribute pop

#endif
