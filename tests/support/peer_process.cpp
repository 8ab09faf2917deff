/*
 * Starts and stops the external programs that tests depend on. `spawn` forks a child into a
 * process group of its own, with this process's environment merged with the caller's changes and
 * its standard streams redirected; every public function builds on it. `ChildProcess` checks for
 * an ended child with `waitid` and `WNOWAIT`, so the child stays unreaped until `end_group` has
 * killed its whole group, and its pid cannot be reused while a signal may still be sent to it.
 * `run_program` waits against a deadline, `PrivateSessionBus` reads the daemon's address from a
 * pipe, and `make_test_video` runs ffmpeg to its end.
 */
#include "support/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Read by `spawn`, which copies the whole current environment before applying the caller's
// changes.
extern char** environ;

namespace tovik::testing {

// Returns the first PATH entry where `name` is executable. Empty entries are skipped rather than
// taken as the current folder: for PATH "/a::/b" it tries "/a/name", then "/b/name". When PATH is
// unset it searches "/usr/bin:/bin".
std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // `<=` lets a trailing ':' yield one last, empty piece, which is skipped. The loop actually ends
  // through the `npos` break below.
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Both arrays are built before the fork, so the child only redirects, sets its group and execs.
// `argv[0]` must be a path, because `execve` does not search PATH, and a failed exec shows only as
// exit code 127.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env, int out_fd,
                                        bool errors_to_out = true, int in_fd = -1) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // An empty value removes the variable: `{"DISPLAY", ""}` leaves DISPLAY unset in the child, not
  // set to an empty string.
  for (const auto& [k, v] : env) {
    if (v.empty()) vars.erase(k);
    else vars[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork: " + std::string(std::strerror(errno)));
  // Input comes from `in_fd` or /dev/null and output from `out_fd` or /dev/null. Errors follow the
  // output only when `errors_to_out` is set. Pipe and log descriptors are opened with O_CLOEXEC,
  // so only their dup2 copies survive the exec.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(out_fd >= 0 && errors_to_out ? out_fd : null_fd, 2);
    ::setpgid(0, 0);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a stop right after the start reaches the group
  return pid;
}

// Starts `argv` with its output going to `log` (opened with `log_mode`: truncate or append) and
// its input from `in_fd` (or nothing).
std::expected<pid_t, std::string> spawn_logged(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env,
                                               const std::optional<std::filesystem::path>& log, int log_mode,
                                               int in_fd = -1) {
  // `log_mode` is O_TRUNC for `ChildProcess::start`, giving a fresh log, and O_APPEND for
  // `run_program`, so several runs can share one log. A new file is created with mode 0600.
  int fd = -1;
  if (log) {
    fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | log_mode, 0600);
    if (fd < 0) return std::unexpected("cannot write " + log->string());
  }
  auto pid = spawn(argv, env, fd, true, in_fd);
  // The child keeps its own copy of the descriptor, so the parent's copy is closed whether the
  // start succeeded or not.
  if (fd >= 0) ::close(fd);
  return pid;
}

}  // namespace

