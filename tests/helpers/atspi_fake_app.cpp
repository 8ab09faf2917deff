// A small application on the accessibility bus for the backend's tests: one frame titled by
// argv[2] holding a Netflix watch page with an episode label, which answers searches as argv[3]
// says: "answer" (with Collection), "walk" (no Collection: only GetChildren), "hang" (never
// answers a search), "garbage" (answers searches in the wrong form), "quit" (leaves the bus
// when asked to search) or "twins" (answers, and has a second frame of the same title over
// another watch page) or "proxied" (answers, but from a process of its own: the windows belong
// to the first process, the accessibility connection to a second one, as when a sandbox's
// proxy carries it). Every search asked of it is appended to the file argv[4].
// With a DISPLAY it also maps one X window per frame, titled like the frame, and gives each
// frame's screen extents as its window's place, the way toolkits do.
// Usage: atspi_fake_app A11Y_BUS_ADDRESS TITLE MODE LOG
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Node {
  const char* path;
  std::uint32_t role;
  const char* name;  // none: the title
  std::array<const char*, 3> children;
  const char* uri;  // documents only
  int frame;        // the frame's number (from 1); 0 for other nodes
  bool twin;        // only in "twins" mode
};

std::string g_title;
std::string g_mode;
std::string g_log;
const char* g_me = nullptr;
xcb_connection_t* g_x = nullptr;
xcb_window_t g_root = 0;
std::vector<xcb_window_t> g_windows;

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
const Node kNodes[] = {
    {kRoot, 75, "Fake", {"/frame", "/frame2", nullptr}, nullptr, 0, false},
    {"/frame", 23, nullptr, {"/doc", nullptr, nullptr}, nullptr, 1, false},
    {"/doc", 95, "Netflix", {"/label", "/slider", nullptr}, "https://www.netflix.com/watch/81234567?trackId=1", 0, false},
    {"/label", 116, "S2:E5", {nullptr, nullptr, nullptr}, nullptr, 0, false},
    {"/slider", 51, "Timeline", {nullptr, nullptr, nullptr}, nullptr, 0, false},
    {"/frame2", 23, nullptr, {"/doc2", nullptr, nullptr}, nullptr, 2, true},
    {"/doc2", 95, "Netflix", {"/label2", nullptr, nullptr}, "https://www.netflix.com/watch/81234568?trackId=2", 0, true},
    {"/label2", 116, "S3:E1", {nullptr, nullptr, nullptr}, nullptr, 0, true},
};

bool twins() { return g_mode == "twins"; }

const Node* node_at(std::string_view path) {
  for (const Node& n : kNodes) {
    if (path == n.path && (!n.twin || twins())) return &n;
  }
  return nullptr;
}

std::vector<const char*> children_of(const Node& node) {
  std::vector<const char*> kids;
  for (const char* c : node.children) {
    if (c != nullptr && node_at(c) != nullptr) kids.push_back(c);
  }
  return kids;
}

// Every descendant of `node`, depth first.
void descendants(const Node& node, std::vector<const Node*>& out) {
  for (const char* c : children_of(node)) {
    const Node* child = node_at(c);
    out.push_back(child);
    descendants(*child, out);
  }
}

int reply_refs(sd_bus_message* m, const std::vector<const char*>& paths) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_open_container(reply, 'a', "(so)");
  for (const char* p : paths) sd_bus_message_append(reply, "(so)", g_me, p);
  sd_bus_message_close_container(reply);
  const int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Where the frame's window lies on the screen, as its toolkit would say.
int reply_extents(sd_bus_message* m, const Node& node) {
  const std::size_t index = static_cast<std::size_t>(node.frame) - 1;
  if (node.frame == 0 || index >= g_windows.size()) return sd_bus_reply_method_return(m, "(iiii)", 0, 0, 100, 100);
  const xcb_window_t w = g_windows[index];
  xcb_get_geometry_reply_t* size = xcb_get_geometry_reply(g_x, xcb_get_geometry(g_x, w), nullptr);
  xcb_translate_coordinates_reply_t* place =
      xcb_translate_coordinates_reply(g_x, xcb_translate_coordinates(g_x, w, g_root, 0, 0), nullptr);
  int r = 0;
  if (size != nullptr && place != nullptr) {
    r = sd_bus_reply_method_return(m, "(iiii)", static_cast<int>(place->dst_x), static_cast<int>(place->dst_y),
                                   static_cast<int>(size->width), static_cast<int>(size->height));
  } else {
    r = sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "no window");
  }
  std::free(size);
  std::free(place);
  return r;
}

