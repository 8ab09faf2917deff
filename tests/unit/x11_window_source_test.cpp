// The X11 window source against a real X server (Xvfb) with a real window manager (jwm), with
// windows that the test makes itself: the stacking order, the active window, titles in every
// encoding, the process of a window, minimised, withdrawn and closed windows, child windows, a
// desktop without a window manager, a window's place on the screen, and a display that is
// missing, goes away or stops answering.
#include "platform/linux/x11_window_source.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/linux/x11_connection.hpp"
#include "support/test_paths.hpp"
#include "support/x_display.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using testing::XClient;
using testing::XDisplay;

// The last byte of the zeroed buffer is never written, so the name stays terminated even when
// gethostname truncates it. The result is what a test window claims as its own machine.
std::string host_name() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

// Each test gets its own server, window manager, test client and source, all made in SetUp. The
// source is the code under test; the client makes and changes windows independently of it.
class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  // A missing program skips the test and any other start error fails it. GTEST_SKIP and FAIL only
  // return from this helper, and googletest then does not run the test body.
  void start(bool window_manager) {
    auto display = XDisplay::start(dir.path(), window_manager);
    if (!display) {
      if (display.error().ends_with(" is not installed")) GTEST_SKIP() << "no X server to test on: " << display.error();
      FAIL() << display.error();
    }
    this->display.emplace(std::move(*display));
    auto client = XClient::connect(this->display->name());
    ASSERT_TRUE(client) << client.error();
    this->client.emplace(std::move(*client));
    // The source gets the display by name, not from the environment, which is why its
    // listing_limit stays empty in the Wayland test.
    source = make_x11_window_source({.display = this->display->name()});
  }

  // A managed window with this title.
  std::uint32_t managed_window(const std::string& title) {
    const std::uint32_t w = client->create({.net_wm_name = title});
    // The check is non-fatal: the handle is returned even when the manager never takes the window,
    // so later checks show the difference.
    EXPECT_TRUE(client->wait_managed(w)) << title;
    return w;
  }

  void activate(std::uint32_t w) {
    auto done = testing::xdotool(*display, {"windowactivate", "--sync", testing::window_id_text(w)});
    // Without xdotool the test is skipped rather than failed.
    if (!done && done.error().ends_with(" is not installed")) GTEST_SKIP() << done.error();
    ASSERT_TRUE(done) << done.error();
  }

  // On an error the failure is recorded and an empty list is returned, so tests that call this
  // only to have the source list once keep going.
  std::vector<WindowHandle> listed() {
    auto handles = source->top_level_windows();
    EXPECT_TRUE(handles) << handles.error();
    return handles.value_or(std::vector<WindowHandle>{});
  }

  // Members are destroyed in reverse order: the source and the client go first, then the display,
  // and the directory last.
  testing::TempDir dir;
  // These are optional because they can only be made once start has a running server.
  std::optional<XDisplay> display;
  std::optional<XClient> client;
  std::unique_ptr<X11WindowSource> source;
};

// The same fixture on a server started without a window manager.
class X11DesktopWithoutManager : public X11Desktop {
 protected:
  void SetUp() override { start(false); }
};

TEST_F(X11Desktop, ListsManagedWindowsTopmostFirstByTheRealStacking) {
  const std::uint32_t a = managed_window("A");
  const std::uint32_t b = managed_window("B");
  const std::uint32_t c = managed_window("C");
  // Raised in this order, the last one ends on top; the manager's list stays in mapping order.
  for (std::uint32_t w : {a, b, c}) activate(w);
  // The manager's own list keeps mapping order a, b, c, while the source gives the stacking from
  // the top, c, b, a. Raising a again moves only a to the front.
  EXPECT_EQ(client->client_list(), (std::vector<std::uint32_t>{a, b, c}));
  EXPECT_EQ(listed(), (std::vector<WindowHandle>{c, b, a}));
  activate(a);
  EXPECT_EQ(listed(), (std::vector<WindowHandle>{a, c, b}));
}

TEST_F(X11Desktop, ForegroundIsTheActiveWindow) {
  const std::uint32_t a = managed_window("A");
  const std::uint32_t b = managed_window("B");
  activate(b);
  // Here the foreground is read after a listing; below it is read from a fresh source with no
  // listing at all.
  listed();
  EXPECT_EQ(source->foreground_window(), b);
  activate(a);
  listed();
  EXPECT_EQ(source->foreground_window(), a);
  // Also asked without a list first.
  auto fresh = make_x11_window_source({.display = display->name()});
  EXPECT_EQ(fresh->foreground_window(), a);
}

