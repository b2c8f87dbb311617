// Until the frame tape's movie helpers exist: no movie is letterboxed, no bars cleared.
#include "vk/tape.h"

void tape_movie_view(VkViewport *out, const VkViewport *in) { *out = *in; }
int tape_movie_sides(VkCommandBuffer, const VkViewport *, const VkViewport *) { return 0; }
