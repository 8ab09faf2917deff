// The credential key in a real Secret Service (gnome-keyring-daemon on a private bus), in the
// key file where none answers, and the settings store over both. Every program start is a
// process of its own (tests/helpers/credential_client), on the bus its environment names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>

#include "app/settings_store.hpp"
#include "platform/linux/credential_key_file.hpp"
#include "support/json.hpp"
#include "support/keyring_peer.hpp"
#include "support/test_paths.hpp"

// The process environment, copied into the client's environment with the bus variables replaced.
extern char** environ;

namespace tovik {
namespace {

using json::Json;
using testing::KeyringPeer;
using testing::TempDir;

// The identifier under which the tests look up the client's raw key in the keyring.
constexpr const char* kAppId = "example.tovik.test";

// One start of the program's credential storage, asked one line at a time.
class Start {
 public:
  // Spawns the credential client with the data folder and a timeout in milliseconds as its
  // arguments. Commands go to its stdin over one pipe, and answers come back from its stdout over
  // the other.
  Start(const std::filesystem::path& data, const std::string& bus, int timeout_ms = 30'000) {
    const auto client = testing::binary_dir() / "tests" / "credential_client";
    int in[2], out[2];
    // If a pipe cannot be made the descriptors stay -1, so ask fails at once with "not running".
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      // The test run's own session bus address and runtime folder are dropped, so only the bus
      // named below is given to the client.
      if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(entry);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = data.string(), timeout = std::to_string(timeout_ms);
    pid_ = ::fork();
    // In the child the pipe ends become stdin and stdout; dup2 leaves close-on-exec off the
    // copies, while the originals close at exec. A failed exec exits with 127, which the parent
    // sees as the end of the output.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execle(client.c_str(), client.c_str(), folder.c_str(), timeout.c_str(), nullptr, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the client's input and the read end of its output.
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the client's input first lets it end, so waiting for it afterwards does not hang.
  ~Start() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);  // it ends with its input
    }
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  // The answer to one command; an object with "error" when the client gave none.
  Json ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"error", "not running"}};
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 120'000) <= 0) return {{"error", "no answer"}};
      char buffer[4096];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return {{"error", "the client ended"}};
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    auto value = json::parse(answer.substr(0, answer.find('\n')));
    return value ? *value : Json{{"error", "not json: " + answer}};
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Each test starts its own Secret Service over a keyring folder in a temporary directory, and
// skips when none can be started.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = KeyringPeer::start(dir.path() / "keyring");
    if (!started) GTEST_SKIP() << "no Secret Service to test with: " << started.error();
    peer.emplace(std::move(*started));
    data = dir.path() / "data";
  }
  std::filesystem::path key_file() const { return data / platform::kKeyFileName; }
  std::string settings_file() const { return testing::read_file(data / "settings.json"); }

  TempDir dir;
  std::optional<KeyringPeer> peer;
  std::filesystem::path data;
};

TEST_F(KeyringTest, TheKeyringKeepsTheKeyAcrossStarts) {
  Start first(data, peer->bus_address());
  // A fresh keyring has no key. The second start must find the key the first one wrote, and the
  // keyring's raw entry is that key's text.
  EXPECT_EQ(first.ask("read-key")["state"], "NotFound");
  const Json written = first.ask("write-key");
  ASSERT_EQ(written["ok"], true) << written.dump();
  Start second(data, peer->bus_address());
  const Json read = second.ask("read-key");
  EXPECT_EQ(read["state"], "Found") << read.dump();
  EXPECT_EQ(read["key"], written["key"]);
  EXPECT_EQ(peer->lookup_raw(kAppId), written["key"].get<std::string>());
}

TEST_F(KeyringTest, SaveStoresTheKeyInTheKeyringAndAFreshStartReadsItBack) {
  {
    // The block ends the first client before anything is checked, so the second start is a fresh
    // process.
    Start first(data, peer->bus_address());
    first.ask("load");
    const Json saved = first.ask("save-token plex-token");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["status"], "keyring");
  }
  // With the keyring holding the key, no key file is written and the token does not appear in the
  // settings file as plain text.
  EXPECT_FALSE(std::filesystem::exists(key_file())) << "no key file beside the settings";
  EXPECT_TRUE(peer->lookup_raw(kAppId).has_value());
  EXPECT_EQ(settings_file().find("plex-token"), std::string::npos);

  Start second(data, peer->bus_address());
  const Json loaded = second.ask("load");
  EXPECT_EQ(loaded["token"], "plex-token");
  EXPECT_EQ(loaded["password"], "vlc pässword");
  EXPECT_EQ(loaded["notice"], "");
  EXPECT_EQ(loaded["status"], "keyring");
}

