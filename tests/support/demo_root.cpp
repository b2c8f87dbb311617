#include "demo_root.h"

#include <filesystem>

namespace fs = std::filesystem;

ProgramRun run_on_demo(const TempDir &root, const std::vector<std::string> &args,
                       const std::vector<std::string> &env) {
    fs::copy(QUILL_BINARY_DIR "/demo-root/extracted", root / "extracted", fs::copy_options::recursive);
    std::vector<std::string> argv = {program_path(), "--data-root", root.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = env;
    all.push_back("DISPLAY");
    return run_program(argv, all);
}

std::string session_logs(const TempDir &root) {
    std::string text;
    std::error_code missing;
    for (const auto &entry : fs::directory_iterator(root / "user/logs", missing)) text += read_file(entry.path());
    return text;
}
