/* demo_run and demo_worker: the demo reaches the kernel the way the game does, through
 * supervisor calls, and reports every step with OutputDebugString ("[guest] demo:
 * ..."). A wrong result is a brk, which ends the program in the fatal report naming
 * the step. demo_run ends the process with ExitProcess. */
#include "quillgen.h"

#include "demo.h"

#include <string.h>

/* The demo's guest memory, on its heap. */
#define HEAP 0x7240000000ull
#define HEAP_SIZE 0x400000ull
#define QUERY_RECORD (HEAP + 0x1000)
#define BLOCK (HEAP + 0x2000) /* shared with the worker */
#define MUTEX (BLOCK + 0)
#define KEY (BLOCK + 4)
#define ADDRESS (BLOCK + 8)
#define COUNTER (BLOCK + 12)
#define WORKER (BLOCK + 16)
#define WORKER_STACK_TOP (HEAP + 0x100000)
#define WAITERS 0x40000000u

#define MS 1000000ull

/* svc #n at a made-up guest address of the step. */
static void svc(GuestCpu *cpu, uint32_t n, uint64_t pc) { rt_svc(cpu, n, pc); }

static void check(GuestCpu *cpu, int ok, uint32_t step) {
    if (!ok) rt_brk(cpu, step, 0x7640001600 + 4 * step);
}

/* OutputDebugString of a text copied onto the guest stack. */
static void say(GuestCpu *cpu, const char *text) {
    uint64_t length = strlen(text);
    SP -= 256;
    memcpy((void *)(uintptr_t)SP, text, length);
    X(0) = SP;
    X(1) = length;
    svc(cpu, 0x27, 0x7640001604);
    SP += 256;
}

static void sleep_ns(GuestCpu *cpu, uint64_t ns) {
    X(0) = ns;
    svc(cpu, 0x0B, 0x7640001608);
}

/* The SDK's mutex: the owner's handle in the word, bit 30 while others wait. */
static void lock(GuestCpu *cpu, uint64_t mutex, uint32_t self) {
    for (;;) {
        uint32_t seen = 0;
        if (qg_cas32(mutex, &seen, self)) return;
        if (!(seen & WAITERS) && !qg_cas32(mutex, &seen, seen | WAITERS)) continue;
        X(0) = seen & ~WAITERS;
        X(1) = mutex;
        X(2) = self;
        svc(cpu, 0x1A, 0x764000160c);
        check(cpu, X(0) == 0, 40);
        if ((qg_ld32(mutex) & ~WAITERS) == self) return;
    }
}

static void unlock(GuestCpu *cpu, uint64_t mutex, uint32_t self) {
    uint32_t seen = self;
    if (qg_cas32(mutex, &seen, 0)) return;
    X(0) = mutex;
    svc(cpu, 0x1B, 0x7640001610);
}

static uint32_t wait_one(GuestCpu *cpu, uint32_t handle, uint64_t timeout) {
    SP -= 16;
    qg_st32(SP, handle);
    X(1) = SP;
    X(2) = 1;
    X(3) = timeout;
    svc(cpu, 0x18, 0x7640001614);
    SP += 16;
    return (uint32_t)X(0);
}

static void wait_for_counter(GuestCpu *cpu, uint32_t value) {
    for (int i = 0; i < 5000 && qg_ld32(COUNTER) != value; i++) sleep_ns(cpu, MS);
    check(cpu, qg_ld32(COUNTER) == value, 41);
}

