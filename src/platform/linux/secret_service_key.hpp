// The credential key as one item of the freedesktop Secret Service (GNOME Keyring, KWallet,
// KeePassXC) on the session bus, through libsecret. Every operation opens a service object of
// its own and runs on a private main context with one deadline, so that a keyring that hangs
// or waits on an unlock prompt is given up on in time, and nothing about the keyring is
// remembered between calls.
#pragma once

#include <memory>
#include <string>

#include "platform/credential_key.hpp"

namespace tovik::platform {

struct SecretServiceOptions {
  std::string application_id;              // the item's "application" attribute
  std::string label;                       // the item's name as the keyring shows it
  int timeout_ms = 5000;                   // for each operation as a whole
};

// Never asks to unlock: a locked keyring is a failure that names it and says what to do. "Not
// found" is said only when the keyring answered the search and holds no such item; a keyring
// that also has no default collection (nobody ever set one up, and making one takes a prompt)
// says that it has no room for the key.
std::unique_ptr<KeyStore> make_secret_service_key_store(SecretServiceOptions options);

}  // namespace tovik::platform