int on_message(sd_bus_message* m, void*, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const char* path_c = sd_bus_message_get_path(m);
  const char* member_c = sd_bus_message_get_member(m);
  const char* iface_c = sd_bus_message_get_interface(m);
  if (path_c == nullptr || member_c == nullptr) return 0;
  const Node* node = node_at(path_c);
  if (node == nullptr) return 0;
  const std::string_view member(member_c);
  const std::string_view iface(iface_c != nullptr ? iface_c : "");

  if (member == "GetMatches") {
    std::ofstream(g_log, std::ios::app) << "GetMatches " << path_c << "\n";
    if (g_mode == "hang") return 1;
    if (g_mode == "quit") std::_Exit(0);
    if (g_mode == "garbage") return sd_bus_reply_method_return(m, "s", "not a list of objects");
    if (g_mode == "walk") {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "no Collection here");
    }
    // Roles asked for: the role bit set is the third part of the rule.
    sd_bus_message_enter_container(m, 'r', "aiia{ss}iaiiasib");
    sd_bus_message_skip(m, "aiia{ss}i");
    const void* bits = nullptr;
    size_t size = 0;
    sd_bus_message_read_array(m, 'i', &bits, &size);
    std::int32_t match = 0;
    sd_bus_message_read(m, "i", &match);
    auto asked = [&](std::uint32_t role) {
      if (size == 0 || match == 1) return true;
      const auto* words = static_cast<const std::uint32_t*>(bits);
      const bool set = role / 32 < size / 4 && (words[role / 32] >> (role % 32)) & 1u;
      return match == 3 ? !set : set;
    };
    std::vector<const Node*> below;
    descendants(*node, below);
    std::vector<const char*> found;
    for (const Node* n : below) {
      if (asked(n->role)) found.push_back(n->path);
    }
    return reply_refs(m, found);
  }
  if (member == "GetChildren") return reply_refs(m, children_of(*node));
  if (member == "GetRole") return sd_bus_reply_method_return(m, "u", node->role);
  if (member == "GetAttributes" && iface == "org.a11y.atspi.Document") {
    return sd_bus_reply_method_return(m, "a{ss}", 1, "URI", node->uri != nullptr ? node->uri : "");
  }
  if (member == "GetAttributes") return sd_bus_reply_method_return(m, "a{ss}", 1, "class", "fake");
  if (member == "GetText") return sd_bus_reply_method_return(m, "s", node->name != nullptr ? node->name : "");
  if (member == "GetExtents") return reply_extents(m, *node);
  if (member == "Get" && iface == "org.freedesktop.DBus.Properties") {
    const char* interface = nullptr;
    const char* property = nullptr;
    sd_bus_message_read(m, "ss", &interface, &property);
    const std::string_view p(property != nullptr ? property : "");
    if (p == "Name") {
      const char* name = node->name != nullptr ? node->name : g_title.c_str();
      return sd_bus_reply_method_return(m, "v", "s", name);
    }
    if (std::string_view(path_c) == "/slider" && (p == "CurrentValue" || p == "MaximumValue")) {
      return sd_bus_reply_method_return(m, "v", "d", p == "CurrentValue" ? 754.0 : 2640.0);
    }
    if (p == "ChildCount") return sd_bus_reply_method_return(m, "v", "i", static_cast<int>(children_of(*node).size()));
  }
  // A slider asked for all its values at once ends the program, as it can end Firefox.
  if (member == "GetAll") std::abort();
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
}

xcb_atom_t intern(const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      g_x, xcb_intern_atom(g_x, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

// One window per frame, all of one size at places of their own (asked for as the user's, so
// that the window manager keeps them).
bool map_windows(int count) {
  int screen_number = 0;
  g_x = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(g_x) != 0) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(g_x));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  g_root = screens.data->root;
  const xcb_atom_t net_wm_name = intern("_NET_WM_NAME");
  const xcb_atom_t utf8 = intern("UTF8_STRING");
  constexpr std::uint32_t kUserPosition = 1, kUserSize = 2;
  for (int i = 0; i < count; ++i) {
    const std::int16_t x = static_cast<std::int16_t>(60 + 420 * i), y = static_cast<std::int16_t>(80 + 200 * i);
    const std::uint16_t width = 320, height = 240;
    const xcb_window_t w = xcb_generate_id(g_x);
    xcb_create_window(g_x, XCB_COPY_FROM_PARENT, w, g_root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(g_x, XCB_PROP_MODE_REPLACE, w, net_wm_name, utf8, 8,
                        static_cast<std::uint32_t>(g_title.size()), g_title.data());
    xcb_change_property(g_x, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(g_title.size()), g_title.data());
    std::array<std::uint32_t, 18> hints{};
    hints[0] = kUserPosition | kUserSize;
    hints[1] = static_cast<std::uint32_t>(x);
    hints[2] = static_cast<std::uint32_t>(y);
    hints[3] = width;
    hints[4] = height;
    xcb_change_property(g_x, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                        hints.size(), hints.data());
    xcb_map_window(g_x, w);
    g_windows.push_back(w);
  }
  std::free(xcb_get_input_focus_reply(g_x, xcb_get_input_focus(g_x), nullptr));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: atspi_fake_app A11Y_BUS_ADDRESS TITLE MODE LOG\n");
    return 2;
  }
  g_title = argv[2];
  g_mode = argv[3];
  g_log = argv[4];
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0' && !map_windows(twins() ? 2 : 1)) {
    std::fprintf(stderr, "cannot connect to the X display %s\n", display);
    return 1;
  }
  if (g_mode == "proxied") {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      // The windows' process stays as long as the one on the bus.
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
    // The bus's side reads the windows' places over a display connection of its own.
    if (g_x != nullptr) {
      g_x = xcb_connect(nullptr, nullptr);
      if (xcb_connection_has_error(g_x) != 0) return 1;
    }
  }
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  sd_bus_get_unique_name(bus, &g_me);
  sd_bus_add_filter(bus, nullptr, on_message, nullptr);
  // Register with the registry, as toolkits do.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, "org.a11y.atspi.Registry", kRoot, "org.a11y.atspi.Socket", "Embed", &error, &reply,
                         "(so)", g_me, kRoot) < 0) {
    std::fprintf(stderr, "embed failed: %s\n", error.message != nullptr ? error.message : "?");
    return 1;
  }
  sd_bus_message_unref(reply);
  std::ofstream(g_log, std::ios::app) << "ready\n";
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