static void kernel_steps(GuestCpu *cpu, uint32_t self) {
    say(cpu, "demo: the kernel");

    X(1) = HEAP_SIZE; /* SetHeapSize */
    svc(cpu, 0x01, 0x7640001620);
    check(cpu, X(0) == 0 && X(1) == HEAP, 1);
    X(0) = QUERY_RECORD; /* QueryMemory */
    X(2) = HEAP + 0x10;
    svc(cpu, 0x06, 0x7640001624);
    check(cpu, X(0) == 0 && qg_ld64(QUERY_RECORD) == HEAP && qg_ld64(QUERY_RECORD + 8) == HEAP_SIZE &&
                   qg_ld32(QUERY_RECORD + 16) == 5,
          2);
    say(cpu, "demo: heap and memory map ok");

    svc(cpu, 0x45, 0x7640001628); /* CreateEvent */
    check(cpu, X(0) == 0, 3);
    uint32_t write_end = (uint32_t)X(1), read_end = (uint32_t)X(2);
    check(cpu, wait_one(cpu, read_end, 0) == 0xEA01, 4);
    X(0) = write_end; /* SignalEvent */
    svc(cpu, 0x11, 0x764000162c);
    check(cpu, X(0) == 0 && wait_one(cpu, read_end, 0) == 0 && X(1) == 0, 5);
    X(0) = read_end; /* ClearEvent */
    svc(cpu, 0x12, 0x7640001630);
    check(cpu, X(0) == 0 && wait_one(cpu, read_end, 0) == 0xEA01, 6);
    check(cpu, wait_one(cpu, 0x10FF, 0) == 0xE401, 7);
    say(cpu, "demo: events ok");

    /* The mutex is ours; a second thread will want it. */
    qg_st32(MUTEX, self);
    qg_st32(KEY, 0);
    qg_st32(ADDRESS, 0);
    qg_st32(COUNTER, 0);
    X(1) = 0x7640001700; /* CreateThread demo_worker */
    X(2) = BLOCK;
    X(3) = WORKER_STACK_TOP;
    X(4) = 44;
    X(5) = (uint32_t)-2;
    svc(cpu, 0x08, 0x7640001634);
    check(cpu, X(0) == 0, 8);
    uint32_t worker = (uint32_t)X(1);
    qg_st32(WORKER, worker);
    X(0) = worker; /* StartThread */
    svc(cpu, 0x09, 0x7640001638);
    check(cpu, X(0) == 0, 9);

    for (int i = 0; i < 5000 && !(qg_ld32(MUTEX) & WAITERS); i++) sleep_ns(cpu, MS);
    check(cpu, (qg_ld32(MUTEX) & WAITERS) != 0, 10);
    sleep_ns(cpu, 2 * MS);
    unlock(cpu, MUTEX, self);
    wait_for_counter(cpu, 1);
    say(cpu, "demo: mutex handed over");

    /* The worker waits on the condition variable; signal it under the mutex. */
    lock(cpu, MUTEX, self);
    X(0) = KEY; /* SignalProcessWideKey */
    X(1) = 1;
    svc(cpu, 0x1D, 0x764000163c);
    unlock(cpu, MUTEX, self);
    wait_for_counter(cpu, 11);
    say(cpu, "demo: condition variable ok");

    sleep_ns(cpu, 2 * MS);
    qg_st32(ADDRESS, 1);
    X(0) = ADDRESS; /* SignalToAddress, all waiters */
    X(1) = 0;
    X(2) = 0;
    X(3) = (uint32_t)-1;
    svc(cpu, 0x35, 0x7640001640);
    check(cpu, X(0) == 0, 11);
    check(cpu, wait_one(cpu, worker, 2000 * MS) == 0, 12); /* the thread has ended */
    check(cpu, qg_ld32(COUNTER) == 111, 13);
    say(cpu, "demo: threads ok");

    svc(cpu, 0x1E, 0x7640001644); /* GetSystemTick around a 10 ms sleep */
    uint64_t before = X(0);
    sleep_ns(cpu, 10 * MS);
    svc(cpu, 0x1E, 0x7640001648);
    check(cpu, X(0) - before >= 192000, 14); /* 19.2 MHz */
    say(cpu, "demo: ticks ok");
}

/* A CMIF request in the thread's message buffer: no descriptors, `size` bytes of
 * raw input; SendSyncRequest; the reply's result. */
static uint32_t request(GuestCpu *cpu, uint32_t session, uint32_t command, const void *raw, uint32_t size) {
    uint64_t m = cpu->tpidrro;
    memset((void *)(uintptr_t)m, 0, 0x100);
    qg_st32(m, 4);
    qg_st32(m + 4, 8 + (size + 3) / 4);
    qg_st32(m + 16, 0x49434653); /* "SFCI", at the 16-byte boundary after the header */
    qg_st32(m + 24, command);
    memcpy((void *)(uintptr_t)(m + 32), raw, size);
    X(0) = session;
    svc(cpu, 0x21, 0x7640001660);
    check(cpu, X(0) == 0, 30);
    uint32_t at = (qg_ld32(m + 4) & 0x80000000u) ? 16 : 8; /* handles: the words before 16 */
    at = (at + 15) & ~15u;
    check(cpu, qg_ld32(m + at) == 0x4F434653, 31); /* "SFCO" */
    return qg_ld32(m + at + 8);
}

