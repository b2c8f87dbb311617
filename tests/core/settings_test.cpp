// The settings file: what each key reads, the line rules, the writer's exact text,
// writer-to-reader round trips, the log lines, and the language from the locales.
#include "settings.h"

#include "run_program.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The reset gives each text the defaults to start from. The size is passed along, so a text with a
// zero byte in it reaches the parser whole.
void parse(const std::string &text) {
    settings_reset();
    settings_parse_text(text.data(), text.size());
}

// Expects the whole text to fit: settings_render answers -1 when it does not. The static buffer is
// reused, but callers get their own string.
std::string render() {
    static char buffer[64 * 1024];
    int n = settings_render(buffer, sizeof buffer);
    EXPECT_GE(n, 0);
    return buffer;
}

using Get = std::function<double(const Settings &)>;
// Reads one field as a double, so that flags, choices and decimals all fit the same table.
#define F(name) [](const Settings &s) { return (double)s.name; }

struct Case {
    // A std::string and not a C string because one case has a zero byte inside. Its length is
    // given as 27: 12 bytes of "volume = 0.5", the zero, and 14 bytes of "fullscreen = 1".
    std::string text;
    Get get;
    double want;
};

// How a bad value is treated depends on the key. Decimals are clamped: gamma 9 becomes 1.5, and a
// word such as "bright" ends at the lower limit 0.5, not at the default 1. A frame rate outside
// its range goes to 60 instead of the nearest limit. An unusable resolution keeps what an earlier
// line set, so 720p followed by 300 stays 720. A lone number for wiimote_mid changes x and keeps
// y.
TEST(SettingsReader, EveryKeyReadsItsValuesFallsBackOrClamps) {
    // Words must match in case: "Original" and "FIFO" are not accepted. A key without an equals
    // sign counts as one with an empty value, which turns fullscreen off again. The byte order
    // mark is skipped only at the very start of the text. In the last two cases "fullscreen = 1"
    // begins 2203 bytes into its line (13 + 2190) and must not be taken as a setting, while hdr on
    // the next line must still be read.
    const Case cases[] = {
        {"aspect = original", F(aspect), 1},
        {"aspect = 16:10", F(aspect), 2},
        {"aspect = Original", F(aspect), 0},
        {"fullscreen = 1", F(fullscreen), 1},
        {"fullscreen = 7", F(fullscreen), 1},
        {"fullscreen = -1", F(fullscreen), 1},
        {"fullscreen = yes", F(fullscreen), 0},
        {"resolution = 1080p", F(resolution_mode), 1},
        {"resolution = 1080p", F(resolution_height), 1080},
        {"resolution = 1440", F(resolution_height), 1440},
        {"resolution = 75%", F(resolution_mode), 2},
        {"resolution = 50%", F(resolution_mode), 3},
        {"resolution = 300", F(resolution_mode), 0},
        {"resolution = 720p\nresolution = 300", F(resolution_height), 720},
        {"resolution = 9000p", F(resolution_mode), 0},
        {"resolution = 1080i", F(resolution_mode), 0},
        {"resolution = match", F(resolution_mode), 0},
        {"frame_rate = 144", F(frame_rate), 144},
        {"frame_rate = 30", F(frame_rate), 60},
        {"frame_rate = 481", F(frame_rate), 60},
        {"frame_rate = 99999999999999999999", F(frame_rate), 60},
        {"vsync = fifo", F(vsync), 1},
        {"vsync = fifo_relaxed", F(vsync), 2},
        {"vsync = immediate", F(vsync), 3},
        {"vsync = FIFO", F(vsync), 0},
        {"show_fps = 1", F(show_fps), 1},
        {"gamma = 9", F(gamma), 1.5},
        {"gamma = 0.1", F(gamma), 0.5},
        {"gamma = 0.75", F(gamma), 0.75},
        {"gamma = nan", F(gamma), 0.5},
        {"gamma = bright", F(gamma), 0.5},
        {"hdr = 1", F(hdr), 1},
        {"hdr_peak = 100", F(hdr_peak), 400},
        {"hdr_peak = 5000", F(hdr_peak), 4000},
        {"hdr_peak = 1500", F(hdr_peak), 1500},
        {"hdr_white = 50", F(hdr_white), 80},
        {"hdr_white = 250", F(hdr_white), 250},
        {"hdr_boost = 2", F(hdr_boost), 1},
        {"volume = -1", F(volume), 0},
        {"volume = inf", F(volume), 1},
        {"volume = 0.5", F(volume), 0.5},
        {"reverb = 0", F(reverb), 0},
        {"speakers = stereo", F(speakers), 1},
        {"speakers = 5.1", F(speakers), 2},
        {"speakers = 7.1", F(speakers), 3},
        {"deadzone_left = 0.5", F(deadzone_left), 0.3f},
        {"deadzone_right = 0.1", F(deadzone_right), 0.1f},
        {"face_buttons = nintendo", F(face_buttons), 1},
        {"button_icons = playstation", F(button_icons), 3},
        {"button_icons = keys", F(button_icons), 4},
        {"button_icons = Keys", F(button_icons), 0},
        {"rumble = 0", F(rumble), 0},
        {"rumble_strength = 3", F(rumble_strength), 2},
        {"hd_rumble = 0", F(hd_rumble), 0},
        {"gyro = 0", F(gyro), 0},
        {"stick_pointer = 0", F(stick_pointer), 0},
        {"stick_pointer_speed = 10", F(stick_pointer_speed), 25},
        {"stick_pointer_speed = 150.5", F(stick_pointer_speed), 150.5},
        {"stick_tilt = always", F(stick_tilt), 1},
        {"stick_tilt = never", F(stick_tilt), 2},
        {"dabbo_aim = strong", F(dabbo_aim), 2},
        {"dabbo_aim = bogus", F(dabbo_aim), 0},
        {"dabbo_auto_aim = 1", F(dabbo_auto_aim), 1},
        {"steam_controller_direct = 1", F(steam_controller_direct), 1},
        {"wiimote = 0", F(wiimote), 0},
        {"wiimote_mid = 0.25 -0.5", F(wiimote_mid_x), 0.25},
        {"wiimote_mid = 0.25 -0.5", F(wiimote_mid_y), -0.5},
        {"wiimote_mid = 1e3 2", F(wiimote_mid_x), 1000},
        {"wiimote_mid = 0.1 0.2\nwiimote_mid = 0.3", F(wiimote_mid_y), 0.2f},
        {"wiimote_mid = 0.1 0.2\nwiimote_mid = 0.3", F(wiimote_mid_x), 0.3f},
        {"wiimote_mid = 0.1 0.2\nwiimote_mid = inf nan", F(wiimote_mid_x), 0.1f},
        {"wiimote_area = 0.1", F(wiimote_area), 0.2f},
        {"wiimote_smooth = 1", F(wiimote_smooth), 0.9f},
        {"cheat_health = 1", F(cheat_health), 1},
        {"cheat_lives = 1", F(cheat_lives), 1},
        {"cheat_glint_bits = 1", F(cheat_glint_bits), 1},
        {"fast_forward = 4", F(fast_forward), 4},
        {"fast_forward = 5", F(fast_forward), 3},
        {"fast_forward = 1", F(fast_forward), 3},
        {"language = ja", F(language), 1},
        {"language = zh-Hant", F(language), 14},
        {"language = pt-PT", F(language), 0},
        {"language = EN-US", F(language), 0},
        {"last_game = 1", F(last_game), 1},
        {"last_game = 2", F(last_game), 0},
        {"check_updates = 0", F(check_updates), 0},
        {"achievements = 1", F(achievements), 1},
        {"achievement_popups = 0", F(achievement_popups), 0},
        {"texpack_prefetch = 1", F(texpack_prefetch), 1},
        // The line rules.
        {"fullscreen = 1\nfullscreen", F(fullscreen), 0},
        {"\xEF\xBB\xBF" "fullscreen = 1", F(fullscreen), 1},
        {"hdr = 0\n\xEF\xBB\xBF" "fullscreen = 1", F(fullscreen), 0},
        {"Fullscreen = 1", F(fullscreen), 0},
        {"  volume=0.5  \r", F(volume), 0.5},
        {"volume\t=\t0.25\r\n", F(volume), 0.25},
        {"# volume = 0", F(volume), 1},
        {"#volume = 0", F(volume), 1},
        {"= 0\nvolume = 0.5", F(volume), 0.5},
        {"fullscreen 1", F(fullscreen), 0},
        {std::string(64, 'k') + " = 1\nvolume = 0.5", F(volume), 0.5},
        {std::string("volume = 0.5\0fullscreen = 1", 27), F(fullscreen), 0},
        // The rest of an over-long line is no line of its own.
        {"mods_order = " + std::string(2190, 'a') + "fullscreen = 1\nhdr = 1", F(fullscreen), 0},
        {"mods_order = " + std::string(2190, 'a') + "fullscreen = 1\nhdr = 1", F(hdr), 1},
    };
    for (const Case &c : cases) {
        // Some texts run to thousands of bytes, so the trace shows only their start.
        SCOPED_TRACE(c.text.substr(0, 80));
        parse(c.text);
        // Both sides are narrowed to float because the decimals are stored that way: 0.1 as a
        // double differs from the stored 0.1f. The whole numbers in the table are exact in either
        // type.
        EXPECT_FLOAT_EQ((float)c.get(g_settings), (float)c.want);
    }
}

