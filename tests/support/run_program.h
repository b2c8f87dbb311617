// Runs the program (or another binary of the build) as a child and collects what it
// printed and how it ended, for tests of whole-process behaviour.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    int exit_code = -1; // -1 when it ended by a signal
    int signal = 0;
    std::string out, err;
};

// `env` entries are "NAME=value" to set or "NAME" to unset, applied to this
// process's environment for the child only. `cwd` empty: the current folder.
ProgramRun run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                       const std::string &cwd = "");

// The program under test.
inline std::string program_path() { return std::string(QUILL_BINARY_DIR) + "/quill2recomp"; }
