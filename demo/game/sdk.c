/* The demo's sdk module, and the demo's calls of the SDK functions that the program
 * replaces (heaps, shared fonts, the figure reader). */
#include "quillgen.h"

#include "demo.h"

#include <string.h>

/* demo_sdk_dt_init: the sdk has DT_INIT and an init array; only this runs. */
void f_7006001000(GuestCpu *cpu) {
    demo_note(0x7006001000);
    X(0) = 0;
}

/* demo_sdk_init_array_0: never run while DT_INIT is present. */
void f_7006001100(GuestCpu *cpu) {
    demo_note(0x7006001100);
    X(0) = 0;
}

/* demo_sdk_exported_fn(x0) -> x0 + 0x3000 */
void f_7006001200(GuestCpu *cpu) {
    demo_note(0x7006001200);
    X(0) += 0x3000;
}

/* ---- The SDK's heap and event functions, which the program wraps or calls ------- */

/* A unit heap's head, at the start of its memory: the next free unit, the end, the
 * unit size; the units follow the 64-byte head. */
#define UNIT_HEAD 0x40ull

/* nn::lmem::CreateUnitHeap(x0 memory, x1 size, x2 unit, ...) -> the head, or 0 */
void f_7006001300(GuestCpu *cpu) {
    demo_note(0x7006001300);
    uint64_t memory = X(0), size = X(1), unit = X(2);
    if (!memory || !unit || size < UNIT_HEAD + unit) {
        X(0) = 0;
        return;
    }
    qg_st64(memory, memory + UNIT_HEAD);
    qg_st64(memory + 8, memory + size);
    qg_st64(memory + 16, unit);
}

/* nn::lmem::AllocateFromUnitHeap(x0 head) -> a unit, or 0 when the heap is full */
void f_7006001400(GuestCpu *cpu) {
    demo_note(0x7006001400);
    uint64_t head = X(0), next = qg_ld64(head), unit = qg_ld64(head + 16);
    if (next + unit > qg_ld64(head + 8)) {
        X(0) = 0;
        return;
    }
    qg_st64(head, next + unit);
    X(0) = next;
}

/* nn::lmem::DestroyUnitHeap(x0 head) */
void f_7006001500(GuestCpu *cpu) {
    demo_note(0x7006001500);
    for (int i = 0; i < 3; i++) qg_st64(X(0) + 8 * i, 0);
}

/* nn::os::AttachReadableHandleToSystemEvent(x0 event, x1 handle, x2 auto clear, x3
 * clear mode): the event keeps the handle, the mode and the auto-clear flag. */
void f_7006001600(GuestCpu *cpu) {
    demo_note(0x7006001600);
    qg_st32(X(0), (uint32_t)X(1));
    qg_st32(X(0) + 4, (uint32_t)X(3));
    qg_st32(X(0) + 8, (uint32_t)X(2));
}

/* ---- demo_sdk_replacements: the game's calls of the replaced SDK functions ------ */

#define SDK_MEMORY 0x7240300000ull /* on the demo's heap */
#define UNIT_MEMORY SDK_MEMORY
#define FIGURE_EVENT (SDK_MEMORY + 0x10000)
#define DEVICE_HANDLE (SDK_MEMORY + 0x10040)
#define FIGURE_RECORD (SDK_MEMORY + 0x10100)
#define GOT_SDK (0x7640000000ull + 0x8000 + 0xE00) /* demo_got_sdk */

enum {
    CREATE_UNIT_HEAP, ALLOCATE_FROM_UNIT_HEAP, DESTROY_UNIT_HEAP,
    FONT_LOAD_STATE, FONT_ADDRESS, FONT_SIZE,
    NFP_INITIALIZE, NFP_ATTACH_ACTIVATE, NFP_START_DETECTION, NFP_GET_DEVICE_STATE, NFP_GET_MODEL_INFO,
    NFP_GET_TAG_INFO, NFP_FINALIZE
};

static void sdk_check(GuestCpu *cpu, int ok, uint32_t step) {
    if (!ok) rt_brk(cpu, step, 0x7640001600 + 4 * step);
}

