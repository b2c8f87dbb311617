/* demo_system_services: the demo opens the platform services the way the game does at
 * start, through "sm:", with messages that carry buffers and hand back interfaces, and
 * reports each step ("[guest] demo: ..."). A wrong answer is a brk naming the step. */
#include "quillgen.h"
#include "report.h"

#include "demo.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define NO_MESSAGE 0x680u
#define HID_MAP 0x7320000000ull /* a free range between the heap's limit and the alias region */
#define HID_SIZE 0x40000ull

/* What the last reply held: its first handle and where its raw output starts. */
static uint32_t s_handle;
static uint64_t s_raw;

/* One A or B buffer descriptor: three words. */
static uint32_t put_buffer(uint64_t m, uint32_t word, uint64_t address, uint64_t size) {
    qg_st32(m + 4 * word, (uint32_t)size);
    qg_st32(m + 4 * word + 4, (uint32_t)address);
    qg_st32(m + 4 * word + 8, (uint32_t)((address >> 36) & 7) << 2 | (uint32_t)((address >> 32) & 0xF) << 28);
    return word + 3;
}

/* A CMIF request with raw input and at most one A and one B buffer (size 0: none);
 * SendSyncRequest; the reply's result, with its first handle and raw output noted. */
static uint32_t call(GuestCpu *cpu, uint32_t session, uint32_t command, const void *raw, uint32_t size,
                     uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    uint64_t m = cpu->tpidrro;
    memset((void *)(uintptr_t)m, 0, 0x100);
    qg_st32(m, 4u | (a_size ? 1u : 0u) << 20 | (b_size ? 1u : 0u) << 24);
    qg_st32(m + 4, 8 + (size + 3) / 4);
    uint32_t word = 2;
    if (a_size) word = put_buffer(m, word, a, a_size);
    if (b_size) word = put_buffer(m, word, b, b_size);
    uint64_t p = m + ((word * 4 + 15) & ~15u);
    qg_st32(p, 0x49434653); /* "SFCI" */
    qg_st32(p + 8, command);
    if (size) memcpy((void *)(uintptr_t)(p + 16), raw, size);
    X(0) = session; /* SendSyncRequest */
    rt_svc(cpu, 0x21, 0x7640001684);
    demo_check(cpu, X(0) == 0, 50);
    uint32_t at = 2, handles = 0;
    s_handle = 0;
    if (qg_ld32(m + 4) & 0x80000000u) {
        uint32_t descriptor = qg_ld32(m + 8);
        handles = ((descriptor >> 1) & 0xF) + ((descriptor >> 5) & 0xF);
        at = 3;
        if (handles) s_handle = qg_ld32(m + 12);
    }
    uint64_t reply = m + (((at + handles) * 4 + 15) & ~15u);
    demo_check(cpu, qg_ld32(reply) == 0x4F434653, 51); /* "SFCO" */
    s_raw = reply + 16;
    return qg_ld32(reply + 8);
}

static uint32_t ask(GuestCpu *cpu, uint32_t session, uint32_t command) {
    return call(cpu, session, command, "", 0, 0, 0, 0, 0);
}

/* An interface that a command hands out (a moved handle). */
static uint32_t open_interface(GuestCpu *cpu, uint32_t session, uint32_t command, uint32_t step) {
    demo_check(cpu, ask(cpu, session, command) == 0 && s_handle != 0, step);
    return s_handle;
}

static uint32_t get_service(GuestCpu *cpu, uint32_t sm, const char *name, uint32_t step) {
    char padded[8] = {0};
    memcpy(padded, name, strlen(name));
    demo_check(cpu, call(cpu, sm, 1, padded, 8, 0, 0, 0, 0) == 0 && s_handle != 0, step);
    return s_handle;
}

static void close_handle(GuestCpu *cpu, uint32_t handle) {
    X(0) = handle; /* CloseHandle */
    rt_svc(cpu, 0x16, 0x7640001688);
    demo_check(cpu, X(0) == 0, 52);
}

static uint32_t poll_event(GuestCpu *cpu, uint32_t handle) {
    SP -= 16;
    qg_st32(SP, handle);
    X(1) = SP; /* WaitSynchronization, no wait */
    X(2) = 1;
    X(3) = 0;
    rt_svc(cpu, 0x18, 0x764000168c);
    SP += 16;
    return (uint32_t)X(0);
}

static void account_steps(GuestCpu *cpu, uint32_t sm) {
    uint32_t acc = get_service(cpu, sm, "acc:u0", 53);
    demo_check(cpu, ask(cpu, acc, 4) == 0, 54); /* the last opened user */
    char user[9] = {0};
    memcpy(user, (const void *)(uintptr_t)s_raw, 8);
    demo_check(cpu, qg_ld64(s_raw + 8) == 0x0100000000000001ull, 55);
    demo_report(cpu, "demo: user %s", user);
    close_handle(cpu, acc);
}