TEST_F(KeyringTest, AKeyInTheKeyFileMovesIntoTheKeyringAtTheNextSave) {
  {
    // Saved while no keyring answered.
    auto protector = platform::make_key_file_protector(data);
    // The key-file protector stands for a run in which no keyring answered.
    SettingsStore store(data, *protector);
    Settings s = settings_default();
    s.plex.token = "from-the-file";
    ASSERT_TRUE(persist_settings(store, s));
    ASSERT_TRUE(std::filesystem::exists(key_file()));
  }
  Start start(data, peer->bus_address());
  const Json loaded = start.ask("load");
  EXPECT_EQ(loaded["token"], "from-the-file");
  EXPECT_EQ(loaded["status"], "key file");
  // Loading reports the key file as the key's place and leaves the keyring empty.
  EXPECT_FALSE(peer->lookup_raw(kAppId).has_value()) << "reading moves nothing";

  const Json saved = start.ask("save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["status"], "keyring");
  EXPECT_FALSE(std::filesystem::exists(key_file())) << "the file goes once the keyring holds the key";
  EXPECT_TRUE(peer->lookup_raw(kAppId).has_value());

  Start again(data, peer->bus_address());
  const Json reread = again.ask("load");
  EXPECT_EQ(reread["token"], "from-the-file");
  EXPECT_EQ(reread["status"], "keyring");
}

TEST_F(KeyringTest, ALockedKeyringGivesAClearErrorAndLosesNothing) {
  {
    Start first(data, peer->bus_address());
    first.ask("load");
    ASSERT_EQ(first.ask("save-token kept-token")["ok"], true);
  }
  const std::string before = settings_file();
  // The keyring is locked after the save, so the stored settings hold credentials that cannot be
  // read.
  ASSERT_TRUE(peer->lock());

  Start locked(data, peer->bus_address());
  const Json loaded = locked.ask("load");
  EXPECT_EQ(loaded["token"], "") << "nothing to show while the keyring is locked";
  EXPECT_EQ(loaded["notice"],
            "The saved passwords and tokens cannot be read now: the keyring is locked: unlock the keyring and "
            "save again. They are kept, and saving fails until they can be read.");
  EXPECT_EQ(loaded["status"], "keyring: the keyring is locked: unlock the keyring and save again");

  const Json refused = locked.ask("save");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "the saved passwords and tokens cannot be read: the keyring is locked: unlock the keyring and save again");
  EXPECT_EQ(settings_file(), before) << "nothing was written";
  EXPECT_FALSE(std::filesystem::exists(key_file())) << "no new key beside the locked one";

  // A credential typed while it is locked cannot be protected either.
  const Json typed = locked.ask("save-token new-token");
  EXPECT_EQ(typed["ok"], false);
  EXPECT_EQ(typed["error"], "the keyring is locked: unlock the keyring and save again");
  EXPECT_EQ(settings_file(), before);

  // Unlocked: the same save goes through and gives the held-back credentials back.
  ASSERT_TRUE(peer->restart());
  const Json saved = locked.ask("save");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["token"], "kept-token");
  EXPECT_EQ(saved["password"], "vlc pässword");
  EXPECT_EQ(saved["notice"], "");

  Start after(data, peer->bus_address());
  const Json reread = after.ask("load");
  EXPECT_EQ(reread["token"], "kept-token");
  EXPECT_EQ(reread["paused"], true);
}

TEST_F(KeyringTest, ADamagedKeyInTheKeyringIsReplacedAtTheNextSave) {
  // An entry that is not a valid key reads as Damaged, and the next save writes a new key over it.
  ASSERT_TRUE(peer->store_raw(kAppId, "not a key"));
  Start start(data, peer->bus_address());
  const Json read = start.ask("read-key");
  EXPECT_EQ(read["state"], "Damaged");
  EXPECT_EQ(read["text"], "the keyring holds a damaged credential key");
  start.ask("load");
  const Json saved = start.ask("save-token after-damage");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(start.ask("read-key")["state"], "Found");
  Start again(data, peer->bus_address());
  EXPECT_EQ(again.ask("load")["token"], "after-damage");
}

// The keyring of a desktop where nobody ever logged in to one: the Secret Service answers,
// but has no default collection to keep a key in, and making one would need a prompt.
class EmptyKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring answers but has no default collection.
    auto started = KeyringPeer::start_without_collection(dir.path() / "keyring");
    if (!started) GTEST_SKIP() << "no Secret Service to test with: " << started.error();
    peer.emplace(std::move(*started));
    data = dir.path() / "data";
  }
  std::filesystem::path key_file() const { return data / platform::kKeyFileName; }

  TempDir dir;
  std::optional<KeyringPeer> peer;
  std::filesystem::path data;
};

