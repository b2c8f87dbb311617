/*
 * Answers presence, text and number queries from the process environment; both number parsers
 * start from env_text, so unset and empty values give the fallback without a log line.
 */
#include "env.h"

#include "log.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

bool env_defined(const char *name) { return getenv(name) != nullptr; }

bool env_nonempty(const char *name) {
    const char *v = getenv(name);
    return v && v[0];
}

const char *env_text(const char *name) {
    const char *v = getenv(name);
    return v && v[0] ? v : nullptr;
}

const char *env_value(const char *name) { return getenv(name); }

namespace {

bool only_blanks(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    return *p == '\0';
}

} // namespace

double env_number(const char *name, double fallback) { return env_number_tagged("env", name, fallback); }

double env_number_tagged(const char *tag, const char *name, double fallback) {
    const char *v = env_text(name);
    if (!v) return fallback;
    char *end = nullptr;
    double d = strtod(v, &end);
    // A value of blanks alone leaves end at v, which only_blanks would accept; "nan" parses, so it
    // needs its own test.
    if (end == v || !only_blanks(end) || std::isnan(d)) {
        rt_log("[%s] %s=%.40s is not a number; using %g\n", tag, name, v, fallback);
        return fallback;
    }
    return d;
}

int64_t env_int(const char *name, int64_t fallback) {
    const char *v = env_text(name);
    if (!v) return fallback;
    char *end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would reject a good value.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8.
    long long n = strtoll(v, &end, 0);
    if (end == v || !only_blanks(end) || errno == ERANGE) {
        rt_log("[env] %s=%.40s is not a number; using %" PRId64 "\n", name, v, fallback);
        return fallback;
    }
    return n;
}
