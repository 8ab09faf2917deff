// Signing for tests: fresh minisign key pairs and signatures made by the real `minisign`
// program, and an in-process signer (libsodium) that writes the same formats for tests that
// only need some valid signature.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::testing {

std::string base64(std::string_view bytes);

// Where the `minisign` program is, or empty.
std::filesystem::path minisign_program();

struct MinisignKeyFiles {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;
  std::string public_text;    // the two-line public-key text
  std::string public_base64;  // that text in base64, as the program's configuration holds it
};

// A passwordless key pair made by `minisign -G -W` in `folder`, files named after `name`.
std::expected<MinisignKeyFiles, std::string> minisign_generate(const std::filesystem::path& folder,
                                                               const std::string& name);

// The signature text that `minisign -S` writes for `data` (legacy form with `legacy`).
std::expected<std::string, std::string> minisign_sign(const MinisignKeyFiles& keys,
                                                      const std::vector<std::uint8_t>& data,
                                                      bool legacy = false,
                                                      const std::string& trusted_comment = "");

// A key pair held in memory that signs in minisign's prehashed format.
class InProcessSigner {
 public:
  InProcessSigner();
  const std::string& public_base64() const { return public_base64_; }
  // The signature text, with `trusted_comment` signed beside the data.
  std::string sign(const std::vector<std::uint8_t>& data,
                   const std::string& trusted_comment = "timestamp:0\tfile:test") const;
  std::string sign_base64(const std::vector<std::uint8_t>& data,
                          const std::string& trusted_comment = "timestamp:0\tfile:test") const {
    return base64(sign(data, trusted_comment));
  }

 private:
  std::vector<std::uint8_t> secret_;
  std::vector<std::uint8_t> key_id_;
  std::string public_base64_;
};

}  // namespace tovik::testing
