// The RetroAchievements login file's reader, curl's configuration lines and the
// server's reasons over any text: every output stays terminated inside its buffer, and
// a curl line never holds a line break of the value's own.
#include "achievements/ra.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    text = text.c_str(); // up to the first zero byte, as the file's text would be read
    char user[64], token[128];
    if (ra_parse_login(text.c_str(), user, sizeof user, token, sizeof token) && (!user[0] || !token[0])) abort();
    if (strlen(user) >= sizeof user || strlen(token) >= sizeof token) abort();

    char line[512];
    if (ra_curl_line("url", text.c_str(), line, sizeof line)) {
        const char *first = strchr(line, '\n');
        if (!first || first[1] != 0) abort();
    }
    size_t half = text.size() / 2;
    std::string error = text.substr(0, half), name = text.substr(half);
    char reason[256];
    ra_server_reason(error.c_str(), name.c_str(), reason, sizeof reason);
    if (strlen(reason) >= sizeof reason) abort();
    return 0;
}
