// Reading minisign public keys and signatures and checking a signature over given bytes, or
// bytes read piece by piece, with libsodium: the prehashed form ("ED", Ed25519 over the
// BLAKE2b-512 of the data), the legacy form ("Ed", Ed25519 over the data) and the global
// signature over the trusted comment. Written here because the formats are a few lines of
// base64; depends only on libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tovik {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm {
  Prehashed,  // "ED": signs the BLAKE2b-512 hash of the data
  Legacy,     // "Ed": signs the data itself
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// A public key's text: an optional "untrusted comment:" line and the base64 line of the 42-byte
// key ("Ed", key id, Ed25519 key).
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text);

// The same text, itself base64-encoded (how keys and signatures travel in one line).
std::expected<MinisignPublicKey, std::string> read_minisign_public_key_base64(std::string_view b64);

// A signature file's four lines: untrusted comment, signature, trusted comment, global signature.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);
std::expected<MinisignSignature, std::string> read_minisign_signature_base64(std::string_view b64);

// Checks that `signature` was made by `key` over `data` and that its trusted comment is the one
// the signer wrote. The error says which check failed.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data);

// Gives the next piece of the data: fills the front of `buffer` and says how many bytes it
// wrote, 0 at the end; or a failure text.
using MinisignReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> buffer)>;

// The same checks over data read piece by piece. The prehashed form holds one piece at a
// time; the legacy form signs the data itself, so it is read whole first.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const MinisignReader& read);

// Only what can be checked before the data is at hand: that the signature is by `key` and
// that its trusted comment is the one the signer wrote together with it.
std::expected<void, std::string> verify_minisign_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string minisign_key_id_hex(const MinisignKeyId& id);

}  // namespace tovik
