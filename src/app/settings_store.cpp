#include "app/settings_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tovik {
namespace {

using json::Json;
using json::Result;

// Far above any real record; a bigger file is not ours to read.
constexpr std::uintmax_t kMaxStoreBytes = 4 * 1024 * 1024;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text("cannot write the settings file"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& folder,
                                     const std::filesystem::path& target, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create the settings folder: " + ec.message());
  std::string temp = (folder / ".settings.json.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("cannot create the settings file"));
  auto written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_text("cannot flush the settings file"));
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text("cannot close the settings file"));
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = std::unexpected(errno_text("cannot replace the settings file"));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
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

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path folder, platform::CredentialProtector& protector)
    : folder_(std::move(folder)), path_(folder_ / kSettingsFileName), protector_(protector) {}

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
  return replace_file_atomically(folder_, path_, text);
}

Settings load_settings(const SettingsStore& store, const AppConfig& config) {
  Settings settings = settings_default(config);
  auto value = store.read_value();
  if (value && value->has_value()) {
    if (auto read = deserialize_settings(**value, config)) {
      settings = std::move(*read);
      for (std::size_t i = 0; i < kCredentialCount; ++i) {
        std::string& slot = *credential_slots(settings, i);
        if (!platform::is_protected_form(slot)) continue;  // plain text reads unchanged
        auto plain = store.protector().unprotect(slot);
        slot = plain ? std::move(*plain) : std::string();
      }
      // Migration: records before the first version could not keep browsers out.
      if (settings.version == 0) settings.skip_browsers = false;
      settings.version = 1;
    }
  }
  return normalize_settings(std::move(settings), config);
}

Result<void> persist_settings(SettingsStore& store, const Settings& settings) {
  Settings stored = settings;
  for (std::size_t i = 0; i < kCredentialCount; ++i) {
    std::string& slot = *credential_slots(stored, i);
    if (slot.empty()) continue;
    auto protected_value = store.protector().protect(slot);
    if (!protected_value) return std::unexpected(protected_value.error());
    slot = std::move(*protected_value);
  }
  // The store keeps a generic value: its keys are written in ascending order.
  const Json value = Json::parse(json::dump(settings_to_json(stored)));
  return store.write_value(value);
}

}  // namespace tovik