TEST_F(X11Desktop, ReadsTitlesInEveryEncoding) {
  // 8 KiB are read: "x" and 4095 two-byte characters fit, the half of the next one does not.
  std::string long_title = "x";
  // The title is 10001 bytes in all. The first 8192 bytes hold "x", 4095 whole characters in 8190
  // bytes and one lone first byte, which the decoder drops, leaving 8191.
  for (int i = 0; i < 5000; ++i) long_title += "\xC3\xA9";
  struct Row {
    const char* name;
    XClient::Window window;
    std::string title;
  } rows[] = {
      {"_NET_WM_NAME before WM_NAME",
       {.net_wm_name = "Show Name \xE2\x80\x94 Pilot", .wm_name = "Show Name - Pilot"},
       "Show Name \xE2\x80\x94 Pilot"},
      {"WM_NAME in Latin-1", {.wm_name = "Caf\xE9"}, "Caf\xC3\xA9"},
      {"WM_NAME in UTF-8", {.wm_name = "Caf\xC3\xA9", .wm_name_type = "UTF8_STRING"}, "Caf\xC3\xA9"},
      {"WM_NAME in COMPOUND_TEXT", {.wm_name = "A \x1B%G\xE2\x80\x94\x1B%@ B", .wm_name_type = "COMPOUND_TEXT"},
       "A \xE2\x80\x94 B"},
      {"an empty _NET_WM_NAME gives way", {.net_wm_name = "", .wm_name = "Fallback"}, "Fallback"},
      {"invalid UTF-8", {.net_wm_name = "Show \xFF"}, "Show \xEF\xBF\xBD"},
      {"untitled", {}, ""},
      {"a long title is cut at a whole character", {.net_wm_name = long_title}, long_title.substr(0, 1 + 2 * 4095)},
  };

  std::vector<std::uint32_t> windows;
  // All windows are made before any wait, and windows[i] belongs to rows[i] in the loop below.
  for (const Row& row : rows) windows.push_back(client->create(row.window));
  for (std::uint32_t w : windows) ASSERT_TRUE(client->wait_managed(w));
  listed();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(source->window_title(windows[i]), rows[i].title);
  }
}

