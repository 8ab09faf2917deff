#include "app/settings_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/file_replace.hpp"

namespace tovik {
namespace {

using json::Json;
using json::Result;

// Far above any real record; a bigger file is not ours to read.
constexpr std::uintmax_t kMaxStoreBytes = 4 * 1024 * 1024;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Reads the whole store object; an absent file is an empty store.
Result<Json> read_store(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) return Json::object();
    return std::unexpected("cannot read the settings file: " + ec.message());
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(std::string("the settings file is not a regular file"));
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("cannot read the settings file: " + ec.message());
  if (size > kMaxStoreBytes) return std::unexpected(std::string("the settings file is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_text("cannot read the settings file"));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(errno_text("cannot read the settings file"));
  auto value = json::parse(buffer.str());
  if (!value) return std::unexpected("the settings file is not JSON: " + value.error());
  if (!value->is_object()) return std::unexpected(std::string("the settings file holds no JSON object"));
  return std::move(*value);
}

std::string* credential_slots(Settings& s, std::size_t i) {
  switch (i) {
    case 0: return &s.vlc.password;
    case 1: return &s.mpc.password;
    case 2: return &s.plex.token;
    default: return &s.jellyfin.token;
  }
}
constexpr std::size_t kCredentialCount = 4;
using Problem = platform::UnprotectResult::Problem;

// The stored forms of the slots that hold one, and the slots they came from.
struct StoredForms {
  std::vector<std::string> forms;
  std::vector<std::size_t> slots;
};

std::string notice_after_load(Problem problem, const std::string& reason) {
  switch (problem) {
    case Problem::None: break;
    case Problem::Unavailable:
      return "The saved passwords and tokens cannot be read now: " + reason +
             ". They are kept, and saving fails until they can be read.";
    case Problem::Lost:
      return "The saved passwords and tokens could not be read (" + reason + "): enter them again.";
  }
  return {};
}

std::string gone_notice(bool new_key) {
  return new_key ? "The passwords and tokens saved before could not be read and are gone; a new key "
                   "protects what you save from now on."
                 : "The passwords and tokens saved before could not be read and are gone.";
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path folder, platform::CredentialProtector& protector)
    : folder_(std::move(folder)), path_(folder_ / kSettingsFileName), protector_(protector) {}

SettingsStore::CredentialMemory SettingsStore::credential_memory() const {
  std::lock_guard lock(memory_mutex_);
  return memory_;
}

void SettingsStore::set_credential_memory(CredentialMemory memory) {
  std::lock_guard lock(memory_mutex_);
  memory_ = std::move(memory);
}

Result<std::optional<Json>> SettingsStore::read_value() const {
  auto store = read_store(path_);
  if (!store) return std::unexpected(store.error());
  auto it = store->find(kSettingsKey);
  if (it == store->end()) return std::optional<Json>{};
  return std::optional<Json>{*it};
}

Result<void> SettingsStore::write_value(const Json& value) {
  std::lock_guard lock(write_mutex_);
  // Keep whatever else a readable file holds; an unreadable one is replaced.
  Json store = read_store(path_).value_or(Json::object());
  store[kSettingsKey] = value;
  std::string text = store.dump(2, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  return replace_file_atomically(folder_, path_, text, {"the settings folder", "the settings file"});
}

ReadSettings read_settings(const SettingsStore& store, const AppConfig& config) {
  ReadSettings out{settings_default(config), {}, Problem::None, {}};
  auto value = store.read_value();
  if (value && value->has_value()) {
    if (auto read = deserialize_settings(**value, config)) {
      Settings settings = std::move(*read);
      StoredForms stored;
      for (std::size_t i = 0; i < kCredentialCount; ++i) {
        const std::string& slot = *credential_slots(settings, i);
        if (!platform::is_protected_form(slot)) continue;  // plain text reads unchanged
        stored.forms.push_back(slot);
        stored.slots.push_back(i);
      }
      platform::UnprotectResult plain = store.protector().unprotect(stored.forms);
      for (std::size_t k = 0; k < stored.slots.size(); ++k) {
        std::string& slot = *credential_slots(settings, stored.slots[k]);
        if (plain.plain[k]) {
          slot = std::move(*plain.plain[k]);
        } else {
          out.unread[stored.slots[k]] = slot;
          slot.clear();
        }
      }
      out.problem = plain.problem;
      out.reason = std::move(plain.reason);
      // Migration: records before the first version could not keep browsers out.
      if (settings.version == 0) settings.skip_browsers = false;
      settings.version = 1;
      out.settings = std::move(settings);
    }
  }
  out.settings = normalize_settings(std::move(out.settings), config);
  return out;
}

std::string credential_origin(const Settings& s, std::size_t slot) {
  switch (slot) {
    case 0: return player_address(s.vlc.port, config::kVlcDefaultPort);
    case 1: return player_address(s.mpc.port, config::kMpcDefaultPort);
    case 2: return server_origin(s.plex.url);
    default: return server_origin(s.jellyfin.url);
  }
}

Settings load_settings(SettingsStore& store, const AppConfig& config) {
  ReadSettings read = read_settings(store, config);
  SettingsStore::CredentialMemory memory;
  if (read.problem == Problem::Unavailable) {
    for (std::size_t i = 0; i < kCredentialCount; ++i) {
      if (read.unread[i]) memory.held_back[i] = {std::move(*read.unread[i]), credential_origin(read.settings, i)};
    }
  }
  memory.lost = read.problem == Problem::Lost;
  memory.notice = notice_after_load(read.problem, read.reason);
  store.set_credential_memory(std::move(memory));
  return std::move(read.settings);
}

Result<Settings> persist_settings(SettingsStore& store, const Settings& settings) {
  SettingsStore::CredentialMemory memory = store.credential_memory();
  Settings record = settings;

  // Credentials that the load could not reach come back where the record leaves them empty
  // (the page showed them empty: nobody cleared them), as long as the slot's player or server
  // is still where the credential was stored for. An empty slot of a moved one is what the
  // patch rule leaves when it drops the credential, so the credential stays dropped. Until
  // their key answers, nothing is written, so that they are not overwritten.
  StoredForms held;
  for (std::size_t i = 0; i < kCredentialCount; ++i) {
    const auto& kept = memory.held_back[i];
    if (kept && credential_slots(record, i)->empty() && credential_origin(record, i) == kept->origin) {
      held.forms.push_back(kept->stored);
      held.slots.push_back(i);
    }
  }
  bool lost = memory.lost;
  if (!held.forms.empty()) {
    platform::UnprotectResult back = store.protector().unprotect(held.forms);
    if (back.problem == Problem::Unavailable) {
      return std::unexpected("the saved passwords and tokens cannot be read: " + back.reason);
    }
    for (std::size_t k = 0; k < held.slots.size(); ++k) {
      if (back.plain[k]) *credential_slots(record, held.slots[k]) = std::move(*back.plain[k]);
    }
    lost = lost || back.problem == Problem::Lost;
  }

  StoredForms plain;
  for (std::size_t i = 0; i < kCredentialCount; ++i) {
    const std::string& slot = *credential_slots(record, i);
    if (slot.empty()) continue;
    plain.forms.push_back(slot);
    plain.slots.push_back(i);
  }
  auto sealed = store.protector().protect(plain.forms);
  if (!sealed) return std::unexpected(sealed.error());
  Settings stored = record;
  for (std::size_t k = 0; k < plain.slots.size(); ++k) *credential_slots(stored, plain.slots[k]) = sealed->stored[k];

  // The store keeps a generic value: its keys are written in ascending order.
  const Json value = Json::parse(json::dump(settings_to_json(stored)));
  if (auto written = store.write_value(value); !written) return std::unexpected(written.error());
  store.protector().written();

  // Read back as a fresh start would: the file, then every credential with the keys that are
  // where a start looks for them.
  auto back = store.read_value();
  if (!back || !back->has_value() || **back != value) {
    return std::unexpected(std::string("the settings file does not read back as it was written"));
  }
  const platform::UnprotectResult check = store.protector().unprotect(sealed->stored);
  for (std::size_t k = 0; k < plain.slots.size(); ++k) {
    if (!check.plain[k] || *check.plain[k] != plain.forms[k]) {
      std::string why = "the saved passwords and tokens do not read back";
      if (!check.reason.empty()) why += ": " + check.reason;
      return std::unexpected(why);
    }
  }

  // What the page says from now on: that the unreadable ones are gone (until the next start);
  // a notice of credentials held back is over, since they were written again or replaced.
  const bool held_back = std::any_of(memory.held_back.begin(), memory.held_back.end(),
                                     [](const auto& form) { return form.has_value(); });
  SettingsStore::CredentialMemory after;
  if (lost) after.notice = gone_notice(sealed->new_key);
  else if (!held_back) after.notice = memory.notice;
  store.set_credential_memory(std::move(after));
  return record;
}

}  // namespace tovik
