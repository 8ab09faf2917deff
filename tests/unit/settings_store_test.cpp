#include "app/settings_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/patches.hpp"
#include "support/test_paths.hpp"

namespace tovik {
namespace {

using json::Json;
using testing::TempDir;

class SettingsStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<platform::CredentialProtector> protector =
      platform::make_key_file_protector(dir.path());
  SettingsStore store{dir.path(), *protector};

  void write_raw(std::string_view text) {
    std::ofstream(store.path(), std::ios::binary) << text;
  }
  std::string raw() const { return testing::read_file(store.path()); }
  Settings load() { return load_settings(store); }
};

TEST_F(SettingsStoreTest, LoadsDefaultsWhenFileIsMissing) {
  EXPECT_EQ(load(), settings_default());
  EXPECT_FALSE(std::filesystem::exists(store.path())) << "loading writes nothing";
}

TEST_F(SettingsStoreTest, LoadMigratesAndFallsBack) {
  struct Row {
    const char* name;
    const char* file;
    bool skip_browsers;  // expected after load
    bool defaults;       // expected: exactly the defaults
  };
  const std::vector<Row> rows = {
      {"no settings key", R"({"other":1})", false, true},
      {"empty object", R"({"settings":{}})", false, true},
      {"old record keeps no browser skip", R"({"settings":{"skipBrowsers":true}})", false, true},
      {"versioned record keeps it", R"({"settings":{"skipBrowsers":true,"version":1}})", true, false},
      {"future version becomes 1", R"({"settings":{"skipBrowsers":true,"version":7}})", true, false},
      {"fraction version", R"({"settings":{"skipBrowsers":true,"version":1.0}})", false, true},
      {"string version", R"({"settings":{"skipBrowsers":true,"version":"1"}})", false, true},
      {"string port", R"({"settings":{"version":1,"paused":true,"vlc":{"port":"8080"}}})", false, true},
      {"null player", R"({"settings":{"version":1,"paused":true,"vlc":null}})", false, true},
      {"not json", "{\"settings\":", false, true},
      {"binary garbage", "\x01\x02\xff\xfe", false, true},
      {"json but not an object", "[1,2]", false, true},
      {"truncated", R"({"settings":{"version":1,"paused":tr)", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_raw(row.file);
    const Settings s = load();
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.skip_browsers, row.skip_browsers);
    if (row.defaults) {
      EXPECT_EQ(s, settings_default());
    }
    EXPECT_EQ(raw(), row.file) << "the file keeps what it held";
  }
}

TEST_F(SettingsStoreTest, LoadNormalisesNestedRecords) {
  write_raw(R"({"settings":{"version":1,"vlc":{"enabled":true},)"
            R"("baseUrl":"https://dev.tovik.example// ","jellyfin":{"enabled":true,"url":"jf:8096"}}})");
  const Settings s = load();
  EXPECT_EQ(s.vlc, (PlayerHttp{true, 8080, ""}));
  EXPECT_EQ(s.base_url, "https://dev.tovik.example");
  EXPECT_EQ(s.jellyfin, (ServerSettings{false, "jf:8096", "", ""}));
}

TEST_F(SettingsStoreTest, PersistWritesSortedKeysAndNoPlainCredentials) {
  write_raw(R"({"settings":{"version":1,"plex":{"enabled":true,"url":"http://nas:32400",)"
            R"("token":"plain-token-123"},"mpc":{"password":"mpc-secret"},"unknown":5}})");
  Settings s = load();
  EXPECT_EQ(s.plex.token, "plain-token-123") << "a plain stored credential reads unchanged";
  EXPECT_EQ(s.mpc.password, "mpc-secret");
  s.vlc.password = "vlc pässword 😀";
  ASSERT_TRUE(persist_settings(store, s));

  const std::string text = raw();
  for (const char* secret : {"plain-token-123", "mpc-secret", "vlc pässword", "unknown"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const Json file = json::parse(text).value();
  const Json& stored = file.at("settings");
  EXPECT_TRUE(stored.at("plex").at("token").get<std::string>().starts_with("enc1:"));
  EXPECT_EQ(stored.at("jellyfin").at("token"), "") << "empty credentials stay empty";
  // Keys in ascending byte order, at every level.
  EXPECT_LT(text.find("\"autoUpdate\""), text.find("\"baseUrl\""));
  EXPECT_LT(text.find("\"enabled\""), text.find("\"password\""));

  EXPECT_EQ(load(), s) << "the protected record reads back";
}

TEST_F(SettingsStoreTest, CredentialThatCannotBeReadLoadsEmpty) {
  Settings s = settings_default();
  s.plex.token = "tok";
  s.vlc.password = "pw";
  ASSERT_TRUE(persist_settings(store, s));
  std::filesystem::remove(dir.path() / "credentials.key");
  auto fresh = platform::make_key_file_protector(dir.path());
  SettingsStore other(dir.path(), *fresh);
  const Settings loaded = load_settings(other);
  EXPECT_EQ(loaded.plex.token, "");
  EXPECT_EQ(loaded.vlc.password, "");
  EXPECT_EQ(loaded.plex.url, s.plex.url);
}

TEST_F(SettingsStoreTest, PersistReplacesAnUnreadableFile) {
  write_raw("garbage");
  Settings s = settings_default();
  s.paused = true;
  ASSERT_TRUE(persist_settings(store, s));
  EXPECT_EQ(load(), s);
}

TEST_F(SettingsStoreTest, PersistReportsAFolderThatCannotBeWritten) {
  TempDir other;
  const auto blocked = other.path() / "file";
  std::ofstream(blocked) << "x";
  auto p = platform::make_key_file_protector(other.path());
  SettingsStore bad(blocked / "sub", *p);
  auto r = persist_settings(bad, settings_default());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot create the settings folder")) << r.error();
}

TEST_F(SettingsStoreTest, HugeFileLoadsDefaultsQuickly) {
  {
    std::ofstream out(store.path(), std::ios::binary);
    const std::string block(1 << 20, ' ');
    for (int i = 0; i < 100; ++i) out << block;
  }
  EXPECT_EQ(load(), settings_default());
}

TEST_F(SettingsStoreTest, UnreadableFileLoadsDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write_raw(R"({"settings":{"version":1,"paused":true}})");
  ::chmod(store.path().c_str(), 0);
  EXPECT_EQ(load(), settings_default());
}

TEST_F(SettingsStoreTest, KilledSaveNeverLeavesADamagedFile) {
  const auto saver = testing::binary_dir() / "tests" / "settings_saver";
  ASSERT_TRUE(std::filesystem::exists(saver)) << saver;
  std::mt19937 random(12345);
  for (int round = 0; round < 25; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(saver.c_str(), saver.c_str(), dir.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    ASSERT_EQ(::read(out[0], &c, 1), 1) << "the saver did not start";
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    SCOPED_TRACE(round);
    auto value = store.read_value();
    ASSERT_TRUE(value.has_value()) << value.error();
    ASSERT_TRUE(value->has_value());
    auto record = deserialize_settings(**value);
    ASSERT_TRUE(record.has_value()) << record.error();
    const Settings s = load();
    EXPECT_TRUE(s.plex.user.starts_with("user-"));
    EXPECT_FALSE(s.vlc.password.empty()) << "the password decrypts";
  }
}

TEST_F(SettingsStoreTest, KeyFileIsPrivateAndValuesReadOnlyWithTheirKey) {
  Settings s = settings_default();
  s.plex.token = "secret";
  ASSERT_TRUE(persist_settings(store, s));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "credentials.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  const std::string stored = json::parse(raw()).value().at("settings").at("plex").at("token");
  EXPECT_TRUE(stored.starts_with("enc1:"));
  auto key = platform::SecretKey::from_bytes(testing::read_file(dir.path() / "credentials.key")).value();
  EXPECT_EQ(platform::open_credential(key, stored).value(), "secret");
  EXPECT_NE(platform::seal_credential(key, "secret"), platform::seal_credential(key, "secret"))
      << "every value gets its own nonce";
  // A character inside the text, each of whose bits counts: near the end, where the padding
  // leaves bits unused, a change can make the text unreadable as base64 instead.
  std::string damaged = stored;
  damaged[12] = damaged[12] == 'A' ? 'B' : 'A';
  EXPECT_EQ(platform::open_credential(key, damaged).error(), "the protected value cannot be read with this key");
  EXPECT_EQ(platform::open_credential(key, "enc1:!!").error(), "the protected value is damaged");
  EXPECT_EQ(platform::open_credential(platform::SecretKey::random(), stored).error(),
            "the protected value cannot be read with this key");
}

// A start of the program over the same folder: a protector and a store of its own.
struct FreshStart {
  explicit FreshStart(const std::filesystem::path& folder)
      : protector(platform::make_key_file_protector(folder)), store(folder, *protector) {}
  std::unique_ptr<platform::CredentialProtector> protector;
  SettingsStore store;
};

TEST_F(SettingsStoreTest, AKeyFileRemovedWhileRunningIsMadeAgainAtTheNextSave) {
  Settings s = settings_default();
  s.plex.token = "first";
  ASSERT_TRUE(persist_settings(store, s));
  std::filesystem::remove(dir.path() / "credentials.key");
  s.plex.token = "second";
  auto saved = persist_settings(store, s);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "credentials.key"));
  FreshStart start(dir.path());
  EXPECT_EQ(load_settings(start.store).plex.token, "second") << "a fresh start reads what the save reported";
}

TEST_F(SettingsStoreTest, ADamagedKeyFileIsReplacedAtTheNextSaveAndThePageIsTold) {
  Settings s = settings_default();
  s.plex.token = "old-token";
  s.vlc.password = "old-password";
  ASSERT_TRUE(persist_settings(store, s));
  std::ofstream(dir.path() / "credentials.key", std::ios::binary | std::ios::trunc) << "short";

  FreshStart start(dir.path());
  Settings loaded = load_settings(start.store);
  EXPECT_EQ(loaded.plex.token, "");
  EXPECT_EQ(loaded.vlc.password, "");
  EXPECT_EQ(start.store.credential_memory().notice,
            "The saved passwords and tokens could not be read (the credential key file is damaged): enter them "
            "again.");

  loaded.paused = true;  // a save that carries no credential replaces the key as well
  ASSERT_TRUE(persist_settings(start.store, loaded));
  EXPECT_EQ(start.store.credential_memory().notice,
            "The passwords and tokens saved before could not be read and are gone.");
  loaded.plex.token = "new-token";
  auto saved = persist_settings(start.store, loaded);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing::read_file(dir.path() / "credentials.key").size(), 32u);
  EXPECT_EQ(start.store.credential_memory().notice,
            "The passwords and tokens saved before could not be read and are gone.");

  FreshStart again(dir.path());
  EXPECT_EQ(load_settings(again.store).plex.token, "new-token");
  EXPECT_EQ(again.store.credential_memory().notice, "");
}

TEST_F(SettingsStoreTest, TheFirstSaveAfterALostKeyThatMakesOneSaysSo) {
  Settings s = settings_default();
  s.plex.token = "old-token";
  ASSERT_TRUE(persist_settings(store, s));
  std::filesystem::remove(dir.path() / "credentials.key");
  FreshStart start(dir.path());
  Settings loaded = load_settings(start.store);
  EXPECT_EQ(start.store.credential_memory().notice,
            "The saved passwords and tokens could not be read (no keyring answers and there is no credential key "
            "file): enter them again.");
  loaded.plex.token = "new-token";
  ASSERT_TRUE(persist_settings(start.store, loaded));
  EXPECT_EQ(start.store.credential_memory().notice,
            "The passwords and tokens saved before could not be read and are gone; a new key protects what you "
            "save from now on.");
}

TEST_F(SettingsStoreTest, AKeyFileThatCannotBeWrittenFailsTheSaveAndWritesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into folders whatever their mode";
  ::chmod(dir.path().c_str(), 0500);
  Settings s = settings_default();
  s.plex.token = "tok";
  auto r = persist_settings(store, s);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot write the credential key file: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST_F(SettingsStoreTest, AStoredAddressIsReadAsTheRequestReadsItAndNoneIsLost) {
  write_raw(R"({"settings":{"version":1,)"
            R"("plex":{"enabled":true,"url":"http://me:pw@nas:32400","token":"plex-token"},)"
            R"("jellyfin":{"enabled":true,"url":"http://127.0.0.1:5000\\@127.0.0.2:6000/","token":"jf-token"}}})");
  Settings s = load();
  // No usable address: kept as it was, with its token, and never asked (the status says why).
  EXPECT_EQ(s.plex, (ServerSettings{true, "http://me:pw@nas:32400", "plex-token", ""}));
  // The address that its token was kept for, as the request reads it.
  EXPECT_EQ(s.jellyfin, (ServerSettings{true, "http://127.0.0.1:5000/@127.0.0.2:6000", "jf-token", ""}));
  s.paused = true;  // a save that does not touch them, as the tray's
  ASSERT_TRUE(persist_settings(store, s));
  EXPECT_EQ(load(), s);
}

// A keyring that the test locks and unlocks, and no key file.
class LockableKeyring final : public platform::KeyStore {
 public:
  explicit LockableKeyring(const bool& locked) : locked_(locked) {}
  platform::KeyRead read() override {
    if (locked_) return {platform::KeyRead::State::Failed, std::nullopt, "the keyring is locked"};
    return {key_ ? platform::KeyRead::State::Found : platform::KeyRead::State::NotFound, key_, ""};
  }
  std::expected<void, std::string> write(const platform::SecretKey& key) override {
    if (locked_) return std::unexpected(std::string("the keyring is locked"));
    key_ = key;
    return {};
  }
  std::expected<void, std::string> remove() override { return {}; }

 private:
  const bool& locked_;
  std::optional<platform::SecretKey> key_;
};

class NoKeyFile final : public platform::KeyStore {
 public:
  platform::KeyRead read() override { return {}; }
  std::expected<void, std::string> write(const platform::SecretKey&) override {
    return std::unexpected(std::string("no key file here"));
  }
  std::expected<void, std::string> remove() override { return {}; }
};

// A start meets a locked keyring; a page moves a player or a server and saves until the keyring
// is unlocked. The credentials held back meanwhile return to their own players and servers only.
TEST(HeldBackCredentials, ReturnOnlyWhereTheirOriginStayed) {
  TempDir dir;
  bool locked = false;
  platform::CredentialProtector protector(std::make_unique<LockableKeyring>(locked), std::make_unique<NoKeyFile>());
  Settings saved = settings_default();
  saved.vlc = {true, 8080, "vlc-pw"};
  saved.mpc = {true, 13579, "mpc-pw"};
  saved.plex = {true, "http://nas:32400", "plex-token", ""};
  saved.jellyfin = {true, "https://media.example/jf", "jf-token", ""};
  {
    SettingsStore first(dir.path(), protector);
    ASSERT_TRUE(persist_settings(first, saved));
  }
  const std::string file = testing::read_file(dir.path() / "settings.json");

  using Credentials = std::array<std::string, 4>;  // vlc, mpc, plex, jellyfin
  const Credentials all = {"vlc-pw", "mpc-pw", "plex-token", "jf-token"};
  struct Row {
    const char* name;
    std::string patch;                            // from the service's page
    std::function<void(Settings&)> local_change;  // or from the local settings page
    Credentials after;
  };
  const std::vector<Row> rows = {
      {"page: nothing moved", R"({"paused":true})", nullptr, all},
      {"page: server to another host", R"({"plex":{"url":"http://evil.example:32400"}})", nullptr,
       {"vlc-pw", "mpc-pw", "", "jf-token"}},
      {"page: server to another path of its origin", R"({"plex":{"url":"http://NAS:32400/plex/"}})", nullptr, all},
      {"page: backslash before the at sign", R"({"plex":{"url":"http://nas:32400\\@evil.example"}})", nullptr, all},
      {"page: server to another scheme", R"({"jellyfin":{"url":"http://media.example/jf"}})", nullptr,
       {"vlc-pw", "mpc-pw", "plex-token", ""}},
      {"page: server away and a new token", R"({"plex":{"url":"http://evil.example","token":"new"}})", nullptr,
       {"vlc-pw", "mpc-pw", "new", "jf-token"}},
      {"page: player to another port", R"({"vlc":{"port":9090}})", nullptr, {"", "mpc-pw", "plex-token", "jf-token"}},
      {"page: player to its default port", R"({"vlc":{"port":0}})", nullptr, all},
      {"page: the other player moved", R"({"mpc":{"port":13580}})", nullptr, {"vlc-pw", "", "plex-token", "jf-token"}},
      {"local: nothing moved", "", [](Settings& s) { s.paused = true; }, all},
      {"local: server to another host", "", [](Settings& s) { s.jellyfin.url = "https://evil.example/jf"; },
       {"vlc-pw", "mpc-pw", "plex-token", ""}},
      {"local: server to another port", "", [](Settings& s) { s.plex.url = "http://nas:32401"; },
       {"vlc-pw", "mpc-pw", "", "jf-token"}},
      {"local: player to another port", "", [](Settings& s) { s.mpc.port = 1; },
       {"vlc-pw", "", "plex-token", "jf-token"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(dir.path() / "settings.json", std::ios::binary | std::ios::trunc) << file;
    locked = true;
    SettingsStore store(dir.path(), protector);
    const Settings loaded = load_settings(store);
    ASSERT_EQ(loaded.plex.token, "") << "nothing to show while the keyring is locked";
    Settings next = loaded;
    if (row.local_change) {
      row.local_change(next);
    } else {
      next = apply_pc_patch(next, read_pc_patch(json::parse(row.patch).value()).value());
    }
    next = normalize_settings(next);
    EXPECT_FALSE(persist_settings(store, next).has_value()) << "saved while the keyring is locked";
    EXPECT_EQ(testing::read_file(dir.path() / "settings.json"), file);

    locked = false;
    auto written = persist_settings(store, next);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Credentials got = {written->vlc.password, written->mpc.password, written->plex.token,
                             written->jellyfin.token};
    EXPECT_EQ(got, row.after);
    SettingsStore fresh(dir.path(), protector);
    const Settings read = load_settings(fresh);
    EXPECT_EQ(read, *written) << "a fresh start reads what the save reported";
  }
}

}  // namespace
}  // namespace tovik
