#include "support/x_display.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_paths.hpp"

namespace tovik::testing {
namespace {

using namespace std::chrono_literals;

// Click to focus, one desktop, no tray: the active window changes only when a test says so.
constexpr const char* kJwmConfig = R"(<?xml version="1.0"?>
<JWM>
  <FocusModel>click</FocusModel>
  <Desktops width="1" height="1"/>
</JWM>
)";

std::vector<std::string> server_args(const std::filesystem::path& xvfb, const std::string& display) {
  // -noreset: the server keeps its state when its last client goes, as a desktop's does.
  return {xvfb.string(), display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
}

// The display number that -displayfd wrote: a line of digits only among the server's messages.
std::optional<std::string> display_number(const std::filesystem::path& log) {
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return line;
    }
  }
  return std::nullopt;
}

template <class Reply>
struct Freed {
  Reply* reply;
  ~Freed() { std::free(reply); }
};

}  // namespace

std::expected<XDisplay, std::string> XDisplay::start(const std::filesystem::path& folder, bool window_manager) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) return std::unexpected(std::string("Xvfb is not installed"));
  const auto jwm = find_program("jwm");
  if (window_manager && !jwm) return std::unexpected(std::string("jwm is not installed"));

  const auto log = folder / "xvfb.log";
  std::vector<std::string> args = server_args(*xvfb, "-displayfd");
  args.insert(args.begin() + 2, "1");
  auto server = ChildProcess::start(args, {}, log);
  if (!server) return std::unexpected(server.error());
  std::optional<std::string> number;
  if (!XClient::wait_until([&] { return (number = display_number(log)).has_value() || !server->running(); }) ||
      !number) {
    return std::unexpected("Xvfb did not start: " + read_file(log));
  }
  const std::string name = ":" + *number;

  std::optional<ChildProcess> wm;
  if (window_manager) {
    const auto config = folder / "jwmrc";
    std::ofstream(config) << kJwmConfig;
    auto started = ChildProcess::start({jwm->string(), "-f", config.string()},
                                       {{"DISPLAY", name}, {"HOME", folder.string()}}, folder / "jwm.log");
    if (!started) return std::unexpected(started.error());
    wm.emplace(std::move(*started));
    auto client = XClient::connect(name);
    if (!client) return std::unexpected(client.error());
    if (!XClient::wait_until([&] { return client->window_manager_ready(); })) {
      return std::unexpected("jwm did not take the display: " + read_file(folder / "jwm.log"));
    }
  }
  return XDisplay(folder, name, std::move(*server), std::move(wm));
}

std::map<std::string, std::string> XDisplay::environment() const {
  // A session bus address that leads nowhere, so that no program starts a bus of its own for
  // the display (such a daemon would outlive the test).
  return {{"DISPLAY", name_},
          {"WAYLAND_DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "no-session-bus").string()},
          {"NO_AT_BRIDGE", "1"}};
}

// An X server started with -displayfd takes the first number whose socket it can bind, and
// ignores lock files. While ours is stopped, the test binds that socket's address (without
// listening, so that a client is refused at once) to keep the number from a server that another
// test starts.
void XDisplay::stop_server() {
  server_.reset();
  const std::string address = "/tmp/.X11-unix/X" + name_.substr(1);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path + 1, address.data(), address.size());  // the abstract name
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size())) < 0) {
    ::close(fd);
    return;
  }
  held_number_.reset(new const int(fd));
}

void XDisplay::Closer::operator()(const int* fd) const {
  ::close(*fd);
  delete fd;
}

std::expected<void, std::string> XDisplay::restart_server() {
  server_.reset();
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) return std::unexpected(std::string("Xvfb is not installed"));
  held_number_.reset();
  auto server = ChildProcess::start(server_args(*xvfb, name_), {}, folder_ / "xvfb-again.log");
  if (!server) return std::unexpected(server.error());
  if (!XClient::wait_until([&] { return XClient::connect(name_).has_value() || !server->running(); }) ||
      !server->running()) {
    return std::unexpected("Xvfb did not start again: " + read_file(folder_ / "xvfb-again.log"));
  }
  server_.emplace(std::move(*server));
  return {};
}

std::expected<XClient, std::string> XClient::connect(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return std::unexpected("cannot connect to " + display);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  return XClient(c, it.data->root);
}

XClient::XClient(XClient&& other) noexcept : c_(std::exchange(other.c_, nullptr)), root_(other.root_) {}

XClient::~XClient() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

std::uint32_t XClient::atom(const std::string& name) {
  Freed<xcb_intern_atom_reply_t> r{
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr)};
  return r.reply != nullptr ? r.reply->atom : 0;
}

std::uint32_t XClient::create(const Window& window) {
  const xcb_window_t w = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, window.parent != 0 ? window.parent : root_, 10, 10, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto set_text = [&](xcb_atom_t property, xcb_atom_t type, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
  };
  if (window.net_wm_name) set_text(atom("_NET_WM_NAME"), atom("UTF8_STRING"), *window.net_wm_name);
  if (window.wm_name) set_text(XCB_ATOM_WM_NAME, atom(window.wm_name_type), *window.wm_name);
  if (window.client_machine) set_text(XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, *window.client_machine);
  if (window.net_wm_pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &*window.net_wm_pid);
  }
  if (window.map) xcb_map_window(c_, w);
  sync();
  return w;
}

void XClient::destroy(std::uint32_t window) {
  xcb_destroy_window(c_, window);
  sync();
}

void XClient::unmap(std::uint32_t window) {
  xcb_unmap_window(c_, window);
  sync();
}

void XClient::sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::vector<std::uint32_t> XClient::client_list() {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr)};
  if (r.reply == nullptr || r.reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.reply));
  return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(r.reply) / 4);
}

std::optional<std::array<std::uint32_t, 4>> XClient::frame_extents(std::uint32_t window) {
  Freed<xcb_get_property_reply_t> r{xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr)};
  if (r.reply == nullptr || r.reply->format != 32 || xcb_get_property_value_length(r.reply) != 16) return std::nullopt;
  std::array<std::uint32_t, 4> extents{};
  std::memcpy(extents.data(), xcb_get_property_value(r.reply), sizeof extents);
  return extents;
}

std::size_t XClient::server_clients() {
  Freed<xcb_res_query_clients_reply_t> r{xcb_res_query_clients_reply(c_, xcb_res_query_clients(c_), nullptr)};
  return r.reply != nullptr ? r.reply->num_clients : 0;
}

bool XClient::window_manager_ready() {
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  const auto window_property = [&](xcb_window_t w) -> std::uint32_t {
    Freed<xcb_get_property_reply_t> r{
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, check, XCB_ATOM_WINDOW, 0, 1), nullptr)};
    if (r.reply == nullptr || xcb_get_property_value_length(r.reply) != 4) return 0;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r.reply));
  };
  const std::uint32_t w = window_property(root_);
  return w != 0 && window_property(w) == w;
}

bool XClient::wait_managed(std::uint32_t window, bool managed) {
  return wait_until([&] {
    const auto list = client_list();
    return (std::find(list.begin(), list.end(), window) != list.end()) == managed;
  });
}

bool XClient::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::expected<void, std::string> xdotool(const XDisplay& display, const std::vector<std::string>& args) {
  const auto program = find_program("xdotool");
  if (!program) return std::unexpected(std::string("xdotool is not installed"));
  std::vector<std::string> argv{program->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto status = run_program(argv, display.environment());
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return std::unexpected("xdotool " + args.front() + " failed with status " + std::to_string(*status));
  return {};
}

std::string window_id_text(std::uint64_t window) { return std::to_string(window); }

}  // namespace tovik::testing
