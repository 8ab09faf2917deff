// Start at login on Linux: the XDG autostart entry, its Exec quoting, and reading it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux/xdg_autostart.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using testing::read_file;
using testing::TempDir;

// Tests for the Linux start-at-login support: quoting a command line into a desktop entry's Exec
// value, reading one back, and an autostart object that writes, recognises and removes its entry
// in a given folder. app_at builds the application description shared by the cases, and write_text
// seeds hand-made entries so that is_enabled can be checked against them. Every file case works in
// its own TempDir. The last test changes the process environment and puts the old values back at
// its end.
AutostartApp app_at(std::filesystem::path program) {
  return AutostartApp{
      .id = "example.tovik.desktop", .name = "Tovik", .program = std::move(program), .icon = "example.tovik.desktop"};
}

// Parent folders are created first so a row can drop an entry into a fresh TempDir; binary mode
// keeps CRLF rows byte for byte.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DesktopExecValue, QuotesByTheDesktopEntryRules) {
  struct Row {
    std::string name, program, exec;
  };
  const std::vector<Row> rows = {
      {"plain path", "/opt/tovik/tovik", "/opt/tovik/tovik --hidden"},
      {"blank", "/opt/My Apps/tovik", "\"/opt/My Apps/tovik\" --hidden"},
      {"escaped characters", "/opt/a\"b$c`d\\e/tovik", "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/tovik\" --hidden"},
      {"percent sign", "/opt/100%/tovik", "/opt/100%%/tovik --hidden"},
      {"percent sign in quotes", "/opt/100 %/tovik", "\"/opt/100 %%/tovik\" --hidden"},
      {"new line", "/opt/a\nb/tovik", "\"/opt/a\\nb/tovik\" --hidden"},
      {"tilde and semicolon", "/opt/~x;y/tovik", "\"/opt/~x;y/tovik\" --hidden"},
      {"equals sign", "/opt/a=b/tovik", "\"/opt/a=b/tovik\" --hidden"},
      {"non-ASCII", "/opt/Über/tovik", "/opt/Über/tovik --hidden"},
  };
  // Each row is checked both ways, so writing and parsing must stay inverse for every accepted
  // argv.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> argv = {row.program, "--hidden"};
    auto exec = desktop_exec_value(argv);
    // ASSERT ends the test on a refused row, because *exec below would then hold no value.
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_EQ(*exec, row.exec);
    EXPECT_EQ(parse_desktop_exec_value(*exec), argv);
  }
}

// Control bytes and bytes that are not UTF-8 are refused with a message instead of being escaped.
TEST(DesktopExecValue, RefusesTextsTheFileCannotCarry) {
  EXPECT_EQ(desktop_exec_value({"/opt/a\x01/tovik"}),
            std::unexpected(std::string("an autostart entry cannot name a path with control characters")));
  EXPECT_EQ(desktop_exec_value({"/opt/\xff/tovik"}),
            std::unexpected(std::string("an autostart entry cannot name a path that is not UTF-8: /opt/\xEF\xBF\xBD/tovik")));
}

