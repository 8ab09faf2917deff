// Protection of the user's credentials (player passwords, server tokens) in files, bound to
// the current user: libsodium's secretbox under one random key, which lives in the desktop's
// keyring where one answers and in a private key file only where none does, or where the
// keyring has no collection to keep it in without a prompt. A protected value
// is told apart from a plain one by its prefix, so that a plain value still reads.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_key.hpp"

namespace tovik::platform {

enum class KeyLocation { None, Keyring, KeyFile };

// Where the key was found or put by the last read or save, and that call's failure, or why
// the key is in the key file although a keyring answers.
struct CredentialKeyStatus {
  KeyLocation location = KeyLocation::None;
  std::string problem;  // empty when the last call went well and the key is where it belongs
  bool operator==(const CredentialKeyStatus&) const = default;
};
// "keyring", "key file" or "none", followed by ": " and the problem when there is one.
std::string credential_key_status_text(const CredentialKeyStatus& status);

struct UnprotectResult {
  enum class Problem {
    None,         // every value was read
    Lost,         // the key is missing, damaged or another one: the unread values are gone
    Unavailable,  // the key could not be asked for now: the unread values may read later
  };
  std::vector<std::optional<std::string>> plain;  // one per stored value; none: not read
  Problem problem = Problem::None;
  std::string reason;  // what kept values from being read
};

struct ProtectResult {
  std::vector<std::string> stored;  // one per plain value
  bool new_key = false;             // a key was made for this call: older values are unreadable
};

class CredentialProtector {
 public:
  // `keyring` may be null where the platform has none. The key is looked up afresh for every
  // call and never kept between calls, so that a key removed or damaged meanwhile is seen.
  CredentialProtector(std::unique_ptr<KeyStore> keyring, std::unique_ptr<KeyStore> key_file);
  ~CredentialProtector();

  // The plain texts of stored forms made by `protect`, with every key that may have made them.
  UnprotectResult unprotect(const std::vector<std::string>& stored);
  // Protects the values under the key that a fresh start will find: the keyring's (a key in
  // the key file moves there), else the key file's, which is also used while the keyring has
  // no room for a key; a missing or damaged key is made anew. The
  // key is read back from its place before anything is protected with it. With no values the
  // key is only moved, where it can be, and nothing fails.
  std::expected<ProtectResult, std::string> protect(const std::vector<std::string>& plain);
  // The protected values of the last `protect` are stored: a key file whose key now lives in
  // the keyring is removed.
  void written();

  CredentialKeyStatus status() const;

 private:
  struct WriteKey;
  // The keyring's answer; without a keyring, that no service answers.
  KeyRead read_keyring();
  std::expected<WriteKey, std::string> key_for_writing();
  std::expected<void, std::string> place_key(KeyStore& place, const WriteKey& key, const char* lost_text);
  void set_status(KeyLocation location, std::string problem);

  std::unique_ptr<KeyStore> keyring_;
  std::unique_ptr<KeyStore> key_file_;
  std::mutex call_mutex_;  // one read or save at a time
  bool remove_key_file_ = false;
  mutable std::mutex status_mutex_;
  CredentialKeyStatus status_;
};

struct CredentialProtectorOptions {
  std::filesystem::path data_folder;  // holds the key file where no keyring answers
  std::string application_id;         // tells our key apart in the keyring
  std::string key_label;              // the key's name as the keyring shows it
  int timeout_ms = 5000;                   // for every keyring operation
};

// The protector of this platform.
std::unique_ptr<CredentialProtector> make_credential_protector(const CredentialProtectorOptions& options);
// A protector that keeps its key in the key file of `data_folder` and never asks a keyring.
std::unique_ptr<CredentialProtector> make_key_file_protector(const std::filesystem::path& data_folder);

}  // namespace tovik::platform
