/* One task as the task iterator writes it: shared by the BPF program and the
 * agent that reads the pinned iterator. Fixed-size, native byte order. */
#ifndef QUILLMARK_BPF_TASK_RECORD_H
#define QUILLMARK_BPF_TASK_RECORD_H

#define QM_TASK_RECORD_MAGIC 0x716d7432u /* "qmt2": the layout below */

struct qm_task_record {
  unsigned int magic;      /* QM_TASK_RECORD_MAGIC */
  int tid;                 /* in the reader's pid namespace */
  int tgid;                /* likewise: the thread group's leader */
  unsigned int state;      /* the task's state bits */
  unsigned int exit_state; /* EXIT_ZOMBIE, EXIT_DEAD or 0 */
  int nr_threads;          /* the thread group's, as /proc's num_threads */
  /* The task's own CPU time (nanoseconds: sampled user and system time,
   * and the scheduler's exact run time) and major page faults. */
  unsigned long long utime, stime, runtime, maj_flt;
  /* The rest is the thread group's, on its leader's record only (zero on
   * the other threads'). What its threads that are gone had used: */
  unsigned long long gone_utime, gone_stime, gone_runtime, gone_maj_flt;
  /* The user and system time /proc showed last (the kernel keeps the
   * split it shows from going back). */
  unsigned long long shown_utime, shown_stime;
  unsigned long long start_time; /* nanoseconds after boot */
  unsigned long long vm_pages;   /* virtual memory */
  unsigned long long rss_pages;  /* file, anonymous and shared memory */
  char comm[16];                 /* the leader's name, NUL-terminated */
};

#endif
