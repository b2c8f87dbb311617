// Until the presentation places the picture: it fills the window.
#include "vk/game_rect.h"

void vk_game_rect(float out[4]) {
    out[0] = out[1] = 0;
    out[2] = out[3] = 1;
}