/* A call through the import slot, as the game's code calls the SDK. */
static uint64_t sdk_call(GuestCpu *cpu, int slot, uint64_t x0, uint64_t x1, uint64_t x2) {
    X(0) = x0, X(1) = x1, X(2) = x2, X(3) = 0, X(4) = 0, X(5) = 0;
    qg_call(cpu, qg_ld64(GOT_SDK + 8 * slot), 0x76400016c4 + 4 * slot);
    return X(0);
}

static void heap_step(GuestCpu *cpu) {
    uint64_t head = sdk_call(cpu, CREATE_UNIT_HEAP, UNIT_MEMORY, 0x1000, 0x40);
    sdk_check(cpu, head != 0, 50);
    int units = 0;
    while (units < 100000 && sdk_call(cpu, ALLOCATE_FROM_UNIT_HEAP, head, 0, 0) != 0) units++;
    demo_report(cpu, "demo: unit heap of 0x1000 bytes, unit 0x40: %d allocations", units);
    sdk_call(cpu, DESTROY_UNIT_HEAP, head, 0, 0);
}

static void font_step(GuestCpu *cpu) {
    sdk_check(cpu, sdk_call(cpu, FONT_LOAD_STATE, 0, 0, 0) == 1, 51);
    uint64_t address = sdk_call(cpu, FONT_ADDRESS, 0, 0, 0), size = sdk_call(cpu, FONT_SIZE, 0, 0, 0);
    sdk_check(cpu, address != 0 && size >= 12, 52);
    uint32_t signature = qg_ld32(address);
    int truetype = signature == 0x00000100u, cff = memcmp((const void *)(uintptr_t)address, "OTTO", 4) == 0;
    sdk_check(cpu, truetype || cff, 53);
    demo_report(cpu, "demo: shared font read (%s)", truetype ? "TrueType" : "CFF");
}

static void figure_step(GuestCpu *cpu) {
    sdk_call(cpu, NFP_INITIALIZE, 0, 0, 0);
    sdk_check(cpu, sdk_call(cpu, NFP_ATTACH_ACTIVATE, FIGURE_EVENT, DEVICE_HANDLE, 0) == 0, 54);
    uint32_t activated = qg_ld32(FIGURE_EVENT);
    sdk_call(cpu, NFP_START_DETECTION, DEVICE_HANDLE, 0, 0);
    uint64_t state = 0;
    for (int i = 0; i < 20 && (state = sdk_call(cpu, NFP_GET_DEVICE_STATE, DEVICE_HANDLE, 0, 0)) != 2; i++) {
        X(0) = 1000000; /* SleepThread, 1 ms */
        rt_svc(cpu, 0x0B, 0x7640001700);
    }
    if (state != 2) {
        demo_report(cpu, "demo: no figure on the reader");
    } else {
        SP -= 16; /* WaitSynchronization on the activate event, no wait */
        qg_st32(SP, activated);
        X(1) = SP, X(2) = 1, X(3) = 0;
        rt_svc(cpu, 0x18, 0x7640001704);
        SP += 16;
        sdk_check(cpu, X(0) == 0, 55);
        sdk_check(cpu, sdk_call(cpu, NFP_GET_TAG_INFO, FIGURE_RECORD, DEVICE_HANDLE, 0) == 0, 56);
        sdk_check(cpu, qg_ld32(FIGURE_RECORD) != 0 && (qg_ld32(FIGURE_RECORD) & 0xFF) == 0x04, 57);
        sdk_check(cpu, sdk_call(cpu, NFP_GET_MODEL_INFO, FIGURE_RECORD, DEVICE_HANDLE, 0) == 0, 58);
        const uint8_t *m = (const uint8_t *)(uintptr_t)FIGURE_RECORD;
        demo_report(cpu, "demo: figure read, model %02x%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5],
                   m[6]);
    }
    sdk_call(cpu, NFP_FINALIZE, 0, 0, 0);
}

void demo_sdk_replacements(GuestCpu *cpu) {
    demo_report(cpu, "demo: the sdk replacements");
    heap_step(cpu);
    font_step(cpu);
    figure_step(cpu);
    demo_report(cpu, "demo: sdk replacements ok");
}
