// Until the audio renderer exists: it never renders a frame.
#include "hle/audio.h"

uint64_t g_audio_ticks = 0;
