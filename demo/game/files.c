/* demo_files: the demo reaches its game data and its save the way the game does,
 * through "fsp-srv": it finds a file in the romfs image's own tables and checks its
 * bytes, then mounts save 0, writes a save file, commits and reads it back, reporting
 * each step ("[guest] demo: ..."). A wrong answer is a brk naming the step. */
#include "quillgen.h"

#include "demo.h"

#include <string.h>

/* Scratch memory on the demo's heap, past what the kernel steps use. */
#define FILES_MEM 0x7240200000ull
#define PATH_BUF (FILES_MEM + 0x0000)
#define SEND_BUF (FILES_MEM + 0x1000)
#define RECV_BUF (FILES_MEM + 0x2000)
#define RECV_SIZE 0x4000ull

#define STAGE_SIZE 3000u

static uint32_t s_handle; /* the moved handle of the last reply */

static void put_x(uint64_t m, uint32_t *i, uint64_t address, uint64_t size) {
    qg_st32(m + 4 * (*i)++, (uint32_t)(size << 16) | (uint32_t)((address >> 32) & 0xF) << 12 |
                                (uint32_t)((address >> 36) & 7) << 6);
    qg_st32(m + 4 * (*i)++, (uint32_t)address);
}

static void put_ab(uint64_t m, uint32_t *i, uint64_t address, uint64_t size) {
    qg_st32(m + 4 * (*i)++, (uint32_t)size);
    qg_st32(m + 4 * (*i)++, (uint32_t)address);
    qg_st32(m + 4 * (*i)++, (uint32_t)((address >> 36) & 7) << 2 | (uint32_t)((size >> 32) & 0xF) << 24 |
                                (uint32_t)((address >> 32) & 0xF) << 28);
}

/* A CMIF request with at most one X (a path), one A (bytes to send) and one B (room
 * for the answer) buffer; sizes 0 leave them out. The reply's result; its raw output
 * is copied to `out` (up to `out_size` bytes), its moved handle kept in s_handle. */
static uint32_t call(GuestCpu *cpu, uint32_t session, uint32_t command, const void *raw, uint32_t size,
                     uint64_t path_size, uint64_t send_size, uint64_t recv_size, void *out, uint32_t out_size) {
    uint64_t m = cpu->tpidrro;
    memset((void *)(uintptr_t)m, 0, 0x100);
    uint32_t nx = path_size ? 1 : 0, na = send_size ? 1 : 0, nb = recv_size ? 1 : 0;
    qg_st32(m, 4 | nx << 16 | na << 20 | nb << 24);
    qg_st32(m + 4, 8 + (size + 3) / 4);
    uint32_t i = 2;
    if (nx) put_x(m, &i, PATH_BUF, path_size);
    if (na) put_ab(m, &i, SEND_BUF, send_size);
    if (nb) put_ab(m, &i, RECV_BUF, recv_size);
    uint64_t p = m + ((i * 4 + 15) & ~15u);
    qg_st32(p, 0x49434653); /* "SFCI" */
    qg_st32(p + 8, command);
    memcpy((void *)(uintptr_t)(p + 16), raw, size);
    X(0) = session;
    rt_svc(cpu, 0x21, 0x7640001660);
    demo_check(cpu, X(0) == 0, 300);
    uint32_t at = 8;
    s_handle = 0;
    if (qg_ld32(m + 4) & 0x80000000u) {
        uint32_t hd = qg_ld32(m + 8);
        uint32_t copies = (hd >> 1) & 0xF, moves = (hd >> 5) & 0xF;
        if (moves) s_handle = qg_ld32(m + 12 + 4 * copies);
        at = 12 + 4 * (copies + moves);
    }
    at = (at + 15) & ~15u;
    demo_check(cpu, qg_ld32(m + at) == 0x4F434653, 301); /* "SFCO" */
    if (out) memcpy(out, (const void *)(uintptr_t)(m + at + 16), out_size);
    return qg_ld32(m + at + 8);
}

static uint64_t path(const char *text) {
    uint64_t length = strlen(text) + 1;
    memcpy((void *)(uintptr_t)PATH_BUF, text, length);
    return length;
}

static void close_handle(GuestCpu *cpu, uint32_t handle) {
    X(0) = handle;
    rt_svc(cpu, 0x16, 0x7640001668);
    demo_check(cpu, X(0) == 0, 302);
}

static uint64_t le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

static uint32_t le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* IStorage Read of `size` bytes at `offset` into the receive buffer. */
static const uint8_t *storage_read(GuestCpu *cpu, uint32_t storage, uint64_t offset, uint64_t size, uint32_t step) {
    uint64_t raw[2] = {offset, size};
    demo_check(cpu, size <= RECV_SIZE && call(cpu, storage, 0, raw, 16, 0, 0, size, 0, 0) == 0, step);
    return (const uint8_t *)(uintptr_t)RECV_BUF;
}

