/*
 * Parses minisign public keys and signatures from their text lines and checks signatures with
 * libsodium. Text is cut by split_lines, and each base64 line goes through decode_base64, which
 * refuses any character it could not decode; the `_base64` readers first unwrap a whole
 * base64-wrapped text through decode_text. Every verification path runs check_key_id first, which
 * also starts libsodium. Next comes the Ed25519 check over the data or its BLAKE2b-512 hash, and
 * last check_global over the signature bytes plus the trusted comment. For the prehashed form the
 * span overload of verify_minisign feeds the reader overload, so both share one hashing loop.
 */
#include "app/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace tovik {
namespace {

// Matched as prefixes only, so the rest of an untrusted comment line is never read; the trusted
// prefix includes its space, which is cut from the stored comment.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Nothing legitimate comes near this; it bounds what a broken manifest can make us decode.
constexpr std::size_t kMaxTextBytes = 8192;

// A function-local static runs sodium_init once, even with threads; it returns 1 when already
// initialised, which still counts as ready, and a failure is kept for every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view b64) {
  // Every 4 characters give at most 3 bytes, plus 3 spare; e.g. a key line of 56 characters gets a
  // 45-byte buffer, and `length` ends at 42.
  std::vector<std::uint8_t> out(b64.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // With no ignore set nothing is skipped, and `end` must reach the input's end, so a space or a
  // trailing stray character makes the whole line invalid instead of shortening it.
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits into lines, dropping a CR before each LF and one final empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // E.g. "a\r\nb\n" gives "a" and "b" because the loop stops once nothing follows the last LF,
  // while "a\n\n" gives "a" and "".
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> decode_text(std::string_view b64) {
  // The limit is on the base64 length, so the decoded text is at most 6144 bytes.
  if (b64.size() > kMaxTextBytes) return std::nullopt;
  auto bytes = decode_base64(b64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Only a first-line untrusted comment is dropped; exactly one line must remain, so a blank line
  // between them or a second key line fails.
  if (!lines.empty() && lines.front().starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("the public key is not a minisign public key"));
  auto bytes = decode_base64(lines.front());
  // The 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key, matching the
  // offsets copied below.
  if (!bytes || bytes->size() != 42) {
    return std::unexpected(std::string("the public key is not a minisign public key"));
  }
  // A key only carries "Ed"; the "ED" tag appears only in signatures, so one key checks both
  // signature forms.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 key"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<MinisignPublicKey, std::string> read_minisign_public_key_base64(std::string_view b64) {
  auto text = decode_text(b64);
  if (!text) return std::unexpected(std::string("the public key is not valid base64"));
  return read_minisign_public_key(*text);
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  auto fail = [] { return std::unexpected(std::string("the signature is not a minisign signature")); };
  // Exactly four lines; one trailing newline is tolerated by split_lines.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix)) return fail();
  auto sig = decode_base64(lines[1]);
  // 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 74) return fail();
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.algorithm = MinisignAlgorithm::Prehashed;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.algorithm = MinisignAlgorithm::Legacy;
  } else {
    return std::unexpected(std::string("the signature's algorithm is not supported"));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("the signature has no trusted comment"));
  }
  // Stored without its prefix; check_global verifies exactly these bytes, so any change to the
  // comment line fails there.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail();
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<MinisignSignature, std::string> read_minisign_signature_base64(std::string_view b64) {
  auto text = decode_text(b64);
  if (!text) return std::unexpected(std::string("the signature is not valid base64"));
  return read_minisign_signature(*text);
}

namespace {

std::expected<void, std::string> check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // Every verification path calls this first, so check_signed and check_global can rely on
  // libsodium being started.
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  // Compares the 8 raw bytes; on a mismatch both ids are shown in minisign's hex form so the user
  // can tell which key signed.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with another key (key id " +
                           minisign_key_id_hex(signature.key_id) + ", expected " +
                           minisign_key_id_hex(key.key_id) + ")");
  }
  return {};
}

std::expected<void, std::string> check_global(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The global signature covers the 64 signature bytes followed directly by the comment text, with
  // no separator, binding the comment to this one signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

std::expected<void, std::string> check_signed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                              std::span<const std::uint8_t> message) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the data"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> data) {
  // Checked on the span directly, without the copy into a vector that the reader overload makes
  // for this form.
  if (signature.algorithm == MinisignAlgorithm::Legacy) {
    // Signs the data itself, which is at hand whole.
    if (auto ok = check_key_id(key, signature); !ok) return ok;
    if (auto ok = check_signed(key, signature, data); !ok) return ok;
    return check_global(key, signature);
  }
  std::size_t at = 0;
  // Hands out the span in pieces of at most the buffer's size; e.g. 150 000 bytes come as 65 536,
  // 65 536 and 18 928, then 0, which ends the reading loop.
  const MinisignReader read = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(buffer.size(), data.size() - at);
    std::memcpy(buffer.data(), data.data() + at, n);
    at += n;
    return n;
  };
  return verify_minisign(key, signature, read);
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const MinisignReader& read) {
  if (auto ok = check_key_id(key, signature); !ok) return ok;
  // One 64 KiB buffer is reused for every read; only the first `*n` bytes of it are valid after
  // each call.
  std::vector<std::uint8_t> piece(64 * 1024);
  if (signature.algorithm == MinisignAlgorithm::Prehashed) {
    crypto_generichash_state state;
    // No hashing key and the full 64-byte output: the BLAKE2b-512 that the "ED" form signs.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    for (;;) {
      auto n = read(piece);
      // A reader's failure text becomes the error at once; a short but non-zero read is taken in
      // and reading goes on.
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      crypto_generichash_update(&state, piece.data(), *n);
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (auto ok = check_signed(key, signature, hash); !ok) return ok;
  } else {
    std::vector<std::uint8_t> data;
    for (;;) {
      auto n = read(piece);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (auto ok = check_signed(key, signature, data); !ok) return ok;
  }
  // Runs only after the data signature passed, so the error names the first check that failed.
  return check_global(key, signature);
}

std::expected<void, std::string> verify_minisign_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
  if (auto ok = check_key_id(key, signature); !ok) return ok;
  return check_global(key, signature);
}

std::string minisign_key_id_hex(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are walked last to first, each written as its high then low nibble.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  // As minisign itself writes it: no leading zeros.
  const auto first = out.find_first_not_of('0');
  // E.g. id bytes AB 01 followed by six zero bytes read back as "00000000000001AB" and print as
  // "1AB"; with no digit other than 0 a single "0" is returned.
  return first == std::string::npos ? std::string("0") : out.substr(first);
}

}  // namespace tovik