TEST_F(X11Desktop, ProcessIdIsTheServersViewThenTheWindowsOwnWordForThisMachine) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Row {
    const char* name;
    bool use_x_resource;
    std::optional<std::string> machine;
    std::uint32_t expected;
  } rows[] = {
      // The window claims process 1; the server knows better.
      {"the server's view wins", true, std::nullopt, self},
      {"the window's word without a machine", false, std::nullopt, 1},
      {"the window's word for this machine", false, host_name(), 1},
      {"the window's word for another machine", false, "elsewhere.example", 0},
  };
  // Each row makes a fresh source, since use_x_resource is fixed at creation, and destroys its
  // window before the next row. The window always claims process 1. With the server's view, the
  // real process, this test's own, wins. Without it the claim holds unless the window names a
  // machine other than this host, which gives 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t w = client->create({.net_wm_name = "P", .net_wm_pid = 1u, .client_machine = row.machine});
    ASSERT_TRUE(client->wait_managed(w));
    auto s = make_x11_window_source({.display = display->name(), .use_x_resource = row.use_x_resource});
    ASSERT_TRUE(s->top_level_windows());
    EXPECT_EQ(s->process_id(w), row.expected);
    client->destroy(w);
  }
  // The image path of a process is the executable its /proc entry links to; the test's own process
  // is used here.
  EXPECT_EQ(source->process_image_path(self), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(X11Desktop, MinimisedWindowsCountAsVisibleWithdrawnOnesDoNot) {
  const std::uint32_t minimised = managed_window("Minimised");
  const std::uint32_t withdrawn = managed_window("Withdrawn");
  const std::uint32_t shown = managed_window("Shown");
  auto done = testing::xdotool(*display, {"windowminimize", "--sync", testing::window_id_text(minimised)});
  if (!done && done.error().ends_with(" is not installed")) GTEST_SKIP() << done.error();
  ASSERT_TRUE(done) << done.error();
  // The window is unmapped by its own client and then waited on until the manager no longer
  // manages it.
  client->unmap(withdrawn);
  ASSERT_TRUE(client->wait_managed(withdrawn, false));
  const std::uint32_t never_mapped = client->create({.net_wm_name = "Never mapped", .map = false});

  // Minimised windows count as visible and are listed; withdrawn and never-mapped ones are
  // neither. A withdrawn window's title can still be read.
  const auto handles = listed();
  EXPECT_NE(std::find(handles.begin(), handles.end(), minimised), handles.end());
  EXPECT_EQ(std::find(handles.begin(), handles.end(), withdrawn), handles.end());
  EXPECT_TRUE(source->is_visible(minimised));
  EXPECT_TRUE(source->is_visible(shown));
  EXPECT_FALSE(source->is_visible(withdrawn));
  EXPECT_FALSE(source->is_visible(never_mapped));
  EXPECT_EQ(source->window_title(withdrawn), "Withdrawn");
}

TEST_F(X11Desktop, AWindowClosedBetweenListAndReadIsGone) {
  const std::uint32_t closing = managed_window("Closing");
  const std::uint32_t staying = managed_window("Staying");
  const auto handles = listed();
  ASSERT_EQ(handles.size(), 2u);
  // The window is destroyed after the list was taken. Each query on it then reports it as gone,
  // with false, the error text or process 0, while the other window still answers.
  client->destroy(closing);
  EXPECT_FALSE(source->is_visible(closing));
  EXPECT_EQ(source->window_title(closing), std::unexpected(std::string("the window no longer exists")));
  EXPECT_EQ(source->process_id(closing), 0u);
  EXPECT_TRUE(source->is_visible(staying));
  EXPECT_EQ(source->window_title(staying), "Staying");
  EXPECT_EQ(source->process_id(staying), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(X11Desktop, ChildWindowsDepthFirstTopmostFirst) {
  const std::uint32_t parent = managed_window("Parent");
  const std::uint32_t first = client->create({.parent = parent});
  const std::uint32_t grandchild = client->create({.parent = first});
  const std::uint32_t second = client->create({.parent = parent});
  // Children come topmost first, and each child is followed by its own children. So second, made
  // last and stacked on top, leads, then first, then its grandchild. A window without children
  // gives an empty list, and a destroyed one gives an error.
  EXPECT_EQ(source->child_windows(parent), (std::vector<WindowHandle>{second, first, grandchild}));
  EXPECT_EQ(source->child_windows(second), std::vector<WindowHandle>{});
  client->destroy(parent);
  EXPECT_EQ(source->child_windows(parent), std::unexpected(std::string("the window no longer exists")));
}

// The place of what the program draws, inside the window manager's frame, on the screen.
TEST_F(X11Desktop, GeometryIsTheInsideOfTheWindowInRootCoordinates) {
  const std::uint32_t w = managed_window("Placed");
  auto moved = testing::xdotool(*display, {"windowmove", "--sync", testing::window_id_text(w), "300", "50"});
  if (!moved && moved.error().ends_with(" is not installed")) GTEST_SKIP() << moved.error();
  ASSERT_TRUE(moved) << moved.error();
  // The frame went to the place asked for; the window lies inside it.
  const auto frame = client->frame_extents(w);
  ASSERT_TRUE(frame);
  const auto [left, right, top, bottom] = *frame;
  // A visible frame is required, so that the inside of the window and the frame's corner give
  // different answers.
  ASSERT_GT(left + top, 0u);
  // The expected place is the frame's corner plus its left and top borders. With borders of 1 and
  // 20, say, that is (301, 70), at the 200 by 100 size the window was made with.
  const WindowRect placed{300 + static_cast<int>(left), 50 + static_cast<int>(top), 200, 100};
  Result<WindowRect> geometry;
  // The check polls, since the manager may settle the window after the move returns. On a timeout
  // the last position or error read is printed.
  EXPECT_TRUE(XClient::wait_until([&] { return (geometry = source->window_geometry(w)) == placed; }))
      << (geometry ? std::to_string(geometry->x) + "," + std::to_string(geometry->y) : geometry.error());
  client->destroy(w);
  EXPECT_EQ(source->window_geometry(w), std::unexpected(std::string("the window no longer exists")));
  // Handle 0, like any window that does not exist, gives the same error.
  EXPECT_EQ(source->window_geometry(0), std::unexpected(std::string("the window no longer exists")));
}

TEST_F(X11Desktop, KeepsOneConnectionBetweenLists) {
  managed_window("A");
  listed();
  // This is the server's count of clients after one listing. Five more listings must leave it
  // unchanged, so the source reuses one connection instead of opening one per list.
  const std::size_t clients = client->server_clients();
  for (int i = 0; i < 5; ++i) listed();
  EXPECT_EQ(client->server_clients(), clients);
}

TEST_F(X11Desktop, ListsOfAManagerThatHasGoneAreNotUsed) {
  const std::uint32_t managed = managed_window("Managed");
  display->stop_window_manager();
  // A window made now is in no list of the manager's.
  const std::uint32_t later = client->create({.net_wm_name = "Later"});
  // After the manager is stopped, a new window is in none of the manager's lists. Yet the source
  // lists it first, on top, together with the window the manager had managed.
  const auto handles = listed();
  EXPECT_NE(std::find(handles.begin(), handles.end(), managed), handles.end());
  ASSERT_FALSE(handles.empty());
  EXPECT_EQ(handles.front(), later);
}

// Without a manager, the top-level windows come from the server's stacking: b, made later, lies
// above a. At least two windows are expected, and only the first two are checked. There is no
// active window until the input focus is set, and the source then reports the focused window as
// the foreground.
TEST_F(X11DesktopWithoutManager, EveryTopLevelWindowTopmostFirstAndTheFocusInFront) {
  const std::uint32_t a = client->create({.net_wm_name = "A"});
  const std::uint32_t b = client->create({.net_wm_name = "B"});
  const auto handles = listed();
  ASSERT_GE(handles.size(), 2u);
  EXPECT_EQ(handles[0], b);
  EXPECT_EQ(handles[1], a);
  EXPECT_EQ(source->foreground_window(), std::nullopt);
  auto done = testing::xdotool(*display, {"windowfocus", "--sync", testing::window_id_text(a)});
  if (!done && done.error().ends_with(" is not installed")) GTEST_SKIP() << done.error();
  ASSERT_TRUE(done) << done.error();
  listed();
  EXPECT_EQ(source->foreground_window(), a);
  EXPECT_TRUE(source->is_visible(a));
  EXPECT_EQ(source->window_title(b), "B");
  // Without a frame around it, a window lies where it was made.
  EXPECT_EQ(source->window_geometry(a), (WindowRect{10, 10, 200, 100}));
}

TEST_F(X11Desktop, ReconnectsWhenTheDisplayComesBack) {
  managed_window("Before");
  listed();
  // Once the server is stopped, listing tries to connect again and fails with the connect error.
  display->stop_server();
  const auto gone = source->top_level_windows();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "cannot connect to the X11 display " + display->name());
  {
    // A server that another test starts meanwhile takes another number.
    testing::TempDir other_dir;
    // This server's different name leaves the old name free for the restart below.
    auto other = XDisplay::start(other_dir.path(), false);
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->name(), display->name());
  }
  auto restarted = display->restart_server();
  ASSERT_TRUE(restarted) << restarted.error();
  const auto again = source->top_level_windows();
  ASSERT_TRUE(again) << again.error();
  // The same source connects again on its own. The list is empty because the restarted server
  // holds none of the earlier windows.
  EXPECT_TRUE(again->empty());
}

// Lets a stopped process go on however the test ends.
struct Resume {
  // This is the process to resume. The destructor's SIGCONT runs even when an assertion leaves the
  // block early, so the server is not left frozen.
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST_F(X11Desktop, GivesUpOnADisplayThatStopsAnswering) {
  const std::uint32_t w = managed_window("Still there");
  listed();
  {
    // Declared before the stop, so its destructor resumes the server at the end of this block,
    // before the listing that follows it.
    Resume resume{display->server_pid()};
    ASSERT_EQ(::kill(display->server_pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    // The server is frozen with SIGSTOP, so the request stays unanswered and the source gives up
    // with the timeout text.
    const auto stalled = source->top_level_windows();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "the X11 display " + display->name() + " did not answer within 3 s");
    // A new connection cannot be made either while the server stands still.
    auto other = make_x11_window_source({.display = display->name()});
    EXPECT_EQ(other->top_level_windows().error(), "the X11 display " + display->name() + " did not answer within 3 s");
    // Both attempts together must take well under 30 s, so neither one waits without limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  // Once resumed, the same source answers again and lists only the one window.
  const auto handles = listed();
  EXPECT_EQ(handles, std::vector<WindowHandle>{w});
}

// Sets the desktop's variables for one test and puts the old values back afterwards.
class SessionVariables {
 public:
  // Saves each variable that is set, then unsets all three, so every test starts with neither a
  // display nor a session type.
  SessionVariables() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // All three are unset first, so a variable that a test set and that had no saved value is
  // removed. The saved ones are then restored.
  ~SessionVariables() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A null value unsets the variable, which lets rows tell an unset variable from an empty one.
  static void set(const char* name, const char* value) {
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// DISPLAY stays unset, so a source made from the environment has no display, and the session
// variables only choose the text. An empty type counts like an unknown one. A session type of x11
// wins over a set WAYLAND_DISPLAY.
TEST(X11DisplayErrors, WithoutADisplayTheTextSaysWhichSessionThisIs) {
  SessionVariables variables;
  struct Row {
    const char* name;
    const char* wayland_display;
    const char* session_type;
    std::string_view text;
  } rows[] = {
      {"a console, ssh or a service", nullptr, nullptr, "no X11 display: DISPLAY is not set, so no windows can be listed"},
      {"a session of another type", nullptr, "tty", x11::kNoDisplaySetText},
      {"an empty type", "", "", x11::kNoDisplaySetText},
      {"a Wayland session that names its type", nullptr, "wayland",
       "no X11 display: a Wayland session without XWayland, whose windows cannot be listed"},
      {"a Wayland display alone", "wayland-0", nullptr, x11::kNoXWaylandText},
      {"a nested compositor in an X11 session", "wayland-1", "x11", x11::kNoDisplaySetText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionVariables::set("WAYLAND_DISPLAY", row.wayland_display);
    SessionVariables::set("XDG_SESSION_TYPE", row.session_type);
    // A new source is made for each row. Every query on it then fails: lists and titles give the
    // error text, and there is no foreground, nothing visible, process 0 and no listing limit.
    auto from_environment = make_x11_window_source();
    EXPECT_EQ(from_environment->top_level_windows().error(), row.text);
    EXPECT_EQ(from_environment->window_title(1).error(), row.text);
    EXPECT_EQ(from_environment->foreground_window(), std::nullopt);
    EXPECT_FALSE(from_environment->is_visible(1));
    EXPECT_EQ(from_environment->process_id(1), 0u);
    EXPECT_EQ(from_environment->listing_limit(), std::nullopt);
  }
}

// An X display in a Wayland session is XWayland's: its windows are listed, and the source says
// that the native windows are not among them.
TEST_F(X11Desktop, TheDisplayOfAWaylandSessionListsOnlyXWaylandWindows) {
  SessionVariables variables;
  // Only the environment names the test server here, so the source below takes it as the session's
  // display.
  SessionVariables::set("DISPLAY", display->name().c_str());
  const std::uint32_t w = managed_window("An XWayland window");
  // The source is made once before the loop, yet its limit follows each row's variables, so the
  // session is judged after creation.
  auto from_environment = make_x11_window_source();
  struct Row {
    const char* name;
    const char* wayland_display;
    const char* session_type;
    std::optional<std::string> limit;
  } rows[] = {
      {"an X11 session", nullptr, "x11", std::nullopt},
      {"no session type", nullptr, nullptr, std::nullopt},
      {"a Wayland session", "wayland-0", "wayland",
       "a Wayland session: only XWayland windows are listed (windows of native Wayland programs are not seen)"},
      {"a Wayland display alone", "wayland-0", nullptr, std::string(x11::kXWaylandOnlyText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionVariables::set("WAYLAND_DISPLAY", row.wayland_display);
    SessionVariables::set("XDG_SESSION_TYPE", row.session_type);
    auto handles = from_environment->top_level_windows();
    ASSERT_TRUE(handles) << handles.error();
    EXPECT_EQ(*handles, std::vector<WindowHandle>{w});
    // An x11 type or no type gives no limit. A Wayland type, or a Wayland display alone, gives a
    // note that native Wayland windows are missing. The list itself stays the same in every row.
    EXPECT_EQ(from_environment->listing_limit(), row.limit);
    // A display named by the caller is not the session's.
    EXPECT_EQ(source->listing_limit(), std::nullopt);
  }
}

// A display number with no server gives the connect error, and a name that cannot be parsed gives
// the read error.
TEST(X11DisplayErrors, TellWhatIsWrong) {
  // A display number that no server of this machine uses.
  EXPECT_EQ(make_x11_window_source({.display = ":4093"})->top_level_windows().error(),
            "cannot connect to the X11 display :4093");
  EXPECT_EQ(make_x11_window_source({.display = "no display"})->top_level_windows().error(),
            "the X11 display name \"no display\" cannot be read");
}

}  // namespace
}  // namespace tovik::platform
