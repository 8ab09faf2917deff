// One start of the program's credential storage, driven line by line on its input: the
// keyring tests run each start as a process of its own, on the session bus that its
// environment names, as a real start would. Answers every command with one line of JSON.
//   load | save | save-token TOKEN | read-key | write-key
#include <iostream>
#include <string>

#include "app/settings_store.hpp"
#include "platform/linux/secret_service_key.hpp"

using tovik::json::Json;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: credential_client DATA-FOLDER TIMEOUT-MS\n";
    return 2;
  }
  const std::string folder = argv[1];
  const int timeout_ms = std::stoi(argv[2]);
  const std::string app_id = "example.tovik.test";
  auto protector = tovik::platform::make_credential_protector({folder, app_id, "Tovik test key", timeout_ms});
  tovik::SettingsStore store(folder, *protector);
  auto keyring = tovik::platform::make_secret_service_key_store({app_id, "Tovik test key", timeout_ms});
  tovik::Settings record = tovik::settings_default();

  const auto status = [&] { return tovik::platform::credential_key_status_text(protector->status()); };
  const auto saved = [&](const tovik::Settings& next) {
    auto r = tovik::persist_settings(store, next);
    if (!r) return Json{{"ok", false}, {"error", r.error()}, {"status", status()}};
    record = *r;
    return Json{{"ok", true}, {"token", record.plex.token}, {"password", record.vlc.password},
                {"notice", store.credential_memory().notice}, {"status", status()}};
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    Json answer;
    if (line == "load") {
      record = tovik::load_settings(store);
      answer = {{"token", record.plex.token}, {"password", record.vlc.password}, {"paused", record.paused},
                {"notice", store.credential_memory().notice}, {"status", status()}};
    } else if (line == "save") {
      tovik::Settings next = record;
      next.paused = !next.paused;
      answer = saved(next);
    } else if (line.starts_with("save-token ")) {
      tovik::Settings next = record;
      next.plex.token = line.substr(11);
      next.vlc.password = "vlc pässword";
      answer = saved(next);
    } else if (line == "read-key") {
      const tovik::platform::KeyRead read = keyring->read();
      static const char* names[] = {"Found", "NotFound", "Damaged", "NoService", "Failed", "NoRoom"};
      answer = {{"state", names[static_cast<int>(read.state)]},
                {"key", read.key ? read.key->text() : ""},
                {"text", read.text}};
    } else if (line == "write-key") {
      const auto key = tovik::platform::SecretKey::random();
      auto w = keyring->write(key);
      answer = w ? Json{{"ok", true}, {"key", key.text()}} : Json{{"ok", false}, {"error", w.error()}};
    } else {
      answer = {{"error", "unknown command " + line}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
