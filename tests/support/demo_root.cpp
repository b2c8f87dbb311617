/*
 * Copies the built demo into a test's data root, runs the program on it and gathers the logs left
 * there. A root takes one such run, since copying onto existing files throws.
 */
#include "demo_root.h"

#include <filesystem>

namespace fs = std::filesystem;

ProgramRun run_on_demo(const TempDir &root, const std::vector<std::string> &args,
                       const std::vector<std::string> &env) {
    fs::copy(QUILL_BINARY_DIR "/demo-root/extracted", root / "extracted", fs::copy_options::recursive);
    std::vector<std::string> argv = {program_path(), "--data-root", root.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The window opens hidden on the display the tests run with (Xvfb).
    std::vector<std::string> all = {"VXRECOMP_HIDDEN=1", "SDL_AUDIODRIVER=dummy"};
    all.insert(all.end(), env.begin(), env.end());
    return run_program(argv, all);
}

std::string session_logs(const TempDir &root) {
    std::string text;
    std::error_code missing;
    // With an error code given, a missing folder yields no entries instead of an exception, so the
    // text is empty.
    for (const auto &entry : fs::directory_iterator(root / "user/logs", missing)) text += read_file(entry.path());
    return text;
}
