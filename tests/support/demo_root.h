// The program playing the demo title from a data root of the test's own.
#pragma once

#include "run_program.h"
#include "temp_dir.h"

#include <string>
#include <vector>

// Lays the demo title out in `root` (its extracted folder, as the build made it) and
// runs the program on it with `args`, its window hidden on the tests' display.
ProgramRun run_on_demo(const TempDir &root, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {});
// Everything the session logs under `root` hold.
std::string session_logs(const TempDir &root);
