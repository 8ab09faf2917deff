// Where tests find their data, and temporary folders that clean up after themselves.
#pragma once

#include <filesystem>
#include <string>

namespace tovik::testing {

std::filesystem::path test_fixture(const std::string& relative);
std::filesystem::path binary_dir();
std::string read_file(const std::filesystem::path& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tovik::testing
