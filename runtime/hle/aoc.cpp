// The add-on content service "aoc:u": the game has no add-on content here.
#include "hle/hle_service.h"
#include "input/game.h"
#include "log.h"

namespace {

constexpr uint64_t kAddOnIdOffset = 0x1000; // add-on ids follow the title's own

void aoc_handler(ServiceObject *object, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 2: // count and list
    case 3:
        hle_raw_u32(rsp, 0, 0);
        break;
    case 5:
        hle_raw_u64(rsp, 0, game_info()->title_id + kAddOnIdOffset);
        break;
    case 8:
        hle_reply_event(rsp);
        break;
    default:
        rt_log("[svc] %s cmd %u (ok)\n", object->name, req->command_id);
        hle_raw_min(rsp, 16);
    }
}

} // namespace

SERVICE_IMPL("aoc:u", aoc_handler);
