// The program's entry. The guest window is reserved by a constructor, before any
// other code could map something into its range; that is why it lives here and not
// in the runtime library that tests link.
#include "boot.h"

__attribute__((constructor(101))) static void reserve_window_at_start(void) { rt_reserve_guest_window(); }

int main(int argc, char **argv) { return rt_boot(argc, argv); }
