// Credentials protected with libsodium's secretbox (XSalsa20-Poly1305) under a per-user random
// key in "credentials.key" (mode 0600) in the user's data folder. The key file is created
// atomically: written under a temporary name and linked into place, so that two processes
// starting at once agree on one key and no reader ever sees a partial key.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/credential_protector.hpp"

namespace tovik::platform {
namespace {

constexpr const char* kKeyFileName = "credentials.key";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<Key, std::string> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text("cannot read the credential key"));
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != key.size() || more != 0) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected("the credential key file is damaged");
  }
  return key;
}

std::expected<Key, std::string> create_key_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create the data folder: " + ec.message());
  const std::filesystem::path final_path = folder / kKeyFileName;
  std::string temp = (folder / ".credentials.key.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return std::unexpected(errno_text("cannot create the credential key"));
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  Key key{};
  randombytes_buf(key.data(), key.size());
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text("cannot write the credential key"));
  }
  // link() refuses to replace an existing file: whoever links first wins, the other reads it.
  const int linked = ::link(temp.c_str(), final_path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    sodium_memzero(key.data(), key.size());
    if (link_errno == EEXIST) return read_key_file(final_path);
    errno = link_errno;
    return std::unexpected(errno_text("cannot store the credential key"));
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return key;
}

class SecretboxProtector final : public CredentialProtector {
 public:
  explicit SecretboxProtector(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~SecretboxProtector() override {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }

  std::expected<std::string, std::string> protect(std::string_view plain) override {
    auto key = key_for(/*create=*/true);
    if (!key) return std::unexpected(key.error());
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          (*key)->data());
    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(kProtectedPrefix) + encoded;
  }

  std::expected<std::string, std::string> unprotect(std::string_view stored) override {
    if (!is_protected_form(stored)) return std::unexpected("not a protected value");
    const std::string_view b64 = stored.substr(kProtectedPrefix.size());
    std::vector<unsigned char> box(b64.size());
    std::size_t len = 0;
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
      return std::unexpected("the protected value is damaged");
    }
    auto key = key_for(/*create=*/false);
    if (!key) return std::unexpected(key.error());
    const unsigned char* nonce = box.data();
    const std::size_t cipher_len = len - crypto_secretbox_NONCEBYTES;
    std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, cipher_len, nonce,
                                   (*key)->data()) != 0) {
      return std::unexpected("the protected value cannot be read with this user's key");
    }
    return plain;
  }

 private:
  std::expected<const Key*, std::string> key_for(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return &*key_;
    if (sodium_init() < 0) return std::unexpected("the cryptography library cannot start");
    auto key = read_key_file(folder_ / kKeyFileName);
    if (!key && create && !std::filesystem::exists(folder_ / kKeyFileName)) {
      key = create_key_file(folder_);
    }
    if (!key) return std::unexpected(key.error());
    key_ = *key;
    sodium_memzero(key->data(), key->size());
    return &*key_;
  }

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace

std::unique_ptr<CredentialProtector> make_credential_protector(const std::filesystem::path& data_folder) {
  return std::make_unique<SecretboxProtector>(data_folder);
}

}  // namespace tovik::platform