static void romfs_steps(GuestCpu *cpu, uint32_t fsp) {
    demo_check(cpu, call(cpu, fsp, 200, "", 0, 0, 0, 0, 0, 0) == 0 && s_handle, 310);
    uint32_t storage = s_handle;
    uint64_t image_size = 0;
    demo_check(cpu, call(cpu, storage, 4, "", 0, 0, 0, 0, &image_size, 8) == 0 && image_size > 0x200, 311);

    /* The header names the file table and the data's start; the file entries carry
     * their names. */
    const uint8_t *h = storage_read(cpu, storage, 0, 0x50, 312);
    uint64_t table = le64(h + 56), table_size = le64(h + 64), data = le64(h + 72);
    demo_check(cpu, le64(h) == 0x50 && table_size <= RECV_SIZE, 313);
    const uint8_t *t = storage_read(cpu, storage, table, table_size, 314);
    uint64_t offset = 0, size = 0;
    int found = 0;
    for (uint64_t at = 0; at + 32 <= table_size && !found;) {
        uint32_t length = le32(t + at + 28);
        if (at + 32 + length > table_size) break;
        if (length == 10 && memcmp(t + at + 32, "stage1.dat", 10) == 0) {
            offset = le64(t + at + 8);
            size = le64(t + at + 16);
            found = 1;
        }
        at += 32 + ((length + 3) & ~3u);
    }
    demo_check(cpu, found && size == STAGE_SIZE, 315);
    const uint8_t *bytes = storage_read(cpu, storage, data + offset, size, 316);
    for (uint32_t i = 0; i < STAGE_SIZE; i++) demo_check(cpu, bytes[i] == (uint8_t)(i * 13 + 7), 317);
    close_handle(cpu, storage);
    demo_say(cpu, "demo: romfs data/stage/stage1.dat read through fsp-srv ok");
}

static const char kSave[] = "stage 1 cleared, 3 stars";

static void save_steps(GuestCpu *cpu, uint32_t fsp) {
    uint8_t attribute[0x48] = {0}; /* space 0 (user), the game's own save: system save id 0 */
    demo_check(cpu, call(cpu, fsp, 51, attribute, sizeof attribute, 0, 0, 0, 0, 0) == 0 && s_handle, 320);
    uint32_t save = s_handle;
    demo_say(cpu, "demo: save 0 mounted");

    uint64_t create[2] = {0, 0}; /* option, size */
    uint32_t created = call(cpu, save, 0, create, 16, path("/progress.sav"), 0, 0, 0, 0);
    demo_check(cpu, created == 0 || created == 0x402, 321);
    uint32_t mode = 3;
    demo_check(cpu, call(cpu, save, 8, &mode, 4, path("/progress.sav"), 0, 0, 0, 0) == 0 && s_handle, 322);
    uint32_t file = s_handle;
    uint64_t write[3] = {0, 0, sizeof kSave - 1}; /* option, offset, size */
    memcpy((void *)(uintptr_t)SEND_BUF, kSave, sizeof kSave - 1);
    demo_check(cpu, call(cpu, file, 1, write, 24, 0, sizeof kSave - 1, 0, 0, 0) == 0, 323);
    close_handle(cpu, file);
    demo_check(cpu, call(cpu, save, 10, "", 0, 0, 0, 0, 0, 0) == 0, 324);
    demo_say(cpu, "demo: save written and committed");

    mode = 1;
    demo_check(cpu, call(cpu, save, 8, &mode, 4, path("/progress.sav"), 0, 0, 0, 0) == 0 && s_handle, 325);
    file = s_handle;
    uint64_t read[3] = {0, 0, 64};
    uint64_t got = 0;
    memset((void *)(uintptr_t)RECV_BUF, 0, 64);
    demo_check(cpu, call(cpu, file, 0, read, 24, 0, 0, 64, &got, 8) == 0, 326);
    demo_check(cpu, got == sizeof kSave - 1 && memcmp((const void *)(uintptr_t)RECV_BUF, kSave, got) == 0, 327);
    close_handle(cpu, file);
    close_handle(cpu, save);
    demo_say(cpu, "demo: save read back ok");
}

void demo_files(GuestCpu *cpu) {
    demo_say(cpu, "demo: the files");
    demo_connect_sm(cpu, 0x7640001664);
    demo_check(cpu, X(0) == 0 && X(1) != 0, 303);
    uint32_t sm = (uint32_t)X(1);
    demo_check(cpu, call(cpu, sm, 0, "", 0, 0, 0, 0, 0, 0) == 0, 304);
    char name[8] = "fsp-srv";
    demo_check(cpu, call(cpu, sm, 1, name, 8, 0, 0, 0, 0, 0) == 0 && s_handle, 305);
    uint32_t fsp = s_handle;
    uint64_t pid = 0;
    demo_check(cpu, call(cpu, fsp, 1, &pid, 8, 0, 0, 0, 0, 0) == 0, 306); /* SetCurrentProcess */
    romfs_steps(cpu, fsp);
    save_steps(cpu, fsp);
    close_handle(cpu, fsp);
    close_handle(cpu, sm);
    demo_say(cpu, "demo: files ok");
}
