// The key that protects the credentials, the places that can keep it, and the protected form
// of one value: "enc1:" and the base64 of a random nonce and the secretbox (XSalsa20-Poly1305)
// of the text. No operating-system code here.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

inline constexpr std::string_view kProtectedPrefix = "enc1:";

bool is_protected_form(std::string_view stored);

// The 32 bytes of a secretbox key; wiped when the object goes.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  static SecretKey random();
  // A key from its text form (base64 of the bytes) or from its bytes; none when malformed.
  static std::optional<SecretKey> from_text(std::string_view text);
  static std::optional<SecretKey> from_bytes(std::string_view bytes);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::string text() const;  // base64
  const unsigned char* data() const { return bytes_; }
  bool operator==(const SecretKey& other) const;  // in constant time

 private:
  SecretKey();
  unsigned char bytes_[kSize];
};

// What a look-up of the key in one place found.
struct KeyRead {
  enum class State {
    Found,      // `key` holds it
    NotFound,   // the place answered: there is no key
    Damaged,    // the place holds something that is no key
    NoService,  // there is no such place here (no keyring answers)
    Failed,     // the place could not be asked or refused: nothing can be said about the key
    NoRoom,     // the place answered: there is no key, and it has nowhere to keep one without
                // asking the user (a keyring without a default collection)
  };
  State state = State::NotFound;
  std::optional<SecretKey> key;
  std::string text;  // why, for Damaged, NoService, Failed and NoRoom
};

// One place that can keep the key: the keyring or the key file.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual KeyRead read() = 0;
  // Puts `key` in place of whatever the place held.
  virtual std::expected<void, std::string> write(const SecretKey& key) = 0;
  // Removes the key; nothing to remove is no failure.
  virtual std::expected<void, std::string> remove() = 0;
};

// The stored form of `plain` under `key`, and back.
std::string seal_credential(const SecretKey& key, std::string_view plain);
std::expected<std::string, std::string> open_credential(const SecretKey& key, std::string_view stored);

}  // namespace tovik::platform