TEST_F(EmptyKeyringTest, TheKeyFileKeepsTheKeyUntilTheKeyringHasADefaultCollection) {
  // A default alias of "/" is how the peer reports that no default collection is set.
  ASSERT_EQ(peer->default_alias(), "/") << "the keyring starts without a default collection";
  const std::string no_collection = "key file: the keyring has no default collection";
  {
    Start first(data, peer->bus_address());
    first.ask("load");
    const Json saved = first.ask("save-token plex-token");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["status"], no_collection);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0) << "the key is in the key file";
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(peer->lookup_raw(kAppId).has_value());
  EXPECT_EQ(testing::read_file(data / "settings.json").find("plex-token"), std::string::npos);
  // Saving does not create a collection, since that would need a prompt.
  EXPECT_EQ(peer->default_alias(), "/") << "no collection was made without the user asking";

  {
    // A fresh start reads the credentials back and says where the key is and why.
    Start second(data, peer->bus_address());
    const Json loaded = second.ask("load");
    EXPECT_EQ(loaded["token"], "plex-token");
    EXPECT_EQ(loaded["password"], "vlc pässword");
    EXPECT_EQ(loaded["notice"], "");
    EXPECT_EQ(loaded["status"], no_collection);
    const Json saved = second.ask("save");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["status"], no_collection);
    EXPECT_TRUE(std::filesystem::exists(key_file()));
  }

  // Once a default collection exists, the next load still reports the key file, and the next save
  // moves the key into the keyring and deletes the file.
  ASSERT_TRUE(peer->make_default_collection());
  {
    Start third(data, peer->bus_address());
    const Json loaded = third.ask("load");
    EXPECT_EQ(loaded["token"], "plex-token");
    EXPECT_EQ(loaded["status"], "key file");
    const Json saved = third.ask("save");
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["status"], "keyring");
    EXPECT_FALSE(std::filesystem::exists(key_file())) << "the file goes once the keyring holds the key";
    EXPECT_TRUE(peer->lookup_raw(kAppId).has_value());
  }
  Start fourth(data, peer->bus_address());
  const Json reread = fourth.ask("load");
  EXPECT_EQ(reread["token"], "plex-token");
  EXPECT_EQ(reread["password"], "vlc pässword");
  EXPECT_EQ(reread["status"], "keyring");
}

TEST(KeyringAbsent, WithoutAnySessionBusTheKeyFileIsUsedAndSaidSo) {
  TempDir dir;
  // An address pointing at a socket that does not exist gives a session bus that does not answer
  // at all.
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  Start start(dir.path(), nowhere);
  const Json read = start.ask("read-key");
  EXPECT_EQ(read["state"], "NoService");
  EXPECT_TRUE(read["text"].get<std::string>().starts_with("the session bus does not answer: ")) << read.dump();

  start.ask("load");
  const Json saved = start.ask("save-token file-token");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["status"], "key file");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / platform::kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Start again(dir.path(), nowhere);
  EXPECT_EQ(again.ask("load")["token"], "file-token");
}

TEST(KeyringAbsent, ABusWithoutASecretServiceFallsBackToTheKeyFile) {
  TempDir dir;
  // A private bus with no services, where the bus answers but no Secret Service does.
  auto bus = testing::start_bus_without_services(dir.path());
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  Start start(dir.path() / "data", bus->address());
  const Json read = start.ask("read-key");
  EXPECT_EQ(read["state"], "NoService");
  EXPECT_TRUE(read["text"].get<std::string>().starts_with("no keyring answers: ")) << read.dump();

  start.ask("load");
  const Json saved = start.ask("save-token file-token");
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["status"], "key file");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / platform::kKeyFileName));
}

// A bus name owner that never answers: the keyring of a desktop that hangs on a prompt.
class SilentSecretService {
 public:
  // Claims the Secret Service name on the bus but never processes its messages, so any call to it
  // waits until the caller's own timeout.
  explicit SilentSecretService(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    // As a bus client it greets the bus before it may request a name.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    owned_ = sd_bus_request_name(bus_, "org.freedesktop.secrets", 0) >= 0;
  }
  ~SilentSecretService() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool owned() const { return owned_; }

 private:
  sd_bus* bus_ = nullptr;
  bool owned_ = false;
};

TEST(KeyringAbsent, AKeyringThatNeverAnswersIsGivenUpOnInTimeAndNothingFallsBack) {
  TempDir dir;
  auto bus = testing::start_bus_without_services(dir.path());
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  SilentSecretService silent(bus->address());
  ASSERT_TRUE(silent.owned());

  // A 2000 ms timeout for the client, which the error then reports as 2 seconds.
  Start start(dir.path() / "data", bus->address(), 2000);
  start.ask("load");
  const Json saved = start.ask("save-token never-stored");
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["error"], "the keyring did not answer within 2 seconds: unlock the keyring and save again");
  EXPECT_EQ(saved["status"], "keyring: the keyring did not answer within 2 seconds: unlock the keyring and save again");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / platform::kKeyFileName))
      << "a keyring that is there but silent is never passed over for the file";
  // Neither the key file nor the settings file is written when the keyring does not answer.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "settings.json"));
}

}  // namespace
}  // namespace tovik