TEST(SettingsReader, Texts) {
    parse("mods_order = a|b c\nmods_disabled = c\n");
    EXPECT_STREQ(g_settings.mods_order, "a|b c");
    EXPECT_STREQ(g_settings.mods_disabled, "c");
    parse("mods_order = " + std::string(3000, 'm'));
    // A text keeps at most 2047 bytes, with the terminating zero after them.
    EXPECT_EQ(strlen(g_settings.mods_order), 2047u);
    // Never half a character at the cut: 2046 bytes then a two-byte letter.
    parse("mods_order = " + std::string(2046, 'm') + "\xC3\xA9");
    // The text is 2048 bytes long, one too many. A plain cut at 2047 would keep the first byte of
    // the two-byte letter, so the whole letter goes and 2046 remain.
    EXPECT_EQ(strlen(g_settings.mods_order), 2046u);
    // A cut that ends in blanks drops them, as the reader does for any value.
    parse("mods_order = " + std::string(2040, 'm') + std::string(20, ' ') + "x");
    // 2040 letters, 20 blanks and an x: the cut at 2047 leaves seven blanks at the end, and these
    // are trimmed as well.
    EXPECT_EQ(std::string(g_settings.mods_order), std::string(2040, 'm'));
    // A bare key empties a text that an earlier line has set.
    parse("mods_order = a\nmods_order");
    EXPECT_STREQ(g_settings.mods_order, "");
}

