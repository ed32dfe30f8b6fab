/* One task as the task iterator writes it: shared by the BPF program and the
 * agent that reads the pinned iterator. Fixed-size, native byte order. */
#ifndef QUILLMARK_BPF_TASK_RECORD_H
#define QUILLMARK_BPF_TASK_RECORD_H

#define QM_TASK_RECORD_MAGIC 0x716d7431u /* "qmt1": the layout below */

struct qm_task_record {
  unsigned int magic;      /* QM_TASK_RECORD_MAGIC */
  int tid;                 /* in the reader's pid namespace */
  int tgid;                /* likewise: the thread group's leader */
  unsigned int state;      /* the task's state bits */
  unsigned int exit_state; /* EXIT_ZOMBIE, EXIT_DEAD or 0 */
  int nr_threads;          /* the thread group's, as /proc's num_threads */
};

#endif
