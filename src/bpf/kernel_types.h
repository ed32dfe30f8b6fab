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

struct prev_cputime {
  __u64 utime;
  __u64 stime;
};

struct signal_struct {
  int nr_threads;
  __u64 utime;
  __u64 stime;
  struct prev_cputime prev_cputime;
  unsigned long maj_flt;
  unsigned long long sum_sched_runtime;
};

/* The resident-memory counters: per-CPU counters since 6.2, of which /proc
 * shows the folded count. */
struct percpu_counter {
  __s64 count;
};

struct mm_struct {
  unsigned long total_vm;
  struct percpu_counter rss_stat[4];
};

/* Before 6.2 they were plain atomic counters. */
struct atomic_long___pre_6_2 {
  __s64 counter;
};
struct mm_rss_stat {
  struct atomic_long___pre_6_2 count[4];
};
struct mm_struct___pre_6_2 {
  struct mm_rss_stat rss_stat;
};

struct sched_entity {
  __u64 sum_exec_runtime;
};

struct task_struct {
  unsigned int __state; /* "state" before 5.14 */
  int exit_state;
  int pid;
  int tgid;
  struct sched_entity se;
  struct mm_struct* mm;
  struct task_struct* group_leader;
  struct signal_struct* signal;
  struct pid* thread_pid;
  __u64 utime;
  __u64 stime;
  __u64 start_boottime; /* since 5.5 */
  unsigned long maj_flt;
  char comm[16];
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
