// Real peers for tests: finding a program, running it as a child process that is always
// stopped again, a private D-Bus session bus, and generated media files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::testing {

// The program's path when it is on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A child process in a process group of its own, stopped (SIGTERM, then SIGKILL after 3 s) with
// every process of that group when the object goes: browsers leave helper processes behind.
class ChildProcess {
 public:
  // `env` replaces or adds variables of this process's environment (an empty value removes
  // one); the child's output goes to `log` (or nowhere) and its input is `input`.
  static std::expected<ChildProcess, std::string> start(
      const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
      const std::optional<std::filesystem::path>& log = std::nullopt, const std::string& input = {});

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // Once `running()` has seen the child end: its exit code, or 128 + the signal that ended it.
  std::optional<int> exit_code() const { return status_; }

 private:
  friend class PrivateSessionBus;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed after `limit`) and gives its exit status; its output goes
// to `log` (or nowhere).
std::expected<int, std::string> run_program(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {},
                                            const std::optional<std::filesystem::path>& log = std::nullopt,
                                            std::chrono::seconds limit = std::chrono::seconds(60));

// A D-Bus session bus of the test's own (dbus-daemon --session, or the daemon with
// `config_file`), stopped when the object goes. `env` changes the daemon's environment, which
// the services it activates inherit.
class PrivateSessionBus {
 public:
  static std::expected<PrivateSessionBus, std::string> start(
      const std::map<std::string, std::string>& env = {},
      const std::optional<std::filesystem::path>& config_file = std::nullopt);
  const std::string& address() const { return address_; }

 private:
  PrivateSessionBus(ChildProcess daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  ChildProcess daemon_;
  std::string address_;
};

// Writes a small video file with a test picture and a tone (ffmpeg), with the given tags.
std::expected<void, std::string> make_test_video(
    const std::filesystem::path& path, std::chrono::seconds length,
    const std::vector<std::pair<std::string, std::string>>& tags = {});

}  // namespace tovik::testing
