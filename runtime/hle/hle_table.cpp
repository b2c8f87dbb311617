// Keeps the table of host replacements present even before any row is added: the
// linker only defines a section's start and stop symbols when the section exists.
#include "dispatch.h"

HLE_IMPL(nullptr, nullptr);