// The writer's exact text for the defaults, and what a non-default setting adds.
TEST(SettingsWriter, DefaultsInTheFilesOrder) {
    settings_reset();
    // Compares the whole text, so the order of keys and the number of decimals are fixed too:
    // gamma has two, hdr_peak none, wiimote_mid four. steam_controller_direct and the two mods
    // keys are missing because they are written only when they differ from the defaults.
    EXPECT_EQ(render(), "# Quillrun2's settings (the menu edits them: F1, or Back + Start on a controller)\n"
                        "aspect = unlocked\nfullscreen = 0\nresolution = match\n"
                        "frame_rate = 60\nvsync = mailbox\nshow_fps = 0\n"
                        "gamma = 1.00\nhdr = 0\nhdr_peak = 1000\nhdr_white = 200\nhdr_boost = 0.40\n"
                        "volume = 1.00\nreverb = 1\nspeakers = auto\n"
                        "deadzone_left = 0.05\ndeadzone_right = 0.05\nface_buttons = labels\n"
                        "button_icons = auto\n"
                        "rumble = 1\nrumble_strength = 1.00\nhd_rumble = 1\n"
                        "gyro = 1\nstick_pointer = 1\nstick_pointer_speed = 100\nstick_tilt = no_gyro\n"
                        "dabbo_aim = light\ndabbo_auto_aim = 0\n"
                        "wiimote = 1\nwiimote_mid = 0.0000 0.0000\nwiimote_area = 0.50\nwiimote_smooth = 0.30\n"
                        "cheat_health = 0\ncheat_lives = 0\ncheat_glint_bits = 0\n"
                        "fast_forward = 3\nlanguage = auto\nlast_game = 0\ncheck_updates = 1\n"
                        "achievements = 0\nachievement_popups = 1\ntexpack_prefetch = 0\n");
    struct Line {
        std::function<void()> set;
        const char *line;
    };
    // The newlines around each text make it match a whole line, and the first entry includes the
    // wiimote line to fix the place of the optional key. Choices outside their range, such as
    // resolution_mode 9 or language 15 and -1, must come out as the default word instead of an
    // entry past the end of a table.
    const Line lines[] = {
        {[] { g_settings.steam_controller_direct = true; }, "\nsteam_controller_direct = 1\nwiimote = 1\n"},
        {[] { strcpy(g_settings.mods_order, "x|y"); }, "\nmods_order = x|y\n"},
        {[] { strcpy(g_settings.mods_disabled, "z"); }, "\nmods_disabled = z\n"},
        {[] { g_settings.resolution_mode = 1, g_settings.resolution_height = 1440; }, "\nresolution = 1440p\n"},
        {[] { g_settings.resolution_mode = 2; }, "\nresolution = 75%\n"},
        {[] { g_settings.resolution_mode = 9; }, "\nresolution = match\n"},
        {[] { g_settings.button_icons = 5; }, "\nbutton_icons = auto\n"},
        {[] { g_settings.language = 15; }, "\nlanguage = auto\n"},
        {[] { g_settings.language = -1; }, "\nlanguage = auto\n"},
        {[] { g_settings.vsync = 4; }, "\nvsync = mailbox\n"},
        {[] { g_settings.stick_pointer_speed = 123.456f; }, "\nstick_pointer_speed = 123.456\n"},
    };
    for (const Line &l : lines) {
        SCOPED_TRACE(l.line);
        // Each entry is a single change from the defaults, so one entry cannot hide or cause the
        // failure of another.
        settings_reset();
        l.set();
        EXPECT_NE(render().find(l.line), std::string::npos) << render();
    }
}

