/* Guest branch dispatch and host replacements: finding the host code for any guest
 * address reached indirectly, host stubs for replaced SDK functions and imports,
 * overrides of generated functions, calls from host code into guest code, guest
 * symbols, the host-replacement heap inside the guest window, and the names of
 * generated functions in reports. */
#ifndef QUILL_DISPATCH_H
#define QUILL_DISPATCH_H

#include "cpu.h"
#include "gamelib.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A row of the table of host replacements, placed in the ".hle" section. */
typedef struct HleImpl {
    const char *symbol; /* mangled guest symbol; rows with null are skipped */
    GuestFn fn;
} HleImpl;

/* Places one HleImpl row in the table of host replacements. The section's name is
 * a C identifier so that the linker provides __start_/__stop_ symbols for it. */
#define HLE_SECTION quill_hle
#define HLE_CAT2(a, b) a##b
#define HLE_CAT(a, b) HLE_CAT2(a, b)
#define HLE_IMPL(symbol_text, host_fn)                                                                  \
    __attribute__((section("quill_hle"), used, retain)) static const HleImpl HLE_CAT(hle_row_, __LINE__) = { \
        symbol_text, host_fn}

/* Runs the guest code at cpu->pc; called by generated code for indirect branches. */
void rt_dispatch(GuestCpu *cpu);
/* Calls guest code at `address` on `cpu`; lr is 0 while it runs and put back after. */
void guest_call(GuestCpu *cpu, uint64_t address);
/* The rows of the table of host replacements, null rows included. */
const HleImpl *hle_impl_rows(size_t *count);
/* The host replacement of a mangled guest symbol, or null. */
GuestFn hle_lookup_impl(const char *symbol);
/* A stub address for a named host function (null: an unimplemented import); the same
 * name gives the same address and keeps its first function. */
uint64_t hle_register(const char *name, GuestFn fn);
/* Runs `fn` instead of the generated function at `address`; the new override count. */
int hle_override(uint64_t address, GuestFn fn, const char *note);
/* Copies the loaded game-code library's tables; once, after the modules load. */
void dispatch_init(void);
/* dispatch_init with the given tables (null: none); the code segments' bounds are
 * taken from g_modules as they stand. */
void dispatch_init_tables(const GamelibTables *tables);
/* The generated function whose entry is exactly `address`, or null. */
GuestFn dispatch_lookup(uint64_t address);
/* The guest address of a symbol of the loaded modules; fatal when missing. Pass
 * names that live for the whole process: the cache keys on the pointer. */
uint64_t guest_sym(const char *name);
/* Zeroed, committed guest-visible memory, never freed; fatal when the heap is full. */
uint64_t hle_alloc(uint64_t length);
/* "f_%llx" for an address inside a generated function, else null. */
const char *rt_host_fn_name(const void *host_address, uint64_t *offset);

#ifdef __cplusplus
}
#endif
#endif
