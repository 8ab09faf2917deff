// An update's package in a temporary file beside the program that it is to replace, and its
// installation: the file takes the program's place atomically (a rename in the same folder),
// so an interrupted download or install leaves the old program intact, and the package is
// never held in memory. A file left by a process that ended during a download is removed by
// the next download. On Linux the package is the new program file. POSIX files only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tovik {

// The running program's file, resolved now; empty when it cannot be found.
std::filesystem::path running_program_path();

class PackageFile {
 public:
  // A new empty file in the folder of `program`. Fails with a text that says what to do when
  // the program cannot be found or replaced.
  static std::expected<PackageFile, std::string> create(const std::filesystem::path& program);
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  ~PackageFile();  // removes the file unless it was installed

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // Appends `bytes`; false when they could not be written, with the reason in `error()`.
  bool append(std::span<const std::uint8_t> bytes);
  const std::string& error() const { return error_; }
  // Puts what was written on the disk.
  std::expected<void, std::string> finish();
  // Reads the file from its start: each call gives the next piece, 0 at the end.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);

 private:
  friend std::expected<void, std::string> install_update_package(PackageFile& package);
  void release();
  PackageFile(int fd, std::filesystem::path program, std::filesystem::path path)
      : fd_(fd), program_(std::move(program)), path_(std::move(path)) {}

  int fd_ = -1;  // open while the object lives, and locked: a file in use is never removed
  std::filesystem::path program_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::uint64_t read_at_ = 0;
  std::string error_;
  bool installed_ = false;
};

// Puts the package in its program's place, with the program's permission bits. Fails with a
// text when the program is gone or not writable, or when the package is not a program for
// this system; the program is then unchanged.
std::expected<void, std::string> install_update_package(PackageFile& package);

}  // namespace tovik