TEST(SettingsWriter, RoundTripKeepsEveryValueAtItsWrittenPrecision) {
    settings_reset();
    // A reference to the global settings, not a copy: after parse() below, s shows what was read
    // back from the text.
    Settings &s = g_settings;
    // Several decimals carry more digits than the writer keeps, such as gamma 1.234, so that the
    // loss on the way through the file can be checked exactly.
    s.aspect = 2, s.fullscreen = true, s.resolution_mode = 1, s.resolution_height = 1080, s.frame_rate = 144;
    s.vsync = 2, s.show_fps = true, s.gamma = 1.234f, s.hdr = true, s.hdr_peak = 1234.6f, s.hdr_white = 99.4f;
    s.hdr_boost = 0.456f, s.volume = 0.333f, s.reverb = false, s.speakers = 3, s.deadzone_left = 0.123f;
    s.deadzone_right = 0.25f, s.face_buttons = 1, s.button_icons = 4, s.rumble = false, s.rumble_strength = 1.75f;
    s.hd_rumble = false, s.gyro = false, s.stick_pointer = false, s.stick_pointer_speed = 87.5f, s.stick_tilt = 2;
    s.dabbo_aim = 0, s.dabbo_auto_aim = true, s.steam_controller_direct = true, s.wiimote = false;
    s.wiimote_mid_x = -0.12345f, s.wiimote_mid_y = 0.5f, s.wiimote_area = 0.9f, s.wiimote_smooth = 0.05f;
    s.cheat_health = s.cheat_lives = s.cheat_glint_bits = true, s.fast_forward = 2, s.language = 13;
    s.last_game = 1, s.check_updates = false, s.achievements = true, s.achievement_popups = false;
    s.texpack_prefetch = true;
    strcpy(s.mods_order, "first mod|second mod");
    strcpy(s.mods_disabled, "second mod");
    std::string written = render();
    parse(written);
    // Writing what was read gives the same text again, so rounding happens once and does not drift
    // with further saves. A key that the writer left out would pass unnoticed here, which is why
    // single values are checked below.
    EXPECT_EQ(render(), written);
    // The values after one trip through the file: gamma 1.234 is written as 1.23, hdr_peak 1234.6
    // as 1235, hdr_white 99.4 as 99, and wiimote_mid_x -0.12345 as -0.1235.
    const std::pair<float, float> decimals[] = {
        {s.gamma, 1.23f},        {s.hdr_peak, 1235},        {s.hdr_white, 99},         {s.hdr_boost, 0.46f},
        {s.volume, 0.33f},       {s.deadzone_left, 0.12f},  {s.rumble_strength, 1.75f}, {s.stick_pointer_speed, 87.5f},
        {s.wiimote_mid_x, -0.1235f}, {s.wiimote_mid_y, 0.5f}, {s.wiimote_area, 0.9f},   {s.wiimote_smooth, 0.05f},
    };
    for (const auto &[got, want] : decimals) EXPECT_FLOAT_EQ(got, want);
    EXPECT_EQ(s.resolution_mode, 1);
    EXPECT_EQ(s.resolution_height, 1080);
    EXPECT_EQ(s.language, 13);
    EXPECT_TRUE(s.steam_controller_direct);
    EXPECT_STREQ(s.mods_disabled, "second mod");
}

