// XDG autostart entry. Written under a temporary name in the same folder, flushed and renamed
// into place, so that a session starting at that moment reads either the old entry or the new
// one. Quoting follows the desktop-entry rules by hand: an argument with a reserved character
// is put in double quotes with " ` $ \ escaped, then the value is escaped as a string (\\, \n,
// \t, \r) and "%" doubled; no library of the base system offers this without a GUI toolkit.
#include "platform/linux/xdg_autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/text.hpp"

namespace tovik::platform {
namespace {

// Takes the error number as an argument because the close and unlink calls made before the message
// is built can overwrite errno.
std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Characters that force an argument into double quotes; the parser also rejects any of them found
// outside quotes, except '='.
bool is_reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=";
  return kReserved.find(c) != std::string_view::npos;
}

std::string quote_argument(std::string_view arg) {
  bool needs_quotes = arg.empty();
  for (char c : arg) needs_quotes = needs_quotes || is_reserved(c);
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

// The general escapes of a desktop-entry string value.
std::string escape_string(std::string_view s) {
  // Backslashes are doubled after quoting, so the quoted "\$" is stored in the file as "\\$".
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Undoes escape_string and also reads \s as a space. A lone trailing backslash is kept, and an
// unknown escape keeps both of its characters, so quoting backslashes such as \$ reach the
// argument parser unchanged.
std::string unescape_string(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += n;
    }
  }
  return out;
}

// An absent value means the key was not in the [Desktop Entry] group; a key that appears twice
// keeps its last value.
struct EntryKeys {
  std::optional<std::string> exec;
  std::optional<std::string> hidden;
  std::optional<std::string> gnome_enabled;
};

// The keys of the [Desktop Entry] group that decide whether the entry starts the program.
EntryKeys read_entry_keys(const std::string& content) {
  // Only lines under a header that is exactly "[Desktop Entry]" count, and any later header ends
  // that group. Keys are trimmed on both sides and values only at the start. Values are not
  // unescaped here; parse_desktop_exec_value unescapes Exec, and Hidden is compared as written.
  EntryKeys keys;
  std::istringstream in(content);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    // Files with CRLF line endings would otherwise leave '\r' on each value, and "true\r" would
    // not match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = text::trim_white_space(std::string_view(line).substr(0, eq));
    std::string value(text::trim_white_space_start(std::string_view(line).substr(eq + 1)));
    if (key == "Exec") keys.exec = value;
    else if (key == "Hidden") keys.hidden = value;
    else if (key == "X-GNOME-Autostart-enabled") keys.gnome_enabled = value;
  }
  return keys;
}

// The temporary file sits in the entry's own folder so that the rename stays on one filesystem.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create the autostart folder: " + ec.message());
  // Built by appending: g++ 12 raises a false -Wrestrict alarm on "." + string at -O2.
  std::string temp_name(".");
  temp_name += path.filename().string();
  temp_name += ".XXXXXX";
  std::string temp = (path.parent_path() / temp_name).string();
  // mkstemp replaces the XXXXXX in place, which is why temp is a mutable string, and it creates
  // the file with mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("cannot write the autostart entry", errno));
  // Used only while fd is still open: it closes the descriptor, removes the temporary file and
  // reports the error.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text("cannot write the autostart entry", err));
  };
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop goes on from `done`; a write interrupted
  // by a signal is retried.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // Sets 0644 because the mkstemp file is 0600. Syncing before the rename means the entry's name
  // never points at contents that are not yet on disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  // Not routed through fail: after close the descriptor is gone whether or not close succeeded, so
  // only the unlink remains.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text("cannot write the autostart entry", err));
  }
  // rename replaces any existing entry in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text("cannot write the autostart entry", err));
  }
  // Make the rename itself durable; the entry is in place either way, so a failure is ignored.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The entry's text, or none when there is no entry.
std::expected<std::optional<std::string>, std::string> read_small_file(const std::filesystem::path& path) {
  // A missing file means there is no entry, which is not an error; every other open failure is
  // reported.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno_text("cannot read the autostart entry", errno));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text("cannot read the autostart entry", err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 1'000'000) break;  // no entry of ours is that long
  }
  ::close(fd);
  return std::optional<std::string>{std::move(content)};
}