TEST(DesktopExecValue, ReadsOnlyPlainCommandLines) {
  struct Row {
    std::string name, exec;
    std::optional<std::vector<std::string>> argv;
  };
  // The escape \s is undone before the Exec quoting is read, so an unquoted \s yields a blank that
  // splits arguments; a field code such as %U, a reserved character outside quotes or an unknown
  // escape makes the value unreadable, and the parser returns nullopt.
  const std::vector<Row> rows = {
      {"string escape for a blank, quoted", "\"/opt/a\\sb\" --hidden", std::vector<std::string>{"/opt/a b", "--hidden"}},
      {"string escape for a blank, unquoted: two arguments", "/opt/a\\sb", std::vector<std::string>{"/opt/a", "b"}},
      {"several blanks", "  /opt/x   --hidden ", std::vector<std::string>{"/opt/x", "--hidden"}},
      {"empty quoted argument", "/opt/x \"\"", std::vector<std::string>{"/opt/x", ""}},
      {"field code", "/opt/x %U", std::nullopt},
      {"unterminated quote", "\"/opt/x --hidden", std::nullopt},
      {"unquoted reserved character", "/opt/x;y --hidden", std::nullopt},
      {"unknown escape in quotes", "\"/opt/\\\\q\"", std::nullopt},
      {"nothing", "   ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_desktop_exec_value(row.exec), row.argv);
  }
}

TEST(XdgAutostart, WritesAnEntryThatStartsTheProgramHidden) {
  TempDir dir;
  const auto folder = dir.path() / "config" / "autostart";
  // No entry file yet, so the state reads as off.
  auto autostart = make_xdg_autostart(app_at("/opt/My Apps/tovik"), folder);
  EXPECT_EQ(autostart->is_enabled(), false);

  ASSERT_TRUE(autostart->set_enabled(true));
  // The file name is the id with .desktop appended, even though this id already ends in .desktop.
  const auto entry = folder / "example.tovik.desktop.desktop";
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Tovik\nIcon=example.tovik.desktop\n"
            "Exec=\"/opt/My Apps/tovik\" --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart->is_enabled(), true);
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, read for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Written under a temporary name and renamed: nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  // Enabling again rewrites the same entry.
  ASSERT_TRUE(autostart->set_enabled(true));
  EXPECT_EQ(autostart->is_enabled(), true);

  ASSERT_TRUE(autostart->set_enabled(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(autostart->is_enabled(), false);
  // Switching off with no entry present still succeeds.
  EXPECT_TRUE(autostart->set_enabled(false));  // already off
}

TEST(XdgAutostart, CountsOnlyAnEntryThatStartsThisProgramHidden) {
  struct Row {
    std::string name, content;
    bool enabled;
  };
  // Only the Exec key of the [Desktop Entry] group counts, and it must parse to exactly the
  // program and --hidden; Hidden=true or X-GNOME-Autostart-enabled=false turn it off, while blanks
  // around '=' and CRLF line ends are accepted.
  const std::vector<Row> rows = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=/opt/tovik/tovik --hidden\n", true},
      {"ours, written by hand with blanks and CRLF", "# note\r\n[Desktop Entry]\r\nExec = /opt/tovik/tovik  --hidden\r\n",
       true},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/tovik --hidden\n", false},
      {"without the flag", "[Desktop Entry]\nExec=/opt/tovik/tovik\n", false},
      {"with another argument", "[Desktop Entry]\nExec=/opt/tovik/tovik --hidden --debug\n", false},
      {"hidden", "[Desktop Entry]\nExec=/opt/tovik/tovik --hidden\nHidden=true\n", false},
      {"switched off in the session settings",
       "[Desktop Entry]\nExec=/opt/tovik/tovik --hidden\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec in another group", "[Desktop Entry]\nName=x\n[Desktop Action y]\nExec=/opt/tovik/tovik --hidden\n", false},
      {"no Exec", "[Desktop Entry]\nName=x\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_text(dir.path() / "example.tovik.desktop.desktop", row.content);
    EXPECT_EQ(make_xdg_autostart(app_at("/opt/tovik/tovik"), dir.path())->is_enabled(), row.enabled);
  }
}

TEST(XdgAutostart, ReportsWhatItCannotDo) {
  TempDir dir;
  // A relative program path is refused before anything is written.
  EXPECT_EQ(make_xdg_autostart(app_at("tovik"), dir.path())->set_enabled(true),
            std::unexpected(std::string("the program path is not absolute: tovik")));

  write_text(dir.path() / "file", "");
  // A plain file stands where a folder is needed, so creating and reading both fail with the
  // system's error text.
  auto blocked = make_xdg_autostart(app_at("/opt/tovik/tovik"), dir.path() / "file" / "autostart");
  auto r = blocked->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create the autostart folder: Not a directory");
  EXPECT_EQ(blocked->is_enabled(),
            std::unexpected(std::string("cannot read the autostart entry: Not a directory")));
}

// The variables are saved first because setenv changes them for the whole process; only EXPECT is
// used, so the restore at the end is reached.
TEST(UserAutostartFolder, FollowsXdgConfigHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;

  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(user_autostart_folder(), std::filesystem::path("/xdg/config/autostart"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_CONFIG_HOME is passed over and HOME/.config is used, just as when the variable
  // is unset.
  EXPECT_EQ(user_autostart_folder(), std::filesystem::path("/home/someone/.config/autostart"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_autostart_folder(), std::filesystem::path("/home/someone/.config/autostart"));

  if (saved_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tovik::platform
