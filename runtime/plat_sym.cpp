// Host symbols and backtraces for the fatal and fault reports.
#include "plat.h"

#include "log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

namespace {

constexpr int kMaxFrames = 64;
// Backs the pointer plat_symbol returns, so a name holds only until the same thread's next call;
// names over 259 characters are cut.
thread_local char t_module[260];
std::atomic<PlatHostNamer> s_namer;

// The program's own load base: any function of the runtime lies in the program.
const void *program_base() {
    static const void *base = [] {
        Dl_info info;
        return dladdr(reinterpret_cast<void *>(&plat_symbol), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

} // namespace

// Names the shared library that holds `address`, without its folder, and gives the distance from
// its load base. Null means no module was found or the address lies in the program itself;
// `offset` is then left untouched.
const char *plat_symbol(const void *address, uint64_t *offset) {
    Dl_info info;
    if (!address || !dladdr(address, &info) || !info.dli_fbase) return nullptr;
    if (info.dli_fbase == program_base()) return nullptr;
    const char *name = info.dli_fname && info.dli_fname[0] ? info.dli_fname : "?";
    const char *slash = strrchr(name, '/');
    snprintf(t_module, sizeof t_module, "%s", slash ? slash + 1 : name);
    if (offset) *offset = (uint64_t)((const char *)address - (const char *)info.dli_fbase);
    return t_module;
}

void plat_set_host_namer(PlatHostNamer namer) { s_namer.store(namer); }

// Each frame is tried as a library address first, then with the registered namer if there is one,
// and is otherwise printed as an offset from the program's load base. That offset stays comparable
// between runs that load the program elsewhere.
void plat_print_backtrace(void) {
    PlatHostNamer namer = s_namer.load();
    void *frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    uint64_t base = (uint64_t)(uintptr_t)program_base();
    for (int i = 0; i < count; i++) {
        uint64_t address = (uint64_t)(uintptr_t)frames[i];
        uint64_t offset = 0;
        const char *name = plat_symbol(frames[i], &offset);
        if (!name && namer) name = namer(frames[i], &offset);
        if (name)
            rt_log("  #%-2d %016llx %s+%llx\n", i, (unsigned long long)address, name, (unsigned long long)offset);
        else
            rt_log("  #%-2d %016llx quill2recomp+%llx\n", i, (unsigned long long)address,
                   (unsigned long long)(address - base));
    }
}
