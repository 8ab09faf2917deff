/*
 * Makes minisign keys and signatures for tests in two ways. One runs an installed minisign program
 * through the shell and reads back the files it writes into the key's folder. The other uses
 * libsodium in process to build the key and signature text directly. Both return the public key as
 * base64 of the key file's whole text.
 */
#include "support/minisign_tool.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fstream>

#include "support/test_paths.hpp"

namespace tovik::testing {
namespace {

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length includes room for a terminating NUL: 3 input bytes give 5, and dropping the
  // NUL leaves the 4 base64 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Only these two fixed paths are tried; an empty path means neither exists, which callers report
// as not installed.
std::filesystem::path minisign_program() {
  for (const char* candidate : {"/usr/bin/minisign", "/usr/local/bin/minisign"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

std::expected<MinisignKeyFiles, std::string> minisign_generate(const std::filesystem::path& folder,
                                                               const std::string& name) {
  const auto program = minisign_program();
  if (program.empty()) return std::unexpected(std::string("minisign is not installed"));
  MinisignKeyFiles keys{folder / (name + ".pub"), folder / (name + ".key"), {}, {}};
  // -W makes a key without a password and -f overwrites earlier files; input from /dev/null means
  // nothing can wait on a prompt.
  const std::string command = quoted(program) + " -G -W -f -p " + quoted(keys.public_key) + " -s " +
                              quoted(keys.secret_key) + " </dev/null >/dev/null 2>&1";
  // Any non-zero result, whether the program could not start or exited with an error, becomes an
  // error naming the command.
  if (std::system(command.c_str()) != 0) return std::unexpected("failed: " + command);
  keys.public_text = read_file(keys.public_key);
  keys.public_base64 = base64(keys.public_text);
  return keys;
}

std::expected<std::string, std::string> minisign_sign(const MinisignKeyFiles& keys,
                                                      const std::vector<std::uint8_t>& data,
                                                      bool legacy,
                                                      const std::string& trusted_comment) {
  const auto program = minisign_program();
  if (program.empty()) return std::unexpected(std::string("minisign is not installed"));
  const auto folder = keys.secret_key.parent_path();
  const auto file = folder / "signed-data";
  const auto signature = folder / "signed-data.minisig";
  // The data and signature sit beside the secret key; an earlier signature is removed so the file
  // read afterwards is the one this run writes.
  std::filesystem::remove(signature);
  write_bytes(file, data);
  std::string command = quoted(program) + " -S" + (legacy ? " -l" : "") + " -s " +
                        quoted(keys.secret_key) + " -m " + quoted(file) + " -x " + quoted(signature);
  if (!trusted_comment.empty()) command += " -t '" + trusted_comment + "'";
  command += " </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::unexpected("failed: " + command);
  return read_file(signature);
}

// sodium_init must succeed before any key is made; the 8-byte key id is random.
InProcessSigner::InProcessSigner() : secret_(crypto_sign_SECRETKEYBYTES), key_id_(8) {
  if (sodium_init() < 0) std::abort();
  std::vector<std::uint8_t> pk(crypto_sign_PUBLICKEYBYTES);
  crypto_sign_keypair(pk.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
  std::string raw = "Ed";
  raw.append(key_id_.begin(), key_id_.end());
  raw.append(pk.begin(), pk.end());
  // The key blob is "Ed", the id and the public key; it is base64 inside a key-file text, and that
  // whole text is base64 again.
  public_base64_ = base64("untrusted comment: test key\n" + base64(raw) + "\n");
}

std::string InProcessSigner::sign(const std::vector<std::uint8_t>& data, const std::string& comment) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // Signs a hash of the data, not the data: crypto_generichash at its largest size, with the blob
  // marked "ED".
  crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, hash, sizeof hash, secret_.data());
  std::string raw = "ED";
  raw.append(key_id_.begin(), key_id_.end());
  raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first signature's bytes followed by the comment, so the
  // trusted comment cannot change without it failing.
  std::string global_message(reinterpret_cast<const char*>(sig), sizeof sig);
  global_message += comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_.data());
  // Four lines: untrusted comment, signature blob, trusted comment, and the signature over
  // signature and comment.
  return "untrusted comment: test signature\n" + base64(raw) + "\ntrusted comment: " + comment +
         "\n" + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

}  // namespace tovik::testing
