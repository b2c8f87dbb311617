/* The guest kernel's objects, handles and memory: the table of objects reached
 * through guest handles, the events that host code signals, shared and transfer
 * memory, and the guest's memory map with the heap and the alias region. One lock,
 * g_klock, guards all of it and the thread state of kernel_thread.h (included at the
 * end). Guest memory is host memory at the same address: the kernel commits pages
 * and records what lies where, it never copies on the map's behalf. */
#ifndef QUILL_KERNEL_H
#define QUILL_KERNEL_H

#include "result.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Objects and handles ------------------------------------------------------ */


/* The header of every object in the handle table. Objects are allocated zeroed and
 * never freed: a service may keep a pointer after the guest closed its handles. */
typedef struct KernelObject {
    uint32_t type;
    uint32_t refs;    /* handle-table slots naming it */
    uint8_t signaled; /* guarded by g_klock */
} KernelObject;

/* Both handles of an event (write end, read end) name the one object. */
typedef struct KernelEvent {
    KernelObject header;
} KernelEvent;

struct ServiceObject;
typedef struct KernelSession {
    KernelObject header;
    struct ServiceObject *service;
    struct ServiceObject **domain; /* 256 slots once the session became a domain */
} KernelSession;

typedef struct KernelSharedMemory KernelSharedMemory;
typedef void (*KernelMapFn)(KernelSharedMemory *memory);
struct KernelSharedMemory {
    KernelObject header;
    uint64_t size;
    uint64_t address;   /* where the guest mapped it; 0 until then */
    KernelMapFn on_map; /* runs right after each mapping, outside g_klock */
};

typedef struct KernelTransferMemory {
    KernelObject header;
    uint64_t address, size;
} KernelTransferMemory;

#define KERNEL_HANDLE_FIRST 0x101u
#define KERNEL_HANDLE_LAST 0x10FFu
#define KERNEL_CURRENT_THREAD 0xFFFF8000u /* the caller's own thread */

/* The one kernel lock, plain and not recursive: nothing below that takes it may be
 * called while holding it, except kernel_signal, which needs it held. */
extern pthread_mutex_t g_klock;

/* The object behind a handle, or null; 0xFFFF8000 is the calling guest thread (null
 * on a host thread). Takes no lock. */
KernelObject *handle_get(uint32_t handle);
/* Enters an object in the lowest free slot; the 4,096th live handle is fatal. */
uint32_t kernel_new_handle(KernelObject *object);
/* Sets the flag and wakes every handle waiter; hold g_klock around it. */
void kernel_signal(KernelObject *object);
/* A new event with its write handle made first, then its read handle. */
KernelEvent *kernel_create_event_pair(uint32_t *write_handle, uint32_t *read_handle);
KernelSharedMemory *kernel_create_shared_memory(uint64_t size, KernelMapFn on_map, uint32_t *handle);

/* The event calls, each under g_klock: 0 or 0xE401 (0xFA01 for resetting an event
 * that is not signaled). */
uint32_t kernel_signal_event(uint32_t handle);
uint32_t kernel_clear_event(uint32_t handle);
uint32_t kernel_reset_signal(uint32_t handle);
/* Empties a handle slot; always 0. */
uint32_t kernel_close_handle(uint32_t handle);
uint32_t kernel_create_transfer_memory(uint64_t address, uint64_t size, uint32_t *handle);

/* ---- The memory map ------------------------------------------------------------ */

enum {
    KMEM_FREE = 0,
    KMEM_CODE = 3,
    KMEM_CODE_DATA = 4,
    KMEM_NORMAL = 5,
    KMEM_SHARED = 6,
    KMEM_STACK = 0x0B,
    KMEM_THREAD_LOCAL = 0x0C,
};
enum { KPERM_R = 1, KPERM_RW = 3, KPERM_RX = 5 };

#define KERNEL_MAX_REGIONS 1024
#define KERNEL_HEAP_MAX 0xD0000000ull
#define KERNEL_ALIAS_SIZE 0x300000000ull
#define KERNEL_QUERY_END 0x8000000000ull /* the last gap ends here */

typedef struct KernelRegion {
    uint64_t address, size;
    uint32_t state, permission;
} KernelRegion;

/* The fixed areas and every module's three regions; once, after the modules load. */
void kernel_init(void);
/* Commits the pages and inserts the region after any at the same address; false
 * (nothing inserted) when the host refuses the commit. The 1,025th is fatal. */
bool kernel_add_region(uint64_t address, uint64_t size, uint32_t state, uint32_t permission);
/* Removes the first region starting at the address, if any. */
void kernel_remove_region(uint64_t address);
/* Addresses and sizes of the writable regions other than stacks and thread-local
 * areas, in address order, at most `max`; their count. */
int kernel_data_regions(uint64_t *addresses, uint64_t *sizes, int max);
/* A copy of the map in address order, at most `max` entries; the count. */
int kernel_regions(KernelRegion *out, int max);
/* -1 outside the alias region, 0 for a page not mapped (or no bitmap yet), 1 mapped. */
int kernel_phys_state(uint64_t address);
/* The larger of the heap size and the alias region's high-water mark. */
uint64_t kernel_heap_size(void);

/* The last heap size given plus every loaded module's image: the guest's used memory. */
uint64_t kernel_used_memory(void);

/* The memory calls; results as the guest sees them. */
uint32_t kernel_set_heap_size(uint64_t size, uint64_t *address);
uint32_t kernel_map_memory(uint64_t destination, uint64_t source, uint64_t size);
uint32_t kernel_unmap_memory(uint64_t destination, uint64_t source, uint64_t size);
/* Fills the 40-byte record at the guest address `out`. */
uint32_t kernel_query_memory(uint64_t out, uint64_t address);
uint32_t kernel_map_shared_memory(uint32_t handle, uint64_t address, uint64_t size);
uint32_t kernel_unmap_shared_memory(uint64_t address);
uint32_t kernel_map_physical(uint64_t address, uint64_t size, bool map);

/* True when [address, address + size) lies inside the guest window. */
bool kernel_guest_range(uint64_t address, uint64_t size);

#ifdef __cplusplus
}

/* Holds g_klock for the scope it lives in. */
struct KernelLock {
    KernelLock() { pthread_mutex_lock(&g_klock); }
    ~KernelLock() { pthread_mutex_unlock(&g_klock); }
    KernelLock(const KernelLock &) = delete;
    KernelLock &operator=(const KernelLock &) = delete;
};
#endif

#include "kernel_thread.h"

#endif