static void service_steps(GuestCpu *cpu) {
    say(cpu, "demo: the services");
    demo_connect_sm(cpu, 0x7640001664);
    check(cpu, X(0) == 0 && X(1) != 0, 32);
    uint32_t sm = (uint32_t)X(1);
    check(cpu, request(cpu, sm, 0, "", 0) == 0, 33); /* RegisterClient */

    /* A service the program does not have: a logging stub answers with zeros. */
    char name[8] = "demo:no";
    check(cpu, request(cpu, sm, 1, name, 8) == 0, 34);
    uint64_t m = cpu->tpidrro;
    check(cpu, (qg_ld32(m + 4) & 0x80000000u) && qg_ld32(m + 8) == 1u << 5, 35); /* one moved handle */
    uint32_t stub = qg_ld32(m + 12);
    uint32_t seven = 7;
    check(cpu, request(cpu, stub, 9, &seven, 4) == 0, 36);
    check(cpu, (qg_ld32(m + 4) & 0x3FF) == 16 + 8, 37); /* 64 bytes of output */
    for (int i = 0; i < 16; i++) check(cpu, qg_ld32(m + 32 + 4 * i) == 0, 38);
    X(0) = stub; /* CloseHandle */
    svc(cpu, 0x16, 0x7640001668);
    check(cpu, X(0) == 0, 39);
    say(cpu, "demo: services ok");
}

void demo_system_services(GuestCpu *cpu); /* services.c */
void demo_say(GuestCpu *cpu, const char *text) { say(cpu, text); }

void demo_connect_sm(GuestCpu *cpu, uint64_t pc) {
    SP -= 16;
    memcpy((void *)(uintptr_t)SP, "sm:", 4);
    X(1) = SP; /* ConnectToNamedPort */
    rt_svc(cpu, 0x1F, pc);
    SP += 16;
}
void demo_check(GuestCpu *cpu, int ok, uint32_t step) { check(cpu, ok, step); }
void demo_sdk_replacements(GuestCpu *cpu); /* sdk.c */
void demo_files(GuestCpu *cpu); /* files.c */
void demo_input_steps(GuestCpu *cpu);     /* input.c */
void demo_adapt_steps(GuestCpu *cpu);     /* adapt.c */
void demo_prompt_steps(GuestCpu *cpu);    /* texpack.c */
void demo_motion_steps(GuestCpu *cpu);    /* motion.c */

/* demo_run(x0 = the main thread's handle) */
void f_7640001600(GuestCpu *cpu) {
    demo_note(0x7640001600);
    uint32_t self = (uint32_t)X(0);
    kernel_steps(cpu, self);
    service_steps(cpu);
    demo_system_services(cpu);
    graphics_steps(cpu);
    vkobject_steps(cpu);
    demo_sound(cpu);
    demo_audout(cpu);
    demo_sdk_replacements(cpu);
    demo_files(cpu);
    demo_input_steps(cpu);
    movie_steps(cpu);
    demo_adapt_steps(cpu);
    demo_prompt_steps(cpu);
    demo_motion_steps(cpu);
    frame_steps(cpu);
    say(cpu, "demo: done");
    svc(cpu, 0x07, 0x7640001650); /* ExitProcess */
}

/* demo_worker(x0 = the shared block) */
void f_7640001700(GuestCpu *cpu) {
    uint32_t self = qg_ld32(WORKER);
    lock(cpu, MUTEX, self); /* the main thread holds it: contention */
    qg_st32(COUNTER, 1);
    X(0) = MUTEX; /* WaitProcessWideKeyAtomic: gives the mutex up while it waits */
    X(1) = KEY;
    X(2) = self;
    X(3) = (uint64_t)-1;
    svc(cpu, 0x1C, 0x7640001700);
    check(cpu, X(0) == 0 && (qg_ld32(MUTEX) & ~WAITERS) == self, 20);
    qg_st32(COUNTER, 11);
    unlock(cpu, MUTEX, self);
    X(0) = ADDRESS; /* WaitForAddress while the word is 0 */
    X(1) = 2;
    X(2) = 0;
    X(3) = (uint64_t)-1;
    svc(cpu, 0x34, 0x7640001704);
    check(cpu, X(0) == 0 || X(0) == 0xFA01, 21);
    qg_st32(COUNTER, 111);
    svc(cpu, 0x0A, 0x7640001708); /* ExitThread */
}
