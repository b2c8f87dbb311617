// The settings services "set" (languages, region) and "set:sys" (firmware version).
#include "hle/hle_service.h"
#include "log.h"
#include "settings.h"

#include <cstring>

namespace {

// The platform's language list, in its order: indexes are the guest's.
const char *const kLanguageCodes[] = {
    "ja", "en-US", "fr",    "de",    "it",     "es",      "zh-CN",   "ko",   "nl",
    "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR",
};
constexpr uint32_t kLanguageCount = sizeof kLanguageCodes / sizeof kLanguageCodes[0];
// This count must stay a prefix of the table: commands 1 and 3 reach only indexes 0 to 14, so a
// new code may go only at the end.
constexpr uint32_t kOlderLanguageCount = 15; // the list before the last three were added

// A code as the guest passes it: 8 bytes, zero-padded.
void code_bytes(const char *code, uint8_t out[8]) {
    // The zero fill comes first because the copy adds no terminator: "en-US" gives five letters
    // and three zeros, and a null code leaves all eight bytes zero.
    memset(out, 0, 8);
    if (code) memcpy(out, code, strnlen(code, 8));
}

void reply_code(IpcResponse *rsp, const char *code) {
    uint8_t bytes[8];
    code_bytes(code, bytes);
    hle_raw_write(rsp, 0, bytes, 8);
}

// The first `limit` codes into the output buffer, as many as fit; their count.
uint32_t write_codes(const IpcRequest *req, uint32_t limit) {
    const IpcBuffer *out = hle_out_buffer(req);
    if (!out) return 0;
    // Only whole 8-byte entries count: a 100-byte buffer takes 12 codes. The comparison with the
    // limit is made in 64 bits, before narrowing, so a huge buffer cannot wrap to a small count.
    uint64_t fit = out->size / 8;
    uint32_t n = fit < limit ? (uint32_t)fit : limit;
    auto *to = reinterpret_cast<uint8_t *>(out->address);
    for (uint32_t i = 0; i < n; i++) code_bytes(kLanguageCodes[i], to + i * 8);
    return n;
}

void set_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0:
        reply_code(rsp, settings_language());
        break;
    case 1:
        // The reply is the number of codes written, which a small buffer makes lower than the
        // list's length; commands 3 and 6 report the full lengths, 15 and 18.
        hle_raw_u32(rsp, 0, write_codes(req, kOlderLanguageCount));
        break;
    case 2: {
        // The default equals the count and so fails the range test below. Index 17 gives "pt-BR";
        // 18, or a missing index, gives eight zero bytes.
        uint32_t index = hle_in_u32(req, 0, kLanguageCount); // no index: no code
        reply_code(rsp, index < kLanguageCount ? kLanguageCodes[index] : nullptr);
        break;
    }
    case 3:
        hle_raw_u32(rsp, 0, kOlderLanguageCount);
        break;
    case 4:
        hle_raw_u32(rsp, 0, 1); // the Americas
        break;
    case 5:
        hle_raw_u32(rsp, 0, write_codes(req, kLanguageCount));
        break;
    case 6:
        hle_raw_u32(rsp, 0, kLanguageCount);
        break;
    case 8:
        hle_raw_write(rsp, 0, "", 1);
        break;
    default:
        rt_log("[set] cmd %u (ok)\n", req->command_id);
        hle_raw_min(rsp, 16);
    }
}

constexpr uint64_t kFirmwareRecordBytes = 256;

void write_firmware_version(const IpcRequest *req) {
    const IpcBuffer *out = hle_out_buffer(req);
    // A missing or short buffer is left untouched, and the command still ends without setting an
    // error.
    if (!out || out->size < kFirmwareRecordBytes) return;
    auto *record = reinterpret_cast<uint8_t *>(out->address);
    // Clearing the whole record zeroes the fields not set below. The two strings with their
    // terminators end at 0x6E and 0x8A, so they neither overlap nor leave the 256 bytes.
    memset(record, 0, kFirmwareRecordBytes);
    record[0] = 8; // 8.1.0
    record[1] = 1;
    record[4] = 8;
    record[5] = 1;
    strcpy(reinterpret_cast<char *>(record + 0x68), "8.1.0");
    strcpy(reinterpret_cast<char *>(record + 0x80), "8.1.0-1.0");
}

void set_sys_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 3:
    case 4:
        write_firmware_version(req);
        break;
    case 23:
        hle_raw_u32(rsp, 0, 1);
        break;
    default:
        rt_log("[set:sys] cmd %u (ok)\n", req->command_id);
        hle_raw_min(rsp, 16);
    }
}

} // namespace

SERVICE_IMPL("set", set_handler);
SERVICE_IMPL("set:sys", set_sys_handler);
