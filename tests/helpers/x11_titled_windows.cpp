// A small X client that maps one top-level window per title given on its command line, with the
// properties that toolkits set (_NET_WM_NAME, WM_NAME, _NET_WM_PID, WM_CLIENT_MACHINE, WM_CLASS),
// prints each window's id on a line and then "ready", and stays until it is stopped. Tests and
// the window-scan benchmark copy it under players' and browsers' names to fill a desktop.
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& value) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(value.size()),
                      value.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x11_titled_windows TITLE...\n");
    return 2;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "x11_titled_windows: no X display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t net_wm_pid = intern(c, "_NET_WM_PID");
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  const std::string wm_class = name + '\0' + name + '\0';

  for (int i = 1; i < argc; ++i) {
    const xcb_window_t w = xcb_generate_id(c);
    const std::int16_t offset = static_cast<std::int16_t>(10 * i);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, offset, offset, 160, 90, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    set_text(c, w, net_wm_name, utf8, argv[i]);
    set_text(c, w, XCB_ATOM_WM_NAME, utf8, argv[i]);
    set_text(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, host.data());
    set_text(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    std::printf("%u\n", w);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("ready\n");
  std::fflush(stdout);
  // The windows live as long as the connection does.
  for (;;) ::pause();
}