static void applet_steps(GuestCpu *cpu, uint32_t sm, uint64_t scratch) {
    uint32_t applet = get_service(cpu, sm, "appletOE", 56);
    uint32_t proxy = open_interface(cpu, applet, 0, 57);
    uint32_t getter = open_interface(cpu, proxy, 0, 58);
    demo_check(cpu, ask(cpu, getter, 0) == 0 && s_handle != 0, 59);
    uint32_t event = s_handle;
    demo_check(cpu, poll_event(cpu, event) == 0, 60);
    uint32_t first = 0, count = 0, result;
    while ((result = ask(cpu, getter, 1)) == 0 && count < 16) {
        if (!count) first = qg_ld32(s_raw);
        count++;
    }
    demo_check(cpu, result == NO_MESSAGE && count == 1 && poll_event(cpu, event) == 0xEA01, 61);
    demo_report(cpu, "demo: applet message %u, then none", first);

    uint32_t functions = open_interface(cpu, proxy, 20, 62);
    uint32_t kind = 2;
    demo_check(cpu, call(cpu, functions, 1, &kind, 4, 0, 0, 0, 0) == 0 && s_handle != 0, 63);
    uint32_t storage = s_handle;
    uint32_t accessor = open_interface(cpu, storage, 0, 64);
    demo_check(cpu, ask(cpu, accessor, 0) == 0, 65);
    uint64_t size = qg_ld64(s_raw), offset = 0;
    demo_check(cpu, size == 136 && call(cpu, accessor, 11, &offset, 8, 0, 0, scratch, size) == 0, 66);
    demo_check(cpu, qg_ld32(scratch) == 0xC79497CAu && memcmp((const void *)(uintptr_t)(scratch + 8), "VXRecomp", 8) == 0,
         67);
    demo_report(cpu, "demo: launch parameter of %u bytes, kind %u", (unsigned)size, qg_ld32(scratch + 4));
    uint32_t opened[] = {accessor, storage, functions, event, getter, proxy, applet};
    for (unsigned i = 0; i < sizeof opened / sizeof opened[0]; i++) close_handle(cpu, opened[i]);
}

static void settings_and_clock_steps(GuestCpu *cpu, uint32_t sm) {
    uint32_t set = get_service(cpu, sm, "set", 73);
    demo_check(cpu, ask(cpu, set, 0) == 0, 74); /* the language code */
    char code[9] = {0};
    memcpy(code, (const void *)(uintptr_t)s_raw, 8);
    demo_check(cpu, code[0] != 0, 75);
    demo_report(cpu, "demo: language %s", code);
    close_handle(cpu, set);

    uint32_t time = get_service(cpu, sm, "time:u", 76);
    uint32_t clock = open_interface(cpu, time, 0, 77); /* the user system clock */
    demo_check(cpu, ask(cpu, clock, 0) == 0, 78);
    uint64_t now = qg_ld64(s_raw);
    demo_check(cpu, now > 1600000000ull, 79); /* seconds since 1970, after the profile's last edit */
    demo_report(cpu, "demo: the clock runs");
    close_handle(cpu, clock);
    close_handle(cpu, time);
}

static void controller_steps(GuestCpu *cpu, uint32_t sm) {
    uint32_t hid = get_service(cpu, sm, "hid", 80);
    uint32_t resource = open_interface(cpu, hid, 0, 81);
    demo_check(cpu, ask(cpu, resource, 0) == 0 && s_handle != 0, 82);
    uint32_t memory = s_handle;
    X(0) = memory; /* MapSharedMemory, read-only */
    X(1) = HID_MAP;
    X(2) = HID_SIZE;
    X(3) = 1;
    rt_svc(cpu, 0x13, 0x7640001694);
    demo_check(cpu, X(0) == 0 && qg_ld64(HID_MAP) == 0 && qg_ld64(HID_MAP + HID_SIZE - 8) == 0, 83);
    demo_report(cpu, "demo: hid shared memory of %u KiB mapped", (unsigned)(HID_SIZE / 1024));
    X(0) = memory; /* UnmapSharedMemory */
    X(1) = HID_MAP;
    X(2) = HID_SIZE;
    rt_svc(cpu, 0x14, 0x7640001698);
    demo_check(cpu, X(0) == 0, 84);
    uint32_t opened[] = {memory, resource, hid};
    for (unsigned i = 0; i < sizeof opened / sizeof opened[0]; i++) close_handle(cpu, opened[i]);
}

static void logger_steps(GuestCpu *cpu, uint32_t sm, uint64_t scratch) {
    static const char text[] = "demo: a line from the guest's logger\n";
    uint32_t lm = get_service(cpu, sm, "lm", 68);
    uint32_t logger = open_interface(cpu, lm, 0, 69);
    uint8_t *packet = (uint8_t *)(uintptr_t)scratch;
    memset(packet, 0, 24); /* the header: process, thread, flags, level, verbosity, size */
    packet[24] = 2;        /* the message field */
    packet[25] = (uint8_t)(sizeof text - 1);
    memcpy(packet + 26, text, sizeof text - 1);
    demo_check(cpu, call(cpu, logger, 0, "", 0, scratch, 26 + sizeof text - 1, 0, 0) == 0, 70);
    demo_report(cpu, "demo: logger packet sent");
    close_handle(cpu, logger);
    close_handle(cpu, lm);
}

void demo_system_services(GuestCpu *cpu) {
    demo_report(cpu, "demo: the system services");
    SP -= 512; /* the buffers the services read and fill */
    uint64_t scratch = SP;
    demo_connect_sm(cpu, 0x7640001690);
    demo_check(cpu, X(0) == 0 && X(1) != 0, 71);
    uint32_t sm = (uint32_t)X(1);
    demo_check(cpu, ask(cpu, sm, 0) == 0, 72); /* RegisterClient */
    account_steps(cpu, sm);
    applet_steps(cpu, sm, scratch);
    settings_and_clock_steps(cpu, sm);
    controller_steps(cpu, sm);
    logger_steps(cpu, sm, scratch);
    close_handle(cpu, sm);
    SP += 512;
    demo_report(cpu, "demo: system services ok");
}
