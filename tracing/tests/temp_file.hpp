/*
 * Picks a path from a random number and a clock reading, and reads back what a test has had
 * written there. The constructor creates no file; that is left to whoever opens Path(). Lines and
 * Contents reopen the file on each call, so they show its current state, and both return empty if
 * it is missing.
 */
#pragma once

// A file name of its own in the temporary directory, removed again at the end of the test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vex::test_support {

class TempFile {
 public:
  explicit TempFile(const std::string& stem) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            (stem + "_" + std::to_string(random()) + "_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
  }
  ~TempFile() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::string Path() const { return path_.string(); }

  std::vector<std::string> Lines() const {
    std::ifstream in(path_, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vex::test_support
