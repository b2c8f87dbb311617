#!/usr/bin/env python3
"""Stands in for the outside generator: writes the C files of a game-code library.

The generator's output is one folder: "quillgen.h" (what every generated file
includes: the runtime's entry points and one prototype per guest function),
"quillgame_tables.c" (the library's vxsgame_tables) and the function bodies. The
bodies are not generated here: they are copied from a folder of hand-written files
that take the form generated code would have.

    quillgen_standin.py --functions demo/functions.txt --bodies demo/game --out DIR
"""
import argparse
import os
import shutil
import sys

BASES = {"main": 0x7640000000, "sdk": 0x7006000000}
ORDER = ["main", "sdk"]  # module 0, module 1


def fail(path, line_no, text):
    sys.exit(f"{path}:{line_no}: {text}")


def read_functions(path):
    """{module: [(address, mid, symbol)]}, each list sorted by address."""
    modules = {name: [] for name in ORDER}
    seen = {}
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 4:
                fail(path, line_no, "expected: module offset flags symbol")
            module, offset_text, flags, symbol = parts
            if module not in BASES:
                fail(path, line_no, f"unknown module {module}")
            try:
                offset = int(offset_text, 16)
            except ValueError:
                fail(path, line_no, f"bad offset {offset_text}")
            if offset % 4 or offset >= 0x1000000:
                fail(path, line_no, f"offset {offset_text} is not an aligned offset inside the module")
            if flags not in ("-", "m"):
                fail(path, line_no, f"bad flags {flags}")
            address = BASES[module] + offset
            if address in seen:
                fail(path, line_no, f"{address:x} is listed twice (first on line {seen[address]})")
            seen[address] = line_no
            modules[module].append((address, flags == "m", symbol))
    for entries in modules.values():
        entries.sort()
    return modules


def fn_name(address):
    return f"f_{address:x}"


HEADER = """\
/* Written by the game-code generator: included by every generated file. */
#ifndef QUILLGEN_H
#define QUILLGEN_H

#include "cpu.h"

#include <stdbool.h>
#include <stdint.h>

/* ---- The program's entry points ------------------------------------------- */
void rt_dispatch(GuestCpu *cpu);
void rt_svc(GuestCpu *cpu, uint32_t number, uint64_t pc);
void rt_udf(GuestCpu *cpu, uint64_t pc);
void rt_brk(GuestCpu *cpu, uint32_t immediate, uint64_t pc);
void rt_cvt_note(double value);
void watch_arm(void);
void fnprof_hit(uint64_t address, uint64_t lr, uint64_t x0);
extern int g_fnprof;
extern uint64_t g_watch_lo, g_watch_hi;
char *game_files_open(void);
bool game_files_read(char *handle, const char *name, uint64_t offset, void *buffer, uint64_t length);
int64_t game_files_size(char *handle, const char *name);
void game_files_close(char *handle);

/* ---- Guest registers and memory ------------------------------------------- */
#define X(n) (cpu->x[n])
#define LR (cpu->x[30])
#define SP (cpu->sp)

/* Guest memory is shared between guest threads as it is on the console: each access
 * is one plain load or store (relaxed atomics, the same instructions on x86-64). */
static inline uint64_t qg_ld64(uint64_t address) { return __atomic_load_n((uint64_t *)(uintptr_t)address, __ATOMIC_RELAXED); }
static inline void qg_st64(uint64_t address, uint64_t value) { __atomic_store_n((uint64_t *)(uintptr_t)address, value, __ATOMIC_RELAXED); }
static inline uint32_t qg_ld32(uint64_t address) { return __atomic_load_n((uint32_t *)(uintptr_t)address, __ATOMIC_RELAXED); }
static inline void qg_st32(uint64_t address, uint32_t value) { __atomic_store_n((uint32_t *)(uintptr_t)address, value, __ATOMIC_RELAXED); }
/* An exclusive-pair compare-and-swap (ldaxr/stlxr): true when the word held `*expected`. */
static inline bool qg_cas32(uint64_t address, uint32_t *expected, uint32_t desired) {
    return __atomic_compare_exchange_n((uint32_t *)(uintptr_t)address, expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

/* An indirect branch with link: the callee returns here. */
static inline void qg_call(GuestCpu *cpu, uint64_t target, uint64_t return_address) {
    LR = return_address;
    cpu->pc = target;
    rt_dispatch(cpu);
}

/* Where a function that may be entered inside is being entered: 0 at its start. */
static inline uint64_t qg_take_mid_entry(GuestCpu *cpu) {
    uint64_t at = cpu->mid_entry;
    cpu->mid_entry = 0;
    return at;
}

/* ---- The guest functions -------------------------------------------------- */
"""