TEST(SettingsWriter, RenderingIntoAFullBufferEndsAtALine) {
    settings_reset();
    // One byte too small for the second line: the heading takes 82 bytes and "aspect = unlocked"
    // with its newline 18, which fills 100 and leaves no room for the terminating zero.
    char small[100];
    std::string full = render();
    // A failed rendering returns -1 but still leaves terminated text made of whole lines.
    EXPECT_EQ(settings_render(small, sizeof small), -1);
    EXPECT_EQ(std::string(small), full.substr(0, full.find("aspect")));
    size_t cut = full.find("frame_rate");
    // Exactly enough for the lines before frame_rate and the terminating zero. These lines must
    // all be kept and nothing of frame_rate may show. The x filling would also reveal a missing
    // terminator.
    std::string buffer(cut + 1, 'x');
    EXPECT_EQ(settings_render(buffer.data(), buffer.size()), -1);
    EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, cut));
}

// ---- The file and the log ----------------------------------------------------------

TEST(SettingsFile, LoadsOnceSavesAtomicallyAndLogsChanges) {
    TempDir t;
    std::string path = t.path() + "/quill.ini";
    // The byte order mark, the CRLF line ends and a key that is none of the settings tested here
    // must not keep aspect and volume from being read.
    write_file(path, "\xEF\xBB\xBF" "aspect = original\r\nvolume = 0.5\r\nbind_pad_jump = a\r\n");
    setenv("VXRECOMP_SETTINGS", path.c_str(), 1);
    settings_reset();
    testing::internal::CaptureStderr();
    settings_load();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_settings.aspect, 1);
    EXPECT_FLOAT_EQ(g_settings.volume, 0.5f);
    EXPECT_NE(log.find("[settings] loaded " + path + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[settings] aspect original, fullscreen 0, resolution match, frame_rate 60, "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(", volume 0.50, "), std::string::npos) << log;
    EXPECT_EQ(log.find("wiimote_mid"), std::string::npos) << log;

    write_file(path, "aspect = 16:10\n");
    settings_load();
    EXPECT_EQ(g_settings.aspect, 1); // read once per process

    settings_save();
    // The save writes the values in memory, so the 16:10 put into the file after the load is
    // overwritten without ever being read.
    EXPECT_EQ(read_file(path), render());
    testing::internal::CaptureStderr();
    // Nothing has changed since the previous save, so no change may be logged.
    settings_save();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("[settings] changed"), std::string::npos) << log;

    strcpy(g_settings.mods_order, "a|b");
    g_settings.volume = 0.25f;
    testing::internal::CaptureStderr();
    settings_save();
    log = testing::internal::GetCapturedStderr();
    // The old value is the last one loaded or saved, shown at the precision of the file. An empty
    // text appears as "default".
    EXPECT_EQ(log, "[settings] changed: volume 0.50 -> 0.25, mods_order default -> a|b\n");
    g_settings.mods_order[0] = 0;
    testing::internal::CaptureStderr();
    settings_save();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] changed: mods_order a|b -> default\n");
    int files = 0;
    // quill.ini adds 1 and any other entry 100, so the sum is 1 only when the file stands alone in
    // its folder.
    for (const auto &e : fs::directory_iterator(t.path())) files += e.path().filename() == "quill.ini" ? 1 : 100;
    EXPECT_EQ(files, 1); // no temporary file left beside it

    // An unwritable file: logged, the old file and the settings stay.
    std::string before = read_file(path);
    std::string missing = t.path() + "/no/such/folder/quill.ini";
    // The path is looked up again at each save, so changing the variable after the load redirects
    // this one.
    setenv("VXRECOMP_SETTINGS", missing.c_str(), 1);
    g_settings.volume = 0.75f;
    testing::internal::CaptureStderr();
    settings_save();
    // The whole log is compared: the changed volume must not be announced as saved when the write
    // has failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[settings] cannot write " + missing + "\n");
    EXPECT_FLOAT_EQ(g_settings.volume, 0.75f);
    EXPECT_EQ(read_file(path), before);
    unsetenv("VXRECOMP_SETTINGS");
}