// With folder_ set (make_xdg_autostart), entries go there; otherwise the user's autostart folder
// is looked up from the environment on each call.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(AutostartApp app, std::optional<std::filesystem::path> folder)
      : app_(std::move(app)), folder_(std::move(folder)) {}

  // Disabling removes the file, and a file that is already gone counts as success. Enabling
  // rewrites the whole entry, replacing whatever was there.
  std::expected<void, std::string> set_enabled(bool enabled) override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    if (!enabled) {
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text("cannot remove the autostart entry", errno));
      }
      return {};
    }
    auto content = entry_content();
    if (!content) return std::unexpected(content.error());
    return write_atomically(*path, *content);
  }

  // Reads as enabled only when the entry exists, Hidden is not exactly "true",
  // X-GNOME-Autostart-enabled is not exactly "false", and Exec parses to exactly the program and
  // kHiddenArgument. An entry that names another program path therefore reads as disabled.
  std::expected<bool, std::string> is_enabled() override {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto content = read_small_file(*path);
    if (!content) return std::unexpected(content.error());
    if (!*content) return false;
    const EntryKeys keys = read_entry_keys(**content);
    if (keys.hidden == "true" || keys.gnome_enabled == "false" || !keys.exec) return false;
    const auto argv = parse_desktop_exec_value(*keys.exec);
    return argv && *argv == std::vector<std::string>{app_.program.string(), std::string(kHiddenArgument)};
  }

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const {
    if (folder_) return *folder_ / (app_.id + ".desktop");
    auto folder = user_autostart_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / (app_.id + ".desktop");
  }

  // Rejects a relative program path. Name and Icon go through the string escapes, while Exec
  // arrives already quoted and escaped by desktop_exec_value.
  std::expected<std::string, std::string> entry_content() const {
    if (!app_.program.is_absolute()) {
      return std::unexpected("the program path is not absolute: " + app_.program.string());
    }
    auto exec = desktop_exec_value({app_.program.string(), std::string(kHiddenArgument)});
    if (!exec) return std::unexpected(exec.error());
    // Named like the program's installed desktop entry, with its icon, so that the session's
    // start-up settings show the entry as that program.
    std::string icon;
    if (!app_.icon.empty()) icon = "Icon=" + escape_string(app_.icon) + "\n";
    return "[Desktop Entry]\nType=Application\nName=" + escape_string(app_.name) + "\n" + icon +
           "Exec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  }

  AutostartApp app_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace

// Each source must be an absolute path to be used: first XDG_CONFIG_HOME, then HOME, then the home
// folder from the password database.
std::expected<std::filesystem::path, std::string> user_autostart_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A fixed 16 KiB buffer; if the user's record does not fit, getpwuid_r fails and the function
  // returns the error below.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".config" / "autostart";
  }
  return std::unexpected(std::string("cannot find the user's configuration folder"));
}

// Uses the given folder instead of the user's autostart folder.
std::unique_ptr<Autostart> make_xdg_autostart(const AutostartApp& app, std::filesystem::path folder) {
  return std::make_unique<XdgAutostart>(app, std::move(folder));
}

std::unique_ptr<Autostart> make_autostart(const AutostartApp& app) {
  return std::make_unique<XdgAutostart>(app, std::nullopt);
}

// Steps: each argument is checked for UTF-8 and control characters, then quoted; the arguments are
// joined by single spaces, string-escaped, and each '%' doubled. Tab and newline pass the check
// because they are reserved, so they end up quoted and then escaped as \t and \n. For example,
// {"/opt/a b/run", "50%"} becomes "/opt/a b/run" 50%%.
std::expected<std::string, std::string> desktop_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!text::is_valid_utf8(arg)) {
      return std::unexpected("an autostart entry cannot name a path that is not UTF-8: " +
                             text::to_valid_utf8(arg));
    }
    for (char c : arg) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) {
        return std::unexpected("an autostart entry cannot name a path with control characters");
      }
    }
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  std::string out;
  for (char c : escape_string(line)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::optional<std::vector<std::string>> parse_desktop_exec_value(std::string_view value) {
  const std::string line = unescape_string(value);
  std::vector<std::string> argv;
  std::string arg;
  bool in_arg = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      in_arg = true;
      for (++i;; ++i) {
        if (i == line.size()) return std::nullopt;  // unterminated quote
        const char q = line[i];
        if (q == '"') break;
        if (q == '\\' && i + 1 < line.size() &&
            std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
          arg += line[++i];
        } else if (q == '\\') {
          return std::nullopt;
        } else {
          arg += q;
        }
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) argv.push_back(std::move(arg));
      arg.clear();
      in_arg = false;
      continue;
    }
    if (is_reserved(c) && c != '=') return std::nullopt;  // must have been quoted
    in_arg = true;
    arg += c;
  }
  if (in_arg) argv.push_back(std::move(arg));
  // Runs after splitting so that a quoted "%f" is still seen as a field code.
  for (auto& a : argv) {
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != '%') {
        plain += a[i];
      } else if (i + 1 < a.size() && a[i + 1] == '%') {
        plain += '%';
        ++i;
      } else {
        return std::nullopt;  // a field code: not a plain command line
      }
    }
    a = std::move(plain);
  }
  // A blank or whitespace-only value names no program.
  if (argv.empty()) return std::nullopt;
  return argv;
}

}  // namespace tovik::platform
