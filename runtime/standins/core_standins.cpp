// Core modules that start-up calls before they are written.
#include "kernel.h"

void kernel_init(void) {}
GuestThread *kernel_create_main_thread(uint64_t, uint64_t, int32_t) { return nullptr; }
void kernel_run_main(GuestThread *, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {}
uint32_t kernel_thread_handle(const GuestThread *) { return 0; }
GuestCpu *kernel_current_cpu(void) { return nullptr; }
int kernel_phys_state(uint64_t) { return -1; }
