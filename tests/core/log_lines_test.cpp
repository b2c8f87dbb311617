// The start lines and the "[perf]" lines: the readers of the system's texts over
// sample texts, the environment report, the drive's description, and the period's
// statistics over scripted frame times.
#include "log_lines.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Builds a null-terminated array in the shape of a process environment. The pointers lead into the
// strings of entries, so entries must outlive the result and must not be changed meanwhile. The
// parameter is a plain reference because data() gives a writable char * only on a non-const
// string, which is also why the callers loop over their cases without const.
std::vector<char *> env_of(std::vector<std::string> &entries) {
    std::vector<char *> envp;
    for (std::string &e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    return envp;
}

// Splits at each new line. A last line without one is still returned, and a closing new line adds
// no empty entry: "a\n\nb\n" gives "a", "" and "b", and an empty text gives nothing. The tests
// compare the count exactly, so a stray blank line in the output makes them fail.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}


// The table fixes the order of choice: a PRETTY_NAME that is not empty wins, otherwise NAME joined
// with VERSION or VERSION_ID, otherwise NAME alone. Keys must match from the start of the line up
// to the "=", so XPRETTY_NAME and PRETTY_NAMES are passed over.
TEST(StartTexts, OsReleaseName) {
    struct Case {
        const char *name, *text;
        bool found;
        const char *want;
    } cases[] = {
        {"pretty, double quotes",
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", true,
         "Debian GNU/Linux 12 (bookworm)"},
        {"single quotes", "PRETTY_NAME='Arch Linux'\n", true, "Arch Linux"},
        {"unquoted, trailing spaces", "PRETTY_NAME=Gentoo   \n", true, "Gentoo"},
        {"escapes inside double quotes", "PRETTY_NAME=\"Say \\\"hi\\\" \\\\ there\"", true,
         "Say \"hi\" \\ there"},
        {"last assignment wins", "PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"New\"\n", true, "New"},
        {"name and version", "NAME=Fedora\nVERSION=\"39 (Workstation)\"\n", true, "Fedora 39 (Workstation)"},
        {"name and version id", "NAME=Alpine\nVERSION_ID=3.19\n", true, "Alpine 3.19"},
        {"empty pretty name falls back", "PRETTY_NAME=\"\"\nNAME=Void\n", true, "Void"},
        {"name alone", "NAME=\"NixOS\"", true, "NixOS"},
        {"comments and near-miss keys", "# PRETTY_NAME=no\nXPRETTY_NAME=no\nPRETTY_NAMES=no\n", false, ""},
        {"unterminated quote", "PRETTY_NAME=\"Open", true, "Open"},
        {"control character", "PRETTY_NAME=\"a\tb\"", true, "a?b"},
        {"empty text", "", false, ""},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the check below: the text is compared for the cases
        // that return false too, so the reader has to write an empty string even when it finds no
        // name.
        char out[128];
        EXPECT_EQ(log_os_release_name(c.text, out, sizeof out), c.found) << c.name;
        EXPECT_STREQ(out, c.want) << c.name;
    }
    // Six bytes hold five characters and the closing zero, so "Debian GNU/Linux" is cut to
    // "Debia". A cut name still counts as found.
    char small[6];
    EXPECT_TRUE(log_os_release_name("PRETTY_NAME=\"Debian GNU/Linux\"", small, sizeof small));
    EXPECT_STREQ(small, "Debia");
}

// Only the first "model name" line with a colon and a value counts. Unlike the system's name,
// which is empty when missing, a missing processor name comes back as "?" together with false.
TEST(StartTexts, CpuName) {
    struct Case {
        const char *name, *text;
        bool found;
        const char *want;
    } cases[] = {
        {"usual",
         "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n",
         true, "AMD Ryzen 7 5800X 8-Core Processor"},
        {"trailing spaces cut", "model name\t: Intel(R) Xeon(R) CPU      \n", true, "Intel(R) Xeon(R) CPU"},
        {"first processor's", "model name\t: First\n\nmodel name\t: Second\n", true, "First"},
        {"no newline at the end", "model name: Bare", true, "Bare"},
        {"missing", "processor\t: 0\nmodel\t\t: 33\n", false, "?"},
        {"empty value", "model name\t:   \n", false, "?"},
        {"no colon", "model name AMD\n", false, "?"},
        {"empty text", "", false, "?"},
    };
    for (const Case &c : cases) {
        char out[128];
        EXPECT_EQ(log_cpu_name(c.text, out, sizeof out), c.found) << c.name;
        EXPECT_STREQ(out, c.want) << c.name;
    }
}

TEST(StartTexts, KibField) {
    // Each line is there for one rule. MemAvailableX must not answer for MemAvailable, Odd has a
    // unit but no digits, Huge has twenty digits and does not fit a long long, and Last has no new
    // line after it.
    const char *meminfo = "MemTotal:       24680744 kB\nMemFree:         1234 kB\nMemAvailableX:  5 kB\n"
                          "Odd:   kB\nHuge:   99999999999999999999 kB\nLast:  77 kB";
    struct Case {
        const char *key;
        // -1 stands for a missing key as well as for a value that can't be read, so a caller can't
        // tell the two apart.
        long long want;
    } cases[] = {
        {"MemTotal", 24680744}, {"MemFree", 1234}, {"MemAvailable", -1}, {"Odd", -1},
        {"Huge", -1},           {"Last", 77},      {"Mem", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(log_kib_field(meminfo, c.key), c.want) << c.key;
    EXPECT_EQ(log_kib_field("", "MemTotal"), -1);
    // The same reader serves the per-process text, where tabs and spaces are mixed before the
    // number.
    EXPECT_EQ(log_kib_field("Name:\tquill\nVmRSS:\t  51200 kB\n", "VmRSS"), 51200);
}

TEST(StartTexts, EnvironmentReport) {
    // The name and "=" take 16 characters, so with 300 more the entry is 316 long. The limit of
    // 200 covers the whole entry, not just its value: 184 of the x's remain.
    std::string long_value = "VK_LOADER_DEBUG=" + std::string(300, 'x');
    struct Case {
        const char *name;
        // Entries are chosen by the start of their name, with case respected and in the order of
        // the environment: vk_lower and XVK_ICD stay out. A control character in a value becomes
        // "?", so that a value with a new line can't start a log line of its own.
        std::vector<std::string> env;
        std::string want;
    } cases[] = {
        {"none listed", {"HOME=/root", "PATH=/bin", "vk_lower=1", "XVK_ICD=1"}, "none"},
        {"empty environment", {}, "none"},
        {"listed in order",
         {"RADV_PERFTEST=gpl", "HOME=/root", "VXRECOMP_SCALE=2", "DRI_PRIME=1", "SDL_VIDEO_DRIVER=wayland",
          "__GL_SYNC_TO_VBLANK=0"},
         "RADV_PERFTEST=gpl, VXRECOMP_SCALE=2, DRI_PRIME=1, SDL_VIDEO_DRIVER=wayland, __GL_SYNC_TO_VBLANK=0"},
        {"every prefix",
         {"ACO_DEBUG=a", "MESA_X=b", "AMD_Y=c", "VK_Z=d"},
         "ACO_DEBUG=a, MESA_X=b, AMD_Y=c, VK_Z=d"},
        {"an entry cut to 200", {long_value}, long_value.substr(0, 200)},
        {"a new line in a value", {"VXRECOMP_X=a\n[exit] forged"}, "VXRECOMP_X=a?[exit] forged"},
        {"empty value", {"MESA_GL_VERSION_OVERRIDE="}, "MESA_GL_VERSION_OVERRIDE="},
    };
    for (Case &c : cases) {
        std::vector<char *> envp = env_of(c.env);
        char out[4096];
        int n = log_env_report(envp.data(), out, sizeof out);
        EXPECT_EQ(out, c.want) << c.name;
        // The return value is the length of the text written, without the closing zero. It is 4
        // for "none".
        EXPECT_EQ(n, (int)c.want.size()) << c.name;
    }

    // The whole stays within 2047 characters, however many entries there are.
    std::vector<std::string> many;
    // Ten entries of 112 characters and thirty of 113, with 39 separators of two, come to 4588
    // characters. That is more than the limit and more than the buffer of 4096, so a result of
    // 2047 shows that the function's own limit applied.
    for (int i = 0; i < 40; i++)
        many.push_back("VXRECOMP_V" + std::to_string(i) + "=" + std::string(100, 'a'));
    std::vector<char *> envp = env_of(many);
    char out[4096];
    EXPECT_EQ(log_env_report(envp.data(), out, sizeof out), 2047);
    EXPECT_EQ(strlen(out), 2047u);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // report keeps its beginning and loses its end.
    EXPECT_EQ(std::string(out).rfind("VXRECOMP_V0=aaa", 0), 0u);
    char small[10];
    // With a buffer smaller than the limit the buffer decides: ten bytes leave nine characters,
    // and the return value is what was written, not what would have been needed.
    EXPECT_EQ(log_env_report(envp.data(), small, sizeof small), 9);
    EXPECT_STREQ(small, "VXRECOMP_");
}

// For Steam the presence of one of the five names is enough, even with an empty value, but the
// whole name has to match, case included. PORTWICK decides whether Portwick is mentioned.
// PORTWICK_VERSION only adds to that and says nothing alone, and it may stand before PORTWICK in
// the environment.
TEST(StartTexts, SteamAndPortwick) {
    struct Case {
        const char *name;
        const char *mode;
        std::vector<std::string> env;
        const char *want;
    } cases[] = {
        {"plain", "at the start screen", {"HOME=/root"}, "started at the start screen, not through Steam"},
        {"no mode", nullptr, {}, "started ?, not through Steam"},
        {"SteamGameId", "m", {"SteamGameId=123"}, "started m, through Steam"},
        {"SteamOverlayGameId", "m", {"SteamOverlayGameId=1"}, "started m, through Steam"},
        {"SteamClientLaunch", "m", {"SteamClientLaunch=1"}, "started m, through Steam"},
        {"SteamAppId set but empty", "m", {"SteamAppId="}, "started m, through Steam"},
        {"SteamEnv", "m", {"SteamEnv=1"}, "started m, through Steam"},
        {"a longer name is not Steam's",
         "m",
         {"SteamEnvX=1", "steamappid=1"},
         "started m, not through Steam"},
        {"Portwick without version", "m", {"PORTWICK=1"}, "started m, not through Steam, through Portwick"},
        {"Portwick with version",
         "m",
         {"PORTWICK_VERSION=2.4.1", "PORTWICK=1", "SteamAppId=5"},
         "started m, through Steam, through Portwick 2.4.1"},
        {"a version without Portwick", "m", {"PORTWICK_VERSION=2.4.1"}, "started m, not through Steam"},
    };
    for (Case &c : cases) {
        std::vector<char *> envp = env_of(c.env);
        char out[256];
        log_started_text(c.mode, envp.data(), out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.name;
    }
}

TEST(Drive, Description) {
    struct Case {
        // The drive type uses the same numbers that TypeOfMount expects from log_drive_type_of.
        // Values without a name of their own, here 0, 1 and 7, give "a drive of unknown type".
        int type;
        const char *fs;
        // The numbering is the one BusOfDevicePath expects from log_bus_of_sys_path. 0 and -1 add
        // nothing after the file system, and when the file system has no name the bus is not
        // mentioned either.
        int bus;
        const char *want;
    } cases[] = {
        {3, "ext4", 17, "a fixed drive (ext4, NVMe)"},
        {2, "vfat", 7, "a removable drive (vfat, USB)"},
        {4, "nfs4", 0, "a network drive (nfs4)"},
        {5, "iso9660", 2, "an optical drive (iso9660, ATAPI)"},
        {6, "tmpfs", 0, "a RAM disk (tmpfs)"},
        {0, "overlay", 0, "a drive of unknown type (overlay)"},
        {1, "", 0, "a drive of unknown type (file system not named)"},
        {7, nullptr, 20, "a drive of unknown type (file system not named)"},
        {3, "btrfs", 15, "a fixed drive (btrfs, a virtual disk file)"},
        {3, "xfs", 1, "a fixed drive (xfs, SCSI)"},
        {3, "xfs", 19, "a fixed drive (xfs, UFS)"},
        {3, "ext4", -1, "a fixed drive (ext4)"},
    };
    for (const Case &c : cases) {
        char out[128];
        log_drive_text(c.type, c.fs, c.bus, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
}

// More than one rule can fit a mount, and the table settles which wins. An sr disk is optical
// whatever its file system (ext4 on sr0 gives 5), iso9660 on a removable sr0 is 5 and not 2, and
// udf is optical even on sdc. Network and memory file systems are known by name without a disk. A
// plain "fuse" without a disk stays 0, while "fuse.sshfs" counts as a network drive.
TEST(Drive, TypeOfMount) {
    struct Case {
        const char *fs, *disk;
        bool removable;
        int want;
    } cases[] = {
        {"ext4", "nvme0n1", false, 3}, {"vfat", "sdb", true, 2},     {"nfs4", "", false, 4},
        {"cifs", "", false, 4},        {"fuse.sshfs", "", false, 4}, {"tmpfs", "", false, 6},
        {"ramfs", "", false, 6},       {"iso9660", "sr0", true, 5},  {"udf", "sdc", false, 5},
        {"ext4", "sr0", false, 5},     {"overlay", "", false, 0},    {"fuse", "", false, 0},
        {"", nullptr, false, 0},       {nullptr, "sda", false, 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(log_drive_type_of(c.fs, c.disk, c.removable), c.want) << (c.fs ? c.fs : "null");
}

// Many of these paths hold several hints at once, so the order in which they are tested matters. A
// USB stick, a virtio disk and a SATA disk also pass through host and target folders, but must
// give 7, 14 and 11. The plain SCSI answer, 1, is left for a host with no closer hint. Likewise an
// nvme disk below /sys/devices/virtual is still 17, whereas loop0 there is 15, md127 is 8 and
// zram0 is 0.
TEST(Drive, BusOfDevicePath) {
    struct Case {
        const char *path;
        int want;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 17},
        {"/sys/devices/virtual/nvme-fabrics/ctl/nvme1/nvme1n1", 17},
        {"/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda", 11},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", 7},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb4/4-2/4-2:1.0/host1/target1:0:0/1:0:0:0/block/sdc", 7},
        {"/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", 14},
        {"/sys/devices/pci0000:00/0000:00:03.0/virtio0/host0/target0:0:0/0:0:0:0/block/sda", 14},
        {"/sys/devices/vbd-51712/block/xvda", 14},
        {"/sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0004:00/VMBUS:00/f8b3781b/host0/target0:0:0/0:0:0:0/block/"
         "sda",
         14},
        {"/sys/devices/virtual/block/loop0", 15},
        {"/sys/devices/virtual/block/md127", 8},
        {"/sys/devices/virtual/block/zram0", 0},
        {"/sys/devices/platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", 12},
        {"/sys/devices/platform/soc/1d84000.ufshc/host0/target0:0:0/0:0:0:0/block/sda", 19},
        {"/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0/host0/port-0:0/end_device-0:0/target0:0:0/"
         "0:0:0:0/"
         "block/sda",
         10},
        {"/sys/devices/platform/host3/session1/target3:0:0/3:0:0:0/block/sdc", 9},
        {"/sys/devices/pci0000:00/0000:00:1e.0/0000:05:00.0/fw0/fw0.0/host7/target7:0:0/7:0:0:0/block/sdd",
         4},
        {"/sys/devices/pci0000:00/0000:00:03.0/0000:04:00.0/host5/rport-5:0-0/target5:0:0/5:0:0:0/block/sde",
         6},
        {"/sys/devices/pci0000:00/0000:00:10.0/host0/target0:0:0/0:0:0:0/block/sda", 1},
        {"/sys/devices/platform/something/block/xyz", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(log_bus_of_sys_path(c.path), c.want) << c.path;
}

TEST(Drive, MountOfPath) {
    // The number of optional fields before the lone "-" differs from line to line: none for
    // /home/games, one for /, two for /opt. The file system and source therefore have to be found
    // from the dash, not by counting. Three lines are malformed: one without fields, one without a
    // dash, and a last one that stops after the mount point. They must be skipped without ending
    // the search.
    const char *mountinfo = "21 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
                            "22 21 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw,size=8000k\n"
                            "30 21 259:3 / /home rw,relatime shared:9 - btrfs /dev/nvme0n1p3 rw,space_cache\n"
                            "31 30 0:40 / /home/games rw - nfs4 server:/export rw\n"
                            "32 30 0:41 / /home/games rw - tmpfs tmpfs rw\n"
                            "33 21 8:17 / /media/my\\040stick rw,nosuid - vfat /dev/sdb1 rw\n"
                            "34 21 0:50 / /opt rw master:3 shared:4 - fuse.sshfs me@host:/x rw\n"
                            "broken line without fields\n"
                            "35 21 0:51 / /srv rw no-dash-here\n"
                            "36 21 0:52 / /short";
    // The longest mount point that holds the path wins, compared by whole folder names: /homework
    // belongs to / and not to /home. Of two mounts on the same point the later line wins, as it
    // covers the earlier one, so /home/games is tmpfs and not nfs4. "\040" is turned back into a
    // space before comparing. /srv falls to / because its line has no dash.
    struct Case {
        const char *path;
        bool found;
        const char *point, *fs, *source;
        unsigned major, minor;
    } cases[] = {
        {"/usr/bin", true, "/", "ext4", "/dev/nvme0n1p2", 259, 2},
        {"/", true, "/", "ext4", "/dev/nvme0n1p2", 259, 2},
        {"/home/me/quill/build", true, "/home", "btrfs", "/dev/nvme0n1p3", 259, 3},
        {"/homework", true, "/", "ext4", "/dev/nvme0n1p2", 259, 2},
        {"/home/games/twd", true, "/home/games", "tmpfs", "tmpfs", 0, 41},
        {"/home/games", true, "/home/games", "tmpfs", "tmpfs", 0, 41},
        {"/media/my stick/q", true, "/media/my stick", "vfat", "/dev/sdb1", 8, 17},
        {"/opt/q", true, "/opt", "fuse.sshfs", "me@host:/x", 0, 50},
        {"/srv/q", true, "/", "ext4", "/dev/nvme0n1p2", 259, 2},
        {"relative/path", false, "", "", "", 0, 0},
    };
    for (const Case &c : cases) {
        // Zeroed for each case, so that nothing is carried over from the case before and the path
        // that is not found compares against empty texts and zeros.
        LogMount m = {};
        ASSERT_EQ(log_mount_of(mountinfo, c.path, &m), c.found) << c.path;
        EXPECT_STREQ(m.point, c.point) << c.path;
        EXPECT_STREQ(m.fs_type, c.fs) << c.path;
        EXPECT_STREQ(m.source, c.source) << c.path;
        EXPECT_EQ(m.major, c.major) << c.path;
        EXPECT_EQ(m.minor, c.minor) << c.path;
    }
    LogMount m = {};
    EXPECT_FALSE(log_mount_of("", "/x", &m));
}

// Two signs count: a CMakeLists.txt in the parent of the program's folder, or a CMakeCache.txt in
// the folder itself. The files are added one at a time, so each answer turns on the file written
// just before it.
TEST(StartLines, BuiltFromSource) {
    TempDir dir;
    write_file(dir / "build/quill2recomp", "x");
    EXPECT_FALSE(log_built_from_source((dir / "build").c_str()));
    write_file(dir / "CMakeLists.txt", "project(x)\n");
    EXPECT_TRUE(log_built_from_source((dir / "build").c_str()));
    EXPECT_FALSE(log_built_from_source(nullptr));
    // A build folder anywhere else: its CMake cache tells.
    write_file(dir / "elsewhere/out/quill2recomp", "x");
    // The CMakeLists.txt written above lies two levels up from this folder and must not count:
    // only the direct parent is looked at.
    EXPECT_FALSE(log_built_from_source((dir / "elsewhere/out").c_str()));
    write_file(dir / "elsewhere/out/CMakeCache.txt", "# cache\n");
    EXPECT_TRUE(log_built_from_source((dir / "elsewhere/out").c_str()));
}

TEST(StartLines, WritesEveryLineInOrder) {
    // log_start_lines gets no environment passed in, so the process's own is set up here. Without
    // the unset calls, a test run started through Steam, or with a Portwick version set, would
    // print a different second line.
    setenv("PORTWICK", "1", 1);
    unsetenv("PORTWICK_VERSION");
    for (const char *name :
         {"SteamGameId", "SteamOverlayGameId", "SteamClientLaunch", "SteamAppId", "SteamEnv"})
        unsetenv(name);
    setenv("VXRECOMP_START_LINES_MARK", "a b", 1);
    testing::internal::CaptureStderr();
    log_start_lines("at the start screen");
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    // Has to stop the test on a mismatch: the loop below uses the line's index for the patterns,
    // of which there are seven, and lines[3] is read directly.
    ASSERT_EQ(lines.size(), 7u);
    const char *patterns[] = {
        "\\[start\\] Quillrun2 v\\S+, build ([0-9a-f]+ \\([0-9-]+\\)|unknown \\(unknown\\)), built from "
        "source",
        "\\[start\\] started at the start screen, not through Steam, through Portwick",
        "\\[start\\] switches and driver variables set: .*VXRECOMP_START_LINES_MARK=a b.*",
        "\\[start\\] the program's folder \\S+, on (a removable drive|a fixed drive|a network drive|an "
        "optical "
        "drive|a RAM disk|a drive of unknown type) \\([^)]+\\)",
        "\\[start\\] (this session's log: .+ \\(the newest 10 are kept; one without an \"\\[exit\\]\" line "
        "at its "
        "end ended in a crash, or its process was ended\\)|no log file of its own \\(logs/ could not be "
        "written\\): "
        "these lines go only where stderr goes)",
        "\\[pc\\] .+ \\(kernel \\S+\\)(, under WSL)?",
        "\\[pc\\] CPU .+, [0-9]+ logical processors, (AVX2|no AVX2 \\(the game code is built for "
        "x86-64-v2\\)); "
        "memory [0-9]+ MB, [0-9]+ MB free",
    };
    // regex_match has to cover the whole line, so text added at the end of a line fails as well.
    // The pattern for the switches leaves room on both sides of the marker, since the machine may
    // have other listed variables set.
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
    // The fourth line names the program's folder, which for this test is the build folder given at
    // compile time.
    EXPECT_NE(lines[3].find(QUILL_BINARY_DIR), std::string::npos) << lines[3];
}

// ---- The "[perf]" lines ------------------------------------------------------------

// Frames at the given intervals (milliseconds) after a first frame at 0, or after the
// period's last frame; what was printed.
std::string run_frames(PerfPeriod *period, const std::vector<int> &frame_ms) {
    testing::internal::CaptureStderr();
    long long now = period->started ? std::llround(period->last * 1000) : 0;
    if (!period->started) log_perf_frame(period, 0.0);
    for (int ms : frame_ms) {
        now += ms;
        log_perf_frame(period, now / 1000.0);
    }
    return testing::internal::GetCapturedStderr();
}

// The frames in before come first and the repeated ones after them: repeat(20, 243, {30, 120}) is
// 30, 120 and then 243 times 20. Nesting calls builds a sequence from front to back.
std::vector<int> repeat(int ms, int count, std::vector<int> before = {}) {
    before.insert(before.end(), count, ms);
    return before;
}

TEST(Perf, PeriodStatistics) {
    // 30 + 120 + 243 * 20 is 5010 ms for 245 frames, which gives 48.9 fps and 20.4 ms on average.
    // The period ends at the first frame at or past 5 s, not at exactly 5 s.
    std::vector<int> hitches = repeat(20, 243, {30, 120});
    // 4.9 s of frames lie on each side of the pause. Added up they would fill a period, so no line
    // at all shows that the pause throws away what was counted before it.
    std::vector<int> paused = repeat(20, 245);
    paused.push_back(3000);
    paused = repeat(20, 245, paused);
    // 2000 + 2000 + 1000 ms is exactly 5 s with 151 frames, hence 30.2 fps and 33.1 ms. Together
    // with the 2.5 s pause below, this puts the limit between a slow frame and a pause from 2 s up
    // to 2.5 s.
    std::vector<int> two_seconds = repeat(20, 100);
    two_seconds.push_back(2000);
    two_seconds = repeat(20, 50, two_seconds);
    // The 2 s before the pause and the pause itself are dropped. Counting starts at the frame that
    // ends the pause, so the 250 frames after it make a full period of clean 50 fps.
    std::vector<int> after_pause = repeat(20, 100);
    after_pause.push_back(2500);
    after_pause = repeat(20, 250, after_pause);
    struct Case {
        const char *name;
        std::vector<int> frames;
        std::vector<std::string> want; // the start of each "[perf]" line
    } cases[] = {
        {"a first frame alone", {}, {}},
        {"steady 50 fps",
         repeat(20, 250),
         {"[perf] 50.0 fps over 5 s: frames 20.0 ms on average, worst 20 ms, 0 over "
          "25 ms, 0 over 100 ms; memory: Quillrun2 "}},
        {"just short of the period", repeat(20, 249), {}},
        {"hitches",
         hitches,
         {"[perf] 48.9 fps over 5 s: frames 20.4 ms on average, worst 120 ms, 2 over 25 ms, 1 "
          "over 100 ms; memory: "}},
        {"a pause of 3 s restarts the period", paused, {}},
        {"2 s is a frame, not a pause",
         two_seconds,
         {"[perf] 30.2 fps over 5 s: frames 33.1 ms on average, worst "
          "2000 ms, 1 over 25 ms, 1 over 100 ms; "}},
        {"after a pause the period counts anew",
         after_pause,
         {"[perf] 50.0 fps over 5 s: frames 20.0 ms on average, "
          "worst 20 ms, 0 over 25 ms, 0 over 100 ms; "}},
        {"steady over 20 s",
         repeat(20, 1000),
         {"[perf] 50.0 fps over 5 s", "[perf] 50.0 fps over 5 s", "[perf] 50.0 fps over 5 s",
          "[perf] 50.0 fps over 5 s"}},
        {"slow frames",
         repeat(250, 21),
         {"[perf] 4.0 fps over 5 s: frames 250.0 ms on average, worst 250 ms, 20 "
          "over 25 ms, 20 over 100 ms; "}},
    };
    for (const Case &c : cases) {
        PerfPeriod period = {};
        // A length set by hand is kept. Left at zero, it would be taken from the environment at
        // the first frame, as the next test relies on.
        period.every = 5;
        std::vector<std::string> lines = lines_of(run_frames(&period, c.frames));
        ASSERT_EQ(lines.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].rfind(c.want[i], 0), 0u) << c.name << ": " << lines[i];
            // Anchored at the end, so nothing may follow the memory figures. That holds only while
            // no GPU memory source is set, which is why the test that sets one clears it again.
            // The system's figures may be negative here.
            EXPECT_TRUE(std::regex_search(
                lines[i], std::regex("; memory: Quillrun2 [0-9]+ MB, -?[0-9]+ MB of -?[0-9]+ MB free$")))
                << lines[i];
        }
    }
}

// With the variable unset or empty the period is 30 s: no line after 29 s, one after 30 s.
// Fractions work, as 20 s at 2.5 s give 8 lines. Text after the number spoils the whole value: if
// "5s" were read as 5, 29 s would print five lines instead of none.
TEST(Perf, PeriodLengthFromEnvironment) {
    struct Case {
        const char *value; // null: unset
        int seconds;       // of steady 20 ms frames
        int lines;
    } cases[] = {
        {"5", 20, 4},  {"2.5", 20, 8}, {nullptr, 29, 0}, {nullptr, 30, 1}, {"0", 29, 0},
        {"-3", 29, 0}, {"abc", 29, 0}, {"5s", 29, 0},    {"", 30, 1},
    };
    for (const Case &c : cases) {
        if (c.value)
            setenv("VXRECOMP_PERF_EVERY", c.value, 1);
        else
            unsetenv("VXRECOMP_PERF_EVERY");
        PerfPeriod period = {};
        // 50 frames of 20 ms make one second, so the last frame falls exactly on c.seconds.
        std::string out = run_frames(&period, repeat(20, c.seconds * 50));
        EXPECT_EQ(count_of(out, "[perf] "), c.lines) << (c.value ? c.value : "unset") << ": " << out;
    }

    // Read at first use: a later change does not move the period.
    setenv("VXRECOMP_PERF_EVERY", "5", 1);
    PerfPeriod period = {};
    // 200 ms of frames, enough for the period to take its length of 5 s from the variable.
    EXPECT_EQ(run_frames(&period, repeat(20, 10)), "");
    setenv("VXRECOMP_PERF_EVERY", "1", 1);
    // Now at 2 s in total. Had the new value of 1 s been taken up, a line would have been printed
    // here.
    EXPECT_EQ(run_frames(&period, repeat(20, 90)), "");
    // The last 3 s bring the total to 5 s, the length read at the start, and so exactly one line.
    EXPECT_EQ(count_of(run_frames(&period, repeat(20, 150)), "[perf] 50.0 fps over 5 s"), 1);
    unsetenv("VXRECOMP_PERF_EVERY");
}

const char *vulkan_text() {
    return "3 heaps, 812 MB used";
}
const char *empty_text() {
    return "";
}

TEST(Perf, GpuHooksAndCpuTime) {
    // Expects that no source has been set yet, so it has to come before the loop.
    EXPECT_STREQ(log_gpu_memory(), "");
    log_gpu_pci(0x10de, 0x2684);
    // A source that returns an empty text must look the same as no source: the "; Vulkan: " part
    // appears only when there is something to put after it.
    struct Case {
        LogTextSource source;
        const char *want_end;
    } cases[] = {
        {nullptr, " MB free"},
        {empty_text, " MB free"},
        {vulkan_text, " MB free; Vulkan: 3 heaps, 812 MB used"},
    };
    for (const Case &c : cases) {
        log_gpu_memory_source(c.source);
        PerfPeriod period = {};
        period.every = 1;
        std::vector<std::string> lines = lines_of(run_frames(&period, repeat(20, 50)));
        // No game threads run here: their CPU-time line stays out.
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
        // Guards the subtraction below: on a shorter line the unsigned result would wrap round to
        // a huge position and substr would throw.
        ASSERT_GE(line.size(), strlen(c.want_end));
        EXPECT_EQ(line.substr(line.size() - strlen(c.want_end)), c.want_end) << line;
        // The PCI numbers were given above, yet they alone must not bring a "GPU memory" part into
        // the line.
        EXPECT_EQ(line.find("GPU memory"), std::string::npos) << line;
    }
    // The source is kept outside the period and outlasts this test. If it stayed set, later
    // "[perf]" lines would end in the Vulkan text.
    log_gpu_memory_source(nullptr);
}

// Neither a period nor a time is passed here, so the count is kept behind log_frame_presented
// between calls. As real time can't be scripted, only the silence is checked, and the statistics
// are left to the tests with given times.
TEST(Perf, PresentedFramesUseTheClock) {
    // Two frames back to back: noted and counted, no line before the period is over.
    testing::internal::CaptureStderr();
    log_frame_presented();
    log_frame_presented();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
