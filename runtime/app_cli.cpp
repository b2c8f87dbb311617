// Parsing the command line and the --done marker file.
#include "app_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A lexical absolute path: relative texts are joined to the current folder.
bool make_absolute(const char *text, char *out) {
    if (!text[0]) return false;
    if (text[0] == '/') {
        // The length must leave room for the closing zero, so the longest text that fits has 4095
        // characters.
        if (strlen(text) >= CLI_PATH_MAX) return false;
        strcpy(out, text);
        return true;
    }
    char cwd[CLI_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    // A current folder of "/" is joined as an empty text, so "games" becomes "/games" and not
    // "//games". snprintf returns the length it wanted, so a path cut short fails the test below.
    int n = snprintf(out, CLI_PATH_MAX, "%s/%s", strcmp(cwd, "/") == 0 ? "" : cwd, text);
    return n > 0 && n < CLI_PATH_MAX;
}

int invalid(const char *argument) {
    fprintf(stderr, "Invalid argument: %s. See --help.\n", argument);
    return 2;
}

// Returns the buffer inside the options that the value goes into, or null for an unknown name. A
// filled buffer also marks the option as already given.
char *value_slot(CliOptions *o, const char *name) {
    if (strcmp(name, "--game") == 0) return o->game;
    if (strcmp(name, "--data-root") == 0) return o->data_root;
    if (strcmp(name, "--done") == 0) return o->done;
    return nullptr;
}

// stat follows symbolic links, so a link to a folder counts as one.
bool is_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// The loop first takes in every argument, then the checks below it judge the combination. A bad
// argument therefore ends with 2 even beside --help, while a wrong combination beside --help does
// not.
int app_cli_parse(int argc, char **argv, CliOptions *o) {
    *o = CliOptions{};
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--prepare") == 0) {
            o->prepare = true;
        } else if (strcmp(arg, "--play") == 0) {
            o->play = true;
        } else if (strcmp(arg, "--play=twd1") == 0 || strcmp(arg, "--play=twd2") == 0) {
            o->play = true;
            // Skips the seven characters of "--play="; the four that remain and their zero fit the
            // eight bytes of play_game.
            strcpy(o->play_game, arg + 7);
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            o->help = true;
        } else if (arg[0] == '-') {
            // A value option, as "--name value" or "--name=value".
            char name[16];
            const char *eq = strchr(arg, '=');
            size_t len = eq ? (size_t)(eq - arg) : strlen(arg);
            // At most 15 characters and a zero fit; the longest known name, "--data-root", has 11.
            if (len >= sizeof name) return invalid(arg);
            memcpy(name, arg, len);
            name[len] = 0;
            char *slot = value_slot(o, name);
            // A slot that is not empty was filled by an earlier argument: giving a value option
            // twice is refused.
            if (!slot || slot[0]) return invalid(arg);
            const char *value;
            if (eq) {
                value = eq + 1;
            } else {
                if (i + 1 >= argc) return invalid(arg);
                value = argv[++i];
            }
            // An empty value, as in "--game=", fails here, so an accepted option never leaves its
            // slot empty.
            if (!make_absolute(value, slot)) return invalid(arg);
        } else {
            if (o->folder[0] || !make_absolute(arg, o->folder)) return invalid(arg);
        }
    }
    if (o->help) return 0;
    if (o->prepare) {
        if (!o->game[0] || o->play || o->folder[0]) {
            fputs("Use --prepare --game=<folder>.\n", stderr);
            return 2;
        }
        if (!is_folder(o->game)) {
            fputs("The game's folder can't be found.\n", stderr);
            return 2;
        }
        return 0;
    }
    if (o->game[0]) {
        fputs("Use --prepare --game=<folder>.\n", stderr);
        return 2;
    }
    // --prepare has returned above, so only --play can still make use of the marker.
    if (o->done[0] && !o->play) {
        fputs("--done goes with --prepare or --play.\n", stderr);
        return 2;
    }
    return 0;
}

void app_cli_help(void) {
    puts("Quillrun2\n"
         "  --prepare --game=<folder>\n"
         "      Set up Tumbleweald 2 (v1.2.0) from its extracted exefs and romfs\n"
         "      folders, without a window; exit 0 when ready. Prints progress <0..1> <message>. Details:\n"
         "      quillrun2-setup.log in the data folder.\n"
         "  --play               Start the prepared game directly.\n"
         "  --data-root=<path>    Use this data folder for setup, settings and saves.\n"
         "  --done=<file>        With --prepare: write this file once the game is ready. With --play: remove it\n"
         "                       when the game isn't set up any more (a launcher's sign to set it up again).\n"
         "  --help               Show this help.\n");
}

bool app_cli_mark_done(const char *path, bool write, const char *version) {
    // Without a path there is nothing to do, so callers can pass the option's text unchecked.
    if (!path || !path[0]) return true;
    if (!write) return unlink(path) == 0 || errno == ENOENT;
    const char *slash = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    if (back && (!slash || back > slash)) slash = back;
    // A file directly under the root, such as "/done", has no folder to create.
    if (slash && slash > path) {
        char folder[CLI_PATH_MAX];
        size_t len = (size_t)(slash - path);
        if (len >= sizeof folder) return false;
        memcpy(folder, path, len);
        folder[len] = 0;
        mkdir(folder, 0777); // only this one folder; an existing one is fine
    }
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fprintf(f, "Quillrun2 %s: the game is set up.\n", version ? version : "") > 0;
    // fclose stands first so that the file is closed even after a failed write; it can also report
    // an error that appears only when the buffer is flushed.
    ok = (fclose(f) == 0) && ok;
    return ok;
}