// ---- The file's faults: links, kills, unreadable and odd files -----------------------

const std::string kProbe = std::string(QUILL_BINARY_DIR) + "/settings_probe";

// Finds names such as "quill.ini.tmp.Ab12Cd" directly in the folder, without going into
// subfolders.
std::vector<std::string> temps_in(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(e.path());
    return found;
}

// The probe loads and saves as a start of the program does; `timeout` ends one that
// hangs, with code 124.
ProgramRun probe(const std::string &settings, const char *what, std::vector<std::string> env = {}) {
    // The list is taken by value, so this entry goes into the call's own copy and not into the
    // caller's list.
    env.push_back("VXRECOMP_SETTINGS=" + settings);
    return run_program({"/usr/bin/timeout", "20", kProbe, what}, env);
}

// Gives the exact text of a file that holds the defaults and one chosen volume. It leaves that
// volume set in the global settings.
std::string rendering_with_volume(float volume) {
    settings_reset();
    g_settings.volume = volume;
    return render();
}

TEST(SettingsFile, SaveThroughALinkKeepsTheLinkAndUpdatesItsTarget) {
    TempDir t;
    std::string target = t / "synced/quill.ini", link = t / "user/quill.ini";
    write_file(target, "volume = 0.25\n");
    // A leftover from an earlier save, placed beside the target and not beside the link. The save
    // has to look for such files in the target's folder.
    write_file(t / "synced/quill.ini.tmp.Ab12Cd", "a save that was killed");
    fs::create_directories(t / "user");
    // The link is relative and counts from the user folder, not from the working directory, so the
    // writer must resolve it from where the link lies.
    fs::create_symlink("../synced/quill.ini", link);
    setenv("VXRECOMP_SETTINGS", link.c_str(), 1);
    settings_reset();
    g_settings.volume = 0.5f;
    settings_save();
    unsetenv("VXRECOMP_SETTINGS");
    // Renaming a new file onto the link's own path would replace the link with a regular file and
    // leave the target with its old text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), render());
    EXPECT_NE(read_file(target).find("volume = 0.50\n"), std::string::npos);
    EXPECT_TRUE(temps_in(t / "synced").empty());
    EXPECT_TRUE(temps_in(t / "user").empty());
}