// A pipe is made only for non-empty `input`; otherwise the child reads from /dev/null. The parent
// closes the read end after the fork and closes the write end after writing, so the child sees
// end-of-file once the input is read. If the spawn failed, nothing is written.
std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv,
                                                             const std::map<std::string, std::string>& env,
                                                             const std::optional<std::filesystem::path>& log,
                                                             const std::string& input) {
  int in[2] = {-1, -1};
  if (!input.empty() && ::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  auto pid = spawn_logged(argv, env, log, O_TRUNC, in[0]);
  if (in[0] >= 0) {
    ::close(in[0]);
    // Small enough for the pipe's buffer: the write does not wait for the child.
    if (pid) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

namespace {

// The child's group has its id (it calls setpgid first); before it has, only the child is hit.
// Called only while the child is not yet reaped, so that its id cannot belong to another.
void signal_group(pid_t pid, int sig) {
  // `kill(-pid)` reaches the whole group. It fails when no group with that id exists yet, and the
  // signal then goes to the single process.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// Whether the child has ended, leaving it unreaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // `WNOWAIT` leaves an ended child as a zombie, so its pid stays reserved. `info` was zeroed, and
  // with `WNOHANG` and no state change `waitid` still returns 0 but leaves `si_pid` at 0, so the
  // pid comparison separates those two cases.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Kills what is left of the group (the leader's helpers), then reaps the leader.
int end_group(pid_t pid) {
  // The kill comes first, because helpers may outlive the leader. `waitpid` then blocks until the
  // leader is reaped.
  signal_group(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

// On the first call after the child has ended, this reaps it and records its status: `exit(3)`
// gives 3, and death by SIGTERM (15) gives 143. With `pid_` at -1, later calls return false and
// the destructor's `stop` does nothing.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (!has_ended(pid_)) return true;
  const int status = end_group(pid_);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// SIGTERM goes to the group, followed by up to 300 checks 10 ms apart (about 3 s). `end_group`
// then SIGKILLs whatever is left and reaps the leader. `status_` is not set on this path.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  signal_group(pid_, SIGTERM);
  for (int i = 0; i < 300 && !has_ended(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  end_group(pid_);
  pid_ = -1;
}

std::expected<int, std::string> run_program(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env,
                                            const std::optional<std::filesystem::path>& log,
                                            std::chrono::seconds limit) {
  auto pid = spawn_logged(argv, env, log, O_APPEND);
  if (!pid) return std::unexpected(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!has_ended(*pid)) {
    // When the limit passes, the group is killed and the leader reaped before the error returns,
    // so nothing is left running.
    if (std::chrono::steady_clock::now() > deadline) {
      end_group(*pid);
      return std::unexpected(argv[0] + " did not end within " + std::to_string(limit.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int status = end_group(*pid);
  // Maps the status the same way as `ChildProcess::running`: an exit gives its code, and a
  // terminating signal gives 128 plus its number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// `--print-address=1` makes the daemon write its address to descriptor 1, which is the pipe. Its
// errors go to /dev/null, so only the address arrives on the pipe. The parent closes the write
// end, so `read` returns 0 if the daemon exits.
std::expected<PrivateSessionBus, std::string> PrivateSessionBus::start(
    const std::map<std::string, std::string>& env, const std::optional<std::filesystem::path>& config_file) {
  const auto daemon = find_program("dbus-daemon");
  if (!daemon) return std::unexpected(std::string("dbus-daemon is not installed"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const std::string config = config_file ? "--config-file=" + config_file->string() : "--session";
  auto pid = spawn({daemon->string(), config, "--nofork", "--nopidfile", "--print-address=1"}, env, fds[1],
                   /*errors_to_out=*/false);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Wrapped at once, so each error return below stops the daemon through the destructor.
  ChildProcess process(*pid);
  std::string address;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until a newline arrives or 60 s pass. The 100 ms poll makes the loop check the deadline
  // regularly.
  while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // 0 means the daemon closed its end (it exited); a negative value is a read error. Either way,
    // no more address can come.
    if (n <= 0) break;
    address.append(buffer, static_cast<std::size_t>(n));
  }
  // The daemon prints nothing more on this pipe, and its warnings go elsewhere, so that
  // closing our end cannot kill it with SIGPIPE.
  ::close(fds[0]);
  const auto nl = address.find('\n');
  if (nl == std::string::npos) return std::unexpected(std::string("dbus-daemon printed no address"));
  // Only the first line is kept, without its newline.
  address.resize(nl);
  return PrivateSessionBus(std::move(process), std::move(address));
}

// Two lavfi inputs (a 64x48 test picture at 5 frames per second and a 440 Hz tone) are cut to
// `length` by `-t`. `-y` overwrites an existing file, and each tag becomes a `-metadata key=value`
// pair.
std::expected<void, std::string> make_test_video(const std::filesystem::path& path, std::chrono::seconds length,
                                                 const std::vector<std::pair<std::string, std::string>>& tags) {
  const auto ffmpeg = find_program("ffmpeg");
  if (!ffmpeg) return std::unexpected(std::string("ffmpeg is not installed"));
  const std::string seconds = std::to_string(length.count());
  std::vector<std::string> argv = {ffmpeg->string(), "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i", "sine=frequency=440",
                                   "-t", seconds, "-c:v", "libx264", "-c:a", "libopus"};
  for (const auto& [k, v] : tags) {
    argv.push_back("-metadata");
    argv.push_back(k + "=" + v);
  }
  argv.push_back(path.string());
  // ffmpeg's output is discarded, and the wait has no time limit, unlike `run_program`.
  auto child = spawn(argv, {}, -1);
  if (!child) return std::unexpected(child.error());
  int status = 0;
  ::waitpid(*child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("ffmpeg failed"));
  return {};
}

}  // namespace tovik::testing
