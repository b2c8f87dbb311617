// What the settings page tests share: the settings file in a temporary folder, and
// whether a change has written it since the last look.
#pragma once

#include "settings.h"
#include "ui/setting_rows.h"

#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

class SettingsFile {
  public:
    SettingsFile() : path_(dir_ / "quill.ini") {
        setenv("VXRECOMP_SETTINGS", path_.c_str(), 1);
        settings_reset();
        ui::settings_flush(); // what an earlier test left due
        remove(path_.c_str());
    }
    ~SettingsFile() { unsetenv("VXRECOMP_SETTINGS"); }
    // True when the file was written since the last call (then it is taken away).
    bool written() {
        struct stat st;
        if (stat(path_.c_str(), &st) != 0) return false;
        text_ = read_file(path_);
        remove(path_.c_str());
        return true;
    }
    // The text of the last write seen.
    const std::string &text() const { return text_; }
    const std::string &path() const { return path_; }

  private:
    TempDir dir_;
    std::string path_;
    std::string text_;
};