// A save killed at a random moment leaves the old or the new text, and the next start
// removes the temporary file it may have left.
TEST(SettingsFile, SaveKilledAtRandomMomentsLeavesOldOrNewTextAndNoTemporaryFile) {
    TempDir t;
    std::string path = t / "quill.ini";
    // The only two texts the file may hold after a kill. Anything else, including a shortened one,
    // means that a half-finished save became visible.
    const std::string quarter = rendering_with_volume(0.25f), three_quarters = rendering_with_volume(0.75f);
    write_file(path, quarter);
    // The fixed seed repeats the same delays in each run, though where a kill lands still depends
    // on how the processes are scheduled.
    std::mt19937 random(12);
    int left_behind = 0;
    for (int round = 0; round < 200; round++) {
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            // The child's standard output becomes the pipe on which the probe reports that its
            // saves have begun. Its log goes to /dev/null.
            dup2(started[1], 1);
            dup2(null, 2);
            close(started[0]);
            setenv("VXRECOMP_SETTINGS", path.c_str(), 1);
            execl(kProbe.c_str(), kProbe.c_str(), "save-loop", (char *)nullptr);
            // Reached only when the probe could not be started. _exit ends the forked copy without
            // running the test program's exit handlers or writing its buffered output a second
            // time.
            _exit(127);
        }
        // The parent has to give up its own writing end. Otherwise the read below would wait for
        // ever if the child died without sending its byte.
        close(started[1]);
        // From the moment the saves begin, however slow the start (a sanitizer build).
        char byte = 0;
        ASSERT_EQ(read(started[0], &byte, 1), 1) << "round " << round << ": the probe never began saving";
        close(started[0]);
        // Waits between 0 and 4999 microseconds, so the kills spread over different stages of a
        // save.
        usleep(random() % 5000);
        kill(child, SIGKILL);
        int status = 0;
        // Collects the child, so it is certain to be gone before the file is read.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the probe ended by itself";
        std::string text = read_file(path);
        ASSERT_TRUE(text == quarter || text == three_quarters) << "round " << round << ":\n" << text;
        // A temporary file at this point is no failure, as a killed process cannot remove it. The
        // rounds that have one are counted to show that the kills hit the critical moment.
        left_behind += !temps_in(t.path()).empty();
        // The next start has to remove the leftover and keep the settings text exactly as the kill
        // left it.
        ProgramRun next = probe(path, "load");
        ASSERT_EQ(next.exit_code, 0) << next.err;
        ASSERT_TRUE(temps_in(t.path()).empty()) << "round " << round;
        ASSERT_EQ(read_file(path), text);
    }
    EXPECT_GT(left_behind, 0); // the kills did land inside saves
}

