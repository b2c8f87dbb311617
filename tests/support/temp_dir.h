// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Writes `bytes` to `path`, creating missing folders; reads a whole file ("" if none).
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// How often `part` occurs in `text` (overlapping occurrences count).
int count_of(const std::string &text, const std::string &part);
