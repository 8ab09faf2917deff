#include "platform/credential_protector.hpp"

#include <utility>

namespace tovik::platform {
namespace {

using State = KeyRead::State;

std::string_view location_name(KeyLocation location) {
  switch (location) {
    case KeyLocation::Keyring: return "keyring";
    case KeyLocation::KeyFile: return "key file";
    case KeyLocation::None: break;
  }
  return "none";
}

// Why no key read the values when every place answered.
std::string lost_reason(const KeyRead& ring, const KeyRead& file, bool some_key_found) {
  if (some_key_found) return "they were protected with another key";
  if (ring.state == State::Damaged) return ring.text;
  if (file.state == State::Damaged) return file.text;
  if (ring.state == State::NoService) return "no keyring answers and there is no credential key file";
  return "the credential key is missing";
}

}  // namespace

std::string credential_key_status_text(const CredentialKeyStatus& status) {
  std::string text(location_name(status.location));
  if (!status.problem.empty()) text += ": " + status.problem;
  return text;
}

struct CredentialProtector::WriteKey {
  SecretKey key;
  bool made = false;  // a new key: values protected before are unreadable
  KeyLocation location = KeyLocation::None;
  bool remove_key_file = false;
  bool made_here = false;  // to be written into its place
  std::string why_here;    // why the key is not where it belongs; empty when it is
};

CredentialProtector::CredentialProtector(std::unique_ptr<KeyStore> keyring, std::unique_ptr<KeyStore> key_file)
    : keyring_(std::move(keyring)), key_file_(std::move(key_file)) {}

CredentialProtector::~CredentialProtector() = default;

KeyRead CredentialProtector::read_keyring() {
  return keyring_ ? keyring_->read() : KeyRead{State::NoService, std::nullopt, "no keyring here"};
}

void CredentialProtector::set_status(KeyLocation location, std::string problem) {
  std::lock_guard lock(status_mutex_);
  status_ = {location, std::move(problem)};
}

CredentialKeyStatus CredentialProtector::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

UnprotectResult CredentialProtector::unprotect(const std::vector<std::string>& stored) {
  std::lock_guard lock(call_mutex_);
  UnprotectResult result;
  result.plain.resize(stored.size());
  if (stored.empty()) return result;

  const KeyRead ring = read_keyring();
  const KeyRead file = key_file_->read();
  std::vector<std::pair<const SecretKey*, KeyLocation>> keys;
  if (ring.key) keys.emplace_back(&*ring.key, KeyLocation::Keyring);
  if (file.key) keys.emplace_back(&*file.key, KeyLocation::KeyFile);

  // Either key may have protected a value: one moved into the keyring, or one kept in the file
  // while no keyring answered. Only the right key opens a value (its tag checks out).
  bool read_by_keyring = false, read_by_file = false;
  bool all_read = true;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    for (const auto& [key, location] : keys) {
      if (auto plain = open_credential(*key, stored[i])) {
        result.plain[i] = std::move(*plain);
        (location == KeyLocation::Keyring ? read_by_keyring : read_by_file) = true;
        break;
      }
    }
    all_read = all_read && result.plain[i].has_value();
  }
  const KeyLocation used =
      read_by_keyring ? KeyLocation::Keyring : (read_by_file ? KeyLocation::KeyFile : KeyLocation::None);
  if (all_read) {
    // A key kept in the file beside a keyring that answers: say why it is not in the keyring.
    set_status(used, used == KeyLocation::KeyFile && ring.state == State::NoRoom ? ring.text : "");
    return result;
  }
  if (ring.state == State::Failed || file.state == State::Failed) {
    // The key may be where we could not look: nothing is lost yet.
    const bool ring_failed = ring.state == State::Failed;
    result.problem = UnprotectResult::Problem::Unavailable;
    result.reason = ring_failed ? ring.text : file.text;
    set_status(ring_failed ? KeyLocation::Keyring : KeyLocation::KeyFile, result.reason);
    return result;
  }
  result.problem = UnprotectResult::Problem::Lost;
  result.reason = lost_reason(ring, file, !keys.empty());
  set_status(used, result.reason);
  return result;
}