// The user's file that cannot be read is not replaced by defaults, and says why.
TEST(SettingsFile, UnreadableFileSurvivesARunUnchanged) {
    TempDir t;
    fs::permissions(t.path(), fs::perms::all); // the probe may run as nobody
    std::string path = t / "quill.ini";
    write_file(path, "volume = 0.25\n");
    // Root can read a file whatever its mode says, so the mode alone would not be enough. The
    // variable passed to the probe covers that case.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ProgramRun run = probe(path, "save", {"QUILL_PROBE_NOBODY=1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("[settings] cannot read " + path + " (Permission denied): the defaults stand"),
              std::string::npos)
        << run.err;
    // The failed load has to be remembered until the save: writing now would put the defaults in
    // place of settings that merely could not be read.
    EXPECT_NE(run.err.find("[settings] not saving over " + path + ": it could not be read\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("[settings] loaded"), std::string::npos) << run.err;
    // Gives the owner access again so that the test can read the file.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(read_file(path), "volume = 0.25\n");
    EXPECT_TRUE(temps_in(t.path()).empty());
}

// Only a regular file of at most the writer's size is read: a pipe or a link to
// /dev/zero would hold the start for ever. None of them is saved over either.
TEST(SettingsFile, PipesDevicesFoldersAndHugeFilesStartInTimeWithDefaults) {
    TempDir t;
    // Opening a pipe for reading normally waits for a writer, and there is none here. The type
    // must be known before such an open can block.
    ASSERT_EQ(mkfifo((t / "pipe.ini").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", t / "zero.ini");
    fs::create_directories(t / "folder.ini");
    // One byte more than the 1024 KB that are accepted.
    std::string huge(1024 * 1024 + 1, '#');
    // The 14 bytes replace 14 others, so the size stays one over the limit. The file still starts
    // with a valid setting, and it must be refused as a whole.
    huge.replace(0, 14, "volume = 0.25\n");
    write_file(t / "huge.ini", huge);
    struct Case {
        const char *name;
        std::string why;
        // What the path itself must still be after the run. For zero.ini that is the link and not
        // the device, because symlink_status does not follow links.
        fs::file_type type;
    } cases[] = {
        {"pipe.ini", "is not a regular file: the defaults stand", fs::file_type::fifo},
        {"zero.ini", "is not a regular file: the defaults stand", fs::file_type::symlink},
        {"folder.ini", "is not a regular file: the defaults stand", fs::file_type::directory},
        {"huge.ini", "is larger than 1024 KB: the defaults stand, and the file is kept as it is",
         fs::file_type::regular},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t / c.name;
        ProgramRun run = probe(path, "save");
        EXPECT_EQ(run.exit_code, 0) << run.err; // 124: it hung
        EXPECT_NE(run.err.find("[settings] " + path + " " + c.why + "\n"), std::string::npos) << run.err;
        // The values in force are logged even though nothing was loaded, and they are the
        // defaults.
        EXPECT_NE(run.err.find("[settings] aspect unlocked, "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("[settings] not saving over " + path), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("[settings] loaded"), std::string::npos) << run.err;
        EXPECT_EQ(fs::symlink_status(path).type(), c.type);
    }
    EXPECT_EQ(read_file(t / "huge.ini"), huge);
    EXPECT_TRUE(temps_in(t.path()).empty());
}

// ---- The language --------------------------------------------------------------------

TEST(SettingsLanguage, LocalesMapToTheGuestsCodes) {
    // A null country means that the locale names none, and a null want that the language has no
    // counterpart in the guest.
    struct Locale {
        const char *language, *country, *want;
    };
    // The country matters for some languages only: AU and GB select en-GB while other English goes
    // to en-US, MX selects es-419, CA selects fr-CA, and TW, HK and MO select the traditional
    // Chinese script. Portuguese becomes pt-BR even for PT. "auto" is the setting's word for no
    // choice and must not pass as a language, and codes match in lower case only.
    const Locale cases[] = {
        {"en", "AU", "en-GB"},  {"en", "GB", "en-GB"},  {"en", "US", "en-US"},   {"en", "CA", "en-US"},
        {"en", nullptr, "en-US"}, {"en", "", "en-US"},  {"es", "MX", "es-419"},  {"es", "ES", "es"},
        {"es", nullptr, "es"},  {"fr", "CA", "fr-CA"},  {"fr", "BE", "fr"},      {"fr", nullptr, "fr"},
        {"pt", "PT", "pt-BR"},  {"pt", nullptr, "pt-BR"}, {"zh", "TW", "zh-Hant"}, {"zh", "HK", "zh-Hant"},
        {"zh", "MO", "zh-Hant"}, {"zh", "CN", "zh-Hans"}, {"zh", nullptr, "zh-Hans"}, {"ja", "JP", "ja"},
        {"de", "AT", "de"},     {"ko", nullptr, "ko"},  {"nl", "BE", "nl"},      {"sv", "SE", nullptr},
        {"auto", nullptr, nullptr}, {"EN", "US", nullptr},
    };
    for (const Locale &c : cases) {
        SCOPED_TRACE(std::string(c.language) + "_" + (c.country ? c.country : "(none)"));
        const char *got = settings_language_for_locale(c.language, c.country);
        if (c.want) EXPECT_STREQ(got, c.want);
        else EXPECT_EQ(got, nullptr);
    }
}

TEST(SettingsLanguage, ChosenCodeOrTheFirstLocaleThatMaps) {
    settings_reset();
    // Starts at 1 because 0 means automatic and has no code of its own to return.
    for (int i = 1; i < SETTINGS_LANGUAGES; i++) {
        g_settings.language = i;
        EXPECT_STREQ(settings_language(), g_language_codes[i]);
    }
    EXPECT_STREQ(g_language_names[4], "Spanish (Latin America)");
    // The system's list: Swedish maps to nothing, then Mexican Spanish.
    setenv("LANG", "sv_SE.UTF-8", 1);
    setenv("LANGUAGE", "es_MX", 1);
    // LC_ALL and LC_MESSAGES normally take precedence over LANG, so values inherited from the
    // user's session could decide the result.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    g_settings.language = 0;
    EXPECT_STREQ(settings_language(), "es-419");
    // A number past the end of the table is treated as automatic and must not be used as an index.
    g_settings.language = 99;
    EXPECT_STREQ(settings_language(), "es-419");
    EXPECT_FALSE(settings_on_steam_deck());
}

} // namespace
