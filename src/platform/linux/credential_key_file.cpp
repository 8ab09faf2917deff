// A new key file is written under a temporary name, flushed and renamed into place, so that no
// reader ever sees a partial key and a damaged file is replaced whole.
#include "platform/linux/credential_key_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tovik::platform {
namespace {

// Takes `error` explicitly so that later calls cannot change errno before the message is built.
std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The folder is fsynced so that a rename or unlink reaches the disk. A folder that cannot be
// opened is skipped silently.
void sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

class KeyFileStore final : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)), path_(folder_ / kKeyFileName) {}

  KeyRead read() override {
    // O_NOFOLLOW makes a symbolic link at the key's path fail the open, which is reported as
    // Failed.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // A missing file is NotFound, kept apart from read failures.
      if (errno == ENOENT) return {KeyRead::State::NotFound, std::nullopt, {}};
      return {KeyRead::State::Failed, std::nullopt, errno_text("cannot read the credential key file", errno)};
    }
    // One byte more than a key, to tell a longer file from a key.
    unsigned char buffer[SecretKey::kSize + 1];
    std::size_t got = 0;
    int error = 0;
    // Reads until EOF or until the buffer holds kSize + 1 bytes, retrying on EINTR. A read error
    // stops the loop with `error` set.
    while (got < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::optional<SecretKey> key;
    // from_bytes sees every byte read, up to one past a key, so an overlong file arrives as kSize
    // + 1 bytes.
    if (error == 0) key = SecretKey::from_bytes(std::string_view(reinterpret_cast<const char*>(buffer), got));
    // The key bytes are wiped from the stack on every path.
    sodium_memzero(buffer, sizeof buffer);
    if (error != 0) return {KeyRead::State::Failed, std::nullopt, errno_text("cannot read the credential key file", error)};
    if (!key) return {KeyRead::State::Damaged, std::nullopt, "the credential key file is damaged"};
    return {KeyRead::State::Found, std::move(key), {}};
  }

  std::expected<void, std::string> write(const SecretKey& key) override {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return std::unexpected("cannot create the data folder: " + ec.message());
    // The temporary file lives in the target folder, so the rename stays on one file system.
    std::string temp = (folder_ / ".credentials.key.XXXXXX").string();
    const int fd = ::mkstemp(temp.data());  // mode 0600
    if (fd < 0) return std::unexpected(errno_text("cannot write the credential key file", errno));
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    // A short write counts as failure, and the data is fsynced before any rename can expose it.
    bool ok = ::write(fd, key.data(), SecretKey::kSize) == static_cast<ssize_t>(SecretKey::kSize) && ::fsync(fd) == 0;
    // errno is captured right away, before close() or rename() can change it.
    int error = errno;
    // A close error is reported only when the write and the sync had succeeded.
    if (::close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    // The rename replaces any existing or damaged key file in one step.
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      ::unlink(temp.c_str());
      return std::unexpected(errno_text("cannot write the credential key file", error));
    }
    sync_folder(folder_);
    return {};
  }

  std::expected<void, std::string> remove() override {
    // Removing a key file that does not exist counts as success.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errno_text("cannot remove the credential key file", errno));
    }
    sync_folder(folder_);
    return {};
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace

std::unique_ptr<KeyStore> make_key_file_store(const std::filesystem::path& folder) {
  return std::make_unique<KeyFileStore>(folder);
}

}  // namespace tovik::platform
