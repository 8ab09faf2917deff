/*
 * Implements the secretbox key and the protected form of a credential with libsodium. A key comes
 * from random bytes, raw bytes or its base64 text, and its bytes are zeroed when it is made and
 * when it goes. seal_credential puts a fresh random nonce before the secretbox of the text,
 * base64-encodes both and prefixes "enc1:". open_credential undoes each step, with its own message
 * for each failure.
 */
#include "platform/credential_key.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tovik::platform {
namespace {

// data() is handed straight to crypto_secretbox, so the key must be exactly its key length.
static_assert(SecretKey::kSize == crypto_secretbox_KEYBYTES);

// libsodium must be set up once before its random numbers are used; it is safe to call again.
void ensure_sodium() {
  // A function-local static runs sodium_init once, even when several threads call this at the same
  // time.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

bool is_protected_form(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

SecretKey::SecretKey() { sodium_memzero(bytes_, kSize); }

SecretKey::SecretKey(const SecretKey& other) { std::memcpy(bytes_, other.bytes_, kSize); }

SecretKey& SecretKey::operator=(const SecretKey& other) {
  std::memcpy(bytes_, other.bytes_, kSize);
  return *this;
}

SecretKey::~SecretKey() { sodium_memzero(bytes_, kSize); }

SecretKey SecretKey::random() {
  ensure_sodium();
  SecretKey key;
  randombytes_buf(key.bytes_, kSize);
  return key;
}

std::optional<SecretKey> SecretKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  SecretKey key;
  std::memcpy(key.bytes_, bytes.data(), kSize);
  return key;
}

std::optional<SecretKey> SecretKey::from_text(std::string_view text) {
  SecretKey key;
  std::size_t len = 0;
  // The spare byte lets a text that decodes to 33 bytes be refused by the length check below;
  // longer texts make the decoder itself fail.
  unsigned char buffer[kSize + 1];
  const int decoded = sodium_base642bin(buffer, sizeof buffer, text.data(), text.size(), nullptr, &len,
                                        nullptr, sodium_base64_VARIANT_ORIGINAL);
  const bool ok = decoded == 0 && len == kSize;
  if (ok) std::memcpy(key.bytes_, buffer, kSize);
  // The decoded bytes are wiped on both paths.
  sodium_memzero(buffer, sizeof buffer);
  if (!ok) return std::nullopt;
  return key;
}

std::string SecretKey::text() const {
  // The encoded length counts a terminating NUL (45 for 32 bytes), so the string is cut back to
  // its text.
  std::string encoded(sodium_base64_ENCODED_LEN(kSize, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes_, kSize, sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

bool SecretKey::operator==(const SecretKey& other) const {
  return sodium_memcmp(bytes_, other.bytes_, kSize) == 0;
}

std::string seal_credential(const SecretKey& key, std::string_view plain) {
  ensure_sodium();
  // The layout is the 24-byte nonce, then the 16-byte tag and the ciphertext; a 5-byte text gives
  // a 45-byte box.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key.data());
  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kProtectedPrefix) + encoded;
}

std::expected<std::string, std::string> open_credential(const SecretKey& key, std::string_view stored) {
  if (!is_protected_form(stored)) return std::unexpected(std::string("not a protected value"));
  const std::string_view b64 = stored.substr(kProtectedPrefix.size());
  // Base64 never decodes to more bytes than it has characters, so this buffer is always large
  // enough.
  std::vector<unsigned char> box(b64.size());
  std::size_t len = 0;
  // Anything shorter than a nonce and a tag is refused here, before the subtractions below could
  // wrap around.
  if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::unexpected(std::string("the protected value is damaged"));
  }
  const unsigned char* nonce = box.data();
  const std::size_t cipher_len = len - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
  // This fails when the tag does not check out, which is how CredentialProtector::unprotect tells
  // the right key from the wrong one.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 cipher_len, nonce, key.data()) != 0) {
    return std::unexpected(std::string("the protected value cannot be read with this key"));
  }
  return plain;
}

}  // namespace tovik::platform
