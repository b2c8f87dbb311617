/* The guest kernel: objects, handles, memory and threads. */
#ifndef QUILL_KERNEL_H
#define QUILL_KERNEL_H

#include "cpu.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GuestThread GuestThread;

/* Once, after the modules are loaded and before the dispatch tables are built. */
void kernel_init(void);
/* The main thread, its stack just below the stack region's end. */
GuestThread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int32_t priority);
/* Sets x0..x4 and starts the thread. */
void kernel_run_main(GuestThread *thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4);
/* The calling thread's guest context, or null on a host thread. */
GuestCpu *kernel_current_cpu(void);
/* -1 outside the alias region, 0 when no physical memory is mapped at the address,
 * 1 when it is. */
int kernel_phys_state(uint64_t address);
/* The handle of a thread in the handle table. */
uint32_t kernel_thread_handle(const GuestThread *thread);

#ifdef __cplusplus
}
#endif
#endif