std::expected<CredentialProtector::WriteKey, std::string> CredentialProtector::key_for_writing() {
  const KeyRead ring = read_keyring();
  if (ring.state == State::Failed) {
    // A keyring that is there but does not hand out the key is never passed over for the file,
    // and never made to take a new key: the one it holds may be the one in use.
    set_status(KeyLocation::Keyring, ring.text);
    return std::unexpected(ring.text);
  }
  const KeyRead file = key_file_->read();

  // No keyring, or one with nowhere to keep a key without asking the user: the key file holds
  // it until the keyring has room (then it moves, below).
  if (ring.state == State::NoService || ring.state == State::NoRoom) {
    if (file.state == State::Failed) {
      set_status(KeyLocation::KeyFile, file.text);
      return std::unexpected(file.text);
    }
    WriteKey out{file.key ? *file.key : SecretKey::random(), !file.key, KeyLocation::KeyFile, false, false,
                 ring.state == State::NoRoom ? ring.text : std::string()};
    out.made_here = out.made;
    if (auto placed = place_key(*key_file_, out, "the credential key file cannot be read back"); !placed) {
      return std::unexpected(placed.error());
    }
    return out;
  }

  // A keyring answers: the key lives there.
  if (ring.key) return WriteKey{*ring.key, false, KeyLocation::Keyring, file.state != State::NotFound, false, {}};
  if (file.state == State::Failed) {
    // The file may hold the key of the stored values; a new key would lose them.
    set_status(KeyLocation::KeyFile, file.text);
    return std::unexpected(file.text);
  }
  WriteKey out{file.key ? *file.key : SecretKey::random(), !file.key, KeyLocation::Keyring,
               file.state != State::NotFound, true, {}};
  // Written even when it came from the file: that is the move.
  constexpr const char* kNotKept = "the keyring did not keep the credential key: unlock the keyring and save again";
  if (auto placed = place_key(*keyring_, out, kNotKept); !placed) {
    return std::unexpected(placed.error());
  }
  return out;
}

std::expected<void, std::string> CredentialProtector::place_key(KeyStore& place, const WriteKey& key,
                                                                const char* lost_text) {
  if (key.made_here) {
    if (auto w = place.write(key.key); !w) {
      set_status(key.location, w.error());
      return std::unexpected(w.error());
    }
  }
  // Read back from its place, as a fresh start will find it, before anything is protected.
  const KeyRead again = place.read();
  if (!again.key || !(*again.key == key.key)) {
    // A place that failed to answer says why and what to do; otherwise it lost the key.
    const std::string why = again.state == State::Failed && !again.text.empty() ? again.text : lost_text;
    set_status(key.location, why);
    return std::unexpected(why);
  }
  return {};
}

std::expected<ProtectResult, std::string> CredentialProtector::protect(const std::vector<std::string>& plain) {
  std::lock_guard lock(call_mutex_);
  remove_key_file_ = false;
  if (plain.empty()) {
    // Nothing needs the key; a key file still moves into the keyring when it can.
    if (key_file_->read().state == State::NotFound) return ProtectResult{};
    if (auto key = key_for_writing()) {
      remove_key_file_ = key->remove_key_file;
      set_status(key->location, key->why_here);
    }
    return ProtectResult{};
  }
  auto key = key_for_writing();
  if (!key) return std::unexpected(key.error());
  remove_key_file_ = key->remove_key_file;
  set_status(key->location, key->why_here);
  ProtectResult out;
  out.new_key = key->made;
  out.stored.reserve(plain.size());
  for (const std::string& text : plain) out.stored.push_back(seal_credential(key->key, text));
  return out;
}

void CredentialProtector::written() {
  std::lock_guard lock(call_mutex_);
  if (!remove_key_file_) return;
  remove_key_file_ = false;
  // A file that stays is harmless: the keyring's key is found first, and the next save tries
  // again.
  (void)key_file_->remove();
}

}  // namespace tovik::platform
