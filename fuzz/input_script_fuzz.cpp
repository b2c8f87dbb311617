// The test scripts and the binding lines over arbitrary text: the first byte picks
// the reader (the button script, the host-input script, a binding line), and the
// rest is its text. None reads or writes outside its tables, whatever the text says.
#include "input/bind.h"
#include "input/input.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (log_quiet(true), true);
    (void)quiet;
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    switch (data[0] % 3) {
    case 0:
        setenv("VXRECOMP_INPUT", text.c_str(), 1);
        for (uint64_t frame : {0ull, 1ull, 100ull, 4294967296ull}) input_button_script_frame(frame);
        break;
    case 1:
        setenv("VXRECOMP_HOST_INPUT", text.c_str(), 1);
        input_script_test_reset();
        for (uint64_t frame : {0ull, 10ull, 4294967295ull}) input_host_script_frame(frame);
        break;
    default: {
        size_t eq = text.find('=');
        std::string key = text.substr(0, eq), value = eq == std::string::npos ? "" : text.substr(eq + 1);
        bind_settings_load(key.c_str(), value.c_str());
        for (int i = 0; i < BIND_ACTIONS; i++)
            if (g_bind_key[i] < 0 || g_bind_key[i] > 518) abort();
        for (int i = 0; i < BIND_PAD_ACTIONS; i++)
            if (g_bind_pad[i] < 0 || g_bind_pad[i] > 27) abort();
        break;
    }
    }
    return 0;
}
