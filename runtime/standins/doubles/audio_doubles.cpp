// For core tests, which link no audio renderer: no sound frame is ever rendered.
#include "hle/audio.h"

uint64_t g_audio_ticks = 0;
