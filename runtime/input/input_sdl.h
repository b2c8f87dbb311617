/* The edge between SDL2 and the input code, which keeps SDL3's numbering of controller
 * types and face-button labels: the type of an opened pad (virtual pads judged by their
 * vendor and product ids), the labels printed on its face buttons by type, and the
 * pads by instance id. The program's pad codes are SDL2's button numbers as they stand
 * with positional buttons (the button-label hint off): south is button 0. */
#ifndef QUILL_INPUT_INPUT_SDL_H
#define QUILL_INPUT_INPUT_SDL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _SDL_GameController;

/* SDL3's gamepad types. */
enum {
    PAD_TYPE_UNKNOWN = 0, PAD_TYPE_STANDARD = 1, PAD_TYPE_XBOX360 = 2, PAD_TYPE_XBOXONE = 3, PAD_TYPE_PS3 = 4,
    PAD_TYPE_PS4 = 5, PAD_TYPE_PS5 = 6, PAD_TYPE_SWITCH_PRO = 7, PAD_TYPE_JOYCON_LEFT = 8,
    PAD_TYPE_JOYCON_RIGHT = 9, PAD_TYPE_JOYCON_PAIR = 10,
};
/* SDL3's face-button labels. */
enum {
    PAD_LABEL_UNKNOWN = 0, PAD_LABEL_A = 1, PAD_LABEL_B = 2, PAD_LABEL_X = 3, PAD_LABEL_Y = 4, PAD_LABEL_CROSS = 5,
    PAD_LABEL_CIRCLE = 6, PAD_LABEL_SQUARE = 7, PAD_LABEL_TRIANGLE = 8,
};

/* Sets the hints the input code relies on; before SDL's gamepad part starts. */
void input_sdl_hints(void);
/* SDL3's type for SDL2's type number with the pad's vendor and product ids. */
int input_sdl_type_from(int sdl2_type, uint16_t vendor, uint16_t product);
/* The SDL3 type of an opened pad. */
int input_sdl_pad_type(struct _SDL_GameController *pad);
/* The label printed on face button `position` (0..3) of a pad of that type; 0 above 3. */
int input_sdl_face_label(int type, int position);
/* The opened pad with that joystick instance id, or null. */
struct _SDL_GameController *input_sdl_pad(int instance_id);
/* The instance id of an opened pad, -1 for null. */
int input_sdl_pad_id(struct _SDL_GameController *pad);

#ifdef __cplusplus
}
#endif
#endif