def write_header(modules, out):
    lines = [HEADER]
    for name in ORDER:
        for address, _, symbol in modules[name]:
            lines.append(f"void {fn_name(address)}(GuestCpu *cpu); /* {name} {symbol} */\n")
    lines.append("\n#endif\n")
    write(os.path.join(out, "quillgen.h"), "".join(lines))


def write_tables(modules, out):
    lines = [
        "/* Written by the game-code generator: the library's tables. */\n",
        '#include "quillgen.h"\n\n#include <stddef.h>\n\n',
        "#ifndef GAMELIB_ID\n#error \"the game-code build passes GAMELIB_ID\"\n#endif\n\n",
        "typedef struct QuillgenTables {\n"
        "    uint32_t version;\n    const char *id;\n    uint32_t module_count;\n    uintptr_t unused;\n"
        "    const uint64_t *const *entries;\n    const GuestFn *const *fns;\n"
        "    const uint64_t *const *counts;\n    const uint8_t *const *mid_flags;\n"
        "} QuillgenTables;\n",
    ]
    for field, offset in [("version", 0), ("id", 8), ("module_count", 0x10), ("entries", 0x20), ("fns", 0x28),
                          ("counts", 0x30), ("mid_flags", 0x38)]:
        lines.append(f'_Static_assert(offsetof(QuillgenTables, {field}) == 0x{offset:x}, "{field}");\n')
    lines.append("\n")
    for name in ORDER:
        entries = modules[name]
        count = len(entries)
        addresses = ", ".join(f"0x{a:x}ull" for a, _, _ in entries) or "0"
        fns = ", ".join(fn_name(a) for a, _, _ in entries) or "0"
        mids = ", ".join("1" if m else "0" for _, m, _ in entries) or "0"
        lines.append(f"static const uint64_t s_{name}_entries[] = {{{addresses}}};\n")
        lines.append(f"static const GuestFn s_{name}_fns[] = {{{fns}}};\n")
        lines.append(f"static const uint64_t s_{name}_count = {count};\n")
        lines.append(f"static const uint8_t s_{name}_mid[] = {{{mids}}};\n\n")
    join = lambda fmt: ", ".join(fmt.format(n) for n in ORDER)
    lines.append(f"static const uint64_t *const s_entries[] = {{{join('s_{}_entries')}}};\n")
    lines.append(f"static const GuestFn *const s_fns[] = {{{join('s_{}_fns')}}};\n")
    lines.append(f"static const uint64_t *const s_counts[] = {{{join('&s_{}_count')}}};\n")
    lines.append(f"static const uint8_t *const s_mid[] = {{{join('s_{}_mid')}}};\n\n")
    lines.append(f"static const QuillgenTables s_tables = {{3, GAMELIB_ID, {len(ORDER)}, 0, s_entries, s_fns, "
                 "s_counts, s_mid};\n\n")
    lines.append('__attribute__((visibility("default"))) const QuillgenTables *vxsgame_tables(void) '
                 "{ return &s_tables; }\n")
    write(os.path.join(out, "quillgame_tables.c"), "".join(lines))


def write(path, text):
    # Unchanged files keep their time, so that the build does not compile them again.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--functions", required=True)
    parser.add_argument("--bodies", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    modules = read_functions(args.functions)
    os.makedirs(args.out, exist_ok=True)
    write_header(modules, args.out)
    write_tables(modules, args.out)
    for name in sorted(os.listdir(args.bodies)):
        if name.endswith((".c", ".h")):
            with open(os.path.join(args.bodies, name), encoding="utf-8") as f:
                write(os.path.join(args.out, name), f.read())


if __name__ == "__main__":
    main()
