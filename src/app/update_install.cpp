/*
 * Stores a downloaded update in a temporary file beside the running program, reads it back, and
 * installs it by renaming it over the program. create checks that the program can be replaced,
 * removes packages left by ended processes, and creates and locks the new file under a
 * process-wide mutex. append, finish and read then work on the open descriptor.
 * install_update_package is a friend: it checks the header, copies the program's mode and renames.
 * The exclusive lock lasts as long as the descriptor, which keeps other clean-ups from deleting a
 * file in use.
 */
#include "app/update_install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace tovik {
namespace {

// errno is read when the call is made, before the string building can change it.
std::string errno_text(const std::string& what, int error = errno) { return what + ": " + std::strerror(error); }

// For a program at /opt/app the prefix is ".app.update-"; it ties each package to its program's
// file name.
std::string prefix_of(const std::filesystem::path& program) { return "." + program.filename().string() + ".update-"; }

// A bare file name has an empty parent, which becomes "." so that access and open get a usable
// folder.
std::filesystem::path folder_of(const std::filesystem::path& program) {
  return program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path();
}

// Syncing the folder makes the rename itself durable; a folder that cannot be opened is skipped
// silently.
void sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// The program must exist and be replaceable by us: its folder writable for the rename.
std::expected<struct stat, std::string> replaceable(const std::filesystem::path& program) {
  // stat follows links, so the target must be a regular file; the folder needs write and search
  // access for the rename. The stat is returned so that install can copy its mode.
  if (program.empty()) return std::unexpected(std::string("cannot find the program file to replace"));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("cannot find the program file " + program.string());
  }
  const std::filesystem::path folder = folder_of(program);
  if (::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected("cannot install the update: " + program.string() +
                           " is not writable; install the new version by hand");
  }
  return st;
}

// Removes the package files of earlier processes: ours, regular, and locked by nobody (a file
// in use is locked by its PackageFile, in this process or another).
void remove_stale_packages(const std::filesystem::path& program) {
  const std::filesystem::path folder = folder_of(program);
  const std::string prefix = prefix_of(program);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    // O_NOFOLLOW refuses links, and O_NONBLOCK keeps the open from waiting on a special file.
    const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Only a regular file owned by the effective user is considered, and the non-blocking lock
    // succeeds only when no open PackageFile holds one on it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Creating a file and locking it is one step for every thread of this process, so that the
// clean-up of another download never takes a file between the two.
std::mutex& create_mutex() {
  // A function-local static is constructed once, on first use, even with several threads.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Only Linux resolves the path, through /proc/self/exe; on an error or elsewhere it is empty,
// which create then refuses.
std::filesystem::path running_program_path() {
#if defined(__linux__)
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return path;
#endif
  return {};
}

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& program) {
  // The replaceability check runs before the mutex is taken; the clean-up and the creation run
  // under it.
  if (auto ok = replaceable(program); !ok) return std::unexpected(std::move(ok.error()));
  const std::filesystem::path folder = folder_of(program);
  std::lock_guard lock(create_mutex());
  remove_stale_packages(program);
  std::string temp = (folder / (prefix_of(program) + "XXXXXX")).string();
  // mkostemp fills in the six X characters and creates the file exclusively.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return std::unexpected(errno_text("cannot install the update: cannot create a file in " + folder.string()));
  }
  ::flock(fd, LOCK_EX);
  return PackageFile(fd, program, temp);
}

// The source is left with fd -1, so its destructor neither unlinks nor closes anything.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      program_(std::move(other.program_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      read_at_(other.read_at_),
      error_(std::move(other.error_)),
      installed_(other.installed_) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    // This object's own file is released (unlinked unless installed) before it takes over the
    // other's.
    release();
    fd_ = std::exchange(other.fd_, -1);
    program_ = std::move(other.program_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    read_at_ = other.read_at_;
    error_ = std::move(other.error_);
    installed_ = other.installed_;
  }
  return *this;
}

PackageFile::~PackageFile() { release(); }

void PackageFile::release() {
  if (fd_ < 0) return;
  // After installation the file lives on under the program's name and path_ names nothing, so only
  // the descriptor is closed.
  if (!installed_) ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

// A short write advances the span and loops, and EINTR retries. A write of zero bytes is reported
// as ENOSPC. size_ counts what was written, even when a later chunk fails.
bool PackageFile::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = errno_text("cannot store the update package in " + folder_of(program_).string(), n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::expected<void, std::string> PackageFile::finish() {
  if (::fsync(fd_) != 0) return std::unexpected(errno_text("cannot store the update package: cannot flush it"));
  return {};
}

std::expected<std::size_t, std::string> PackageFile::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // pread keeps its own offset in read_at_, so reading back never moves the write position. At
    // the end, n is 0 and read_at_ stays where it is.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(read_at_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot read the update package back"));
    read_at_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

std::expected<void, std::string> install_update_package(PackageFile& package) {
#if defined(__linux__)
  // A signed package for another system would leave a program that cannot start.
  static constexpr std::uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  std::uint8_t head[sizeof kElfMagic] = {};
  // A short read counts as a mismatch, so a file under four bytes is refused.
  if (::pread(package.fd_, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::memcmp(head, kElfMagic, sizeof kElfMagic) != 0) {
    return std::unexpected(std::string("the update package is not a program for this system"));
  }
  // The program is checked again because it may have changed during the download; its mode
  // supplies the new permissions.
  auto st = replaceable(package.program_);
  if (!st) return std::unexpected(std::move(st.error()));
  // Masking with 07777 keeps the permission bits and the special bits and drops the file type:
  // 0100755 becomes 0755.
  if (::fchmod(package.fd_, st->st_mode & 07777) != 0) {
    return std::unexpected(errno_text("cannot install the update: cannot set the new program's permissions"));
  }
  if (::fsync(package.fd_) != 0) {
    return std::unexpected(errno_text("cannot install the update: cannot flush the new program"));
  }
  // A rename within one folder replaces the program in one step. If it fails, installed_ stays
  // false, so the destructor removes the package and the old program remains.
  if (::rename(package.path_.c_str(), package.program_.c_str()) != 0) {
    return std::unexpected(errno_text("cannot install the update: cannot replace " + package.program_.string()));
  }
  package.installed_ = true;
  sync_folder(folder_of(package.program_));
  return {};
#else
  (void)package;
  // On other systems installing always fails.
  return std::unexpected(std::string("installing updates is not available on this system"));
#endif
}

}  // namespace tovik
