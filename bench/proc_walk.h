#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Reads every thread's stat file; returns the number read, -1 on failure. */
long MinimalProcWalk(void);

#ifdef __cplusplus
}
#endif
