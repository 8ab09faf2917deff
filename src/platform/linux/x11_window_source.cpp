#include "platform/linux/x11_window_source.hpp"

#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/linux/proc_image.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_text.hpp"
#include "support/text.hpp"

namespace tovik::platform {
namespace {

using x11::Connection;
using x11::Deadline;
using PropertyReply = xcb_get_property_reply_t;

constexpr std::uint32_t kMaxListedWindows = 8192;  // entries read from the window manager's list
constexpr std::uint32_t kTitleWords = 2048;        // titles are read up to 8 KiB
constexpr std::uint32_t kMachineWords = 64;
constexpr int kMaxFrameDepth = 8;  // frames within frames that a window manager may nest
constexpr std::size_t kMaxDescendants = 10'000;
constexpr std::uint32_t kWmStateNormal = 1;
constexpr std::uint32_t kWmStateIconic = 3;
const std::string kGoneText = "the window no longer exists";

// What a scan asks about one window, read in one exchange with the other windows of its list.
struct WindowFacts {
  std::optional<std::string> failure{};  // the window is gone, or the display failed
  bool visible = false;
  std::string title{};
  std::uint32_t pid = 0;
};

struct Listing {
  std::vector<xcb_window_t> windows;  // topmost first
  std::optional<xcb_window_t> active;
};

bool is_window_id(WindowHandle h) { return h != 0 && h <= 0xFFFF'FFFFu; }

xcb_get_property_cookie_t ask(const Connection& c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                              std::uint32_t words) {
  return xcb_get_property(c.get(), 0, w, property, type, 0, words);
}

std::vector<xcb_window_t> windows_of(const PropertyReply* r) {
  if (r == nullptr || r->format != 32 || r->type != XCB_ATOM_WINDOW) return {};
  const auto* values = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
  const int n = xcb_get_property_value_length(r) / 4;
  return n > 0 ? std::vector<xcb_window_t>(values, values + n) : std::vector<xcb_window_t>{};
}

std::optional<xcb_window_t> window_of(PropertyReply* r) {
  xcb_window_t w = XCB_WINDOW_NONE;
  if (r == nullptr || xcb_ewmh_get_window_from_reply(&w, r) == 0 || w == XCB_WINDOW_NONE) return std::nullopt;
  return w;
}

std::string_view bytes_of(const PropertyReply* r) {
  if (r == nullptr || r->format != 8) return {};
  const int n = xcb_get_property_value_length(r);
  return n > 0 ? std::string_view(static_cast<const char*>(xcb_get_property_value(r)), static_cast<std::size_t>(n))
               : std::string_view();
}

std::vector<xcb_window_t> tree_children(const xcb_query_tree_reply_t* r) {
  if (r == nullptr) return {};
  const xcb_window_t* kids = xcb_query_tree_children(r);
  return std::vector<xcb_window_t>(kids, kids + std::max(0, xcb_query_tree_children_length(r)));
}

// The client windows in the real stacking order: each client's frame is the ancestor that is a
// child of the root, whose place in the root's children (bottom first) orders the clients.
// Clients whose frame cannot be found go last, in the manager's order; clients that went
// meanwhile are left out.
Result<std::vector<xcb_window_t>> stack_clients(Connection& c, Deadline d, const std::vector<xcb_window_t>& clients,
                                                const std::vector<xcb_window_t>& root_children) {
  const xcb_window_t root = c.root();
  // window -> parent; none: the window is gone
  std::unordered_map<xcb_window_t, std::optional<xcb_window_t>> parent_of;
  enum class Climb { Top, Gone, Open };
  const auto climb = [&](xcb_window_t w) -> std::pair<Climb, xcb_window_t> {
    for (int step = 0; step <= kMaxFrameDepth; ++step) {
      const auto it = parent_of.find(w);
      if (it == parent_of.end()) return {Climb::Open, w};
      if (!it->second || *it->second == XCB_WINDOW_NONE) return {Climb::Gone, w};
      if (*it->second == root) return {Climb::Top, w};
      w = *it->second;
    }
    return {Climb::Open, XCB_WINDOW_NONE};  // deeper than any window manager nests
  };
  for (int depth = 0; depth <= kMaxFrameDepth; ++depth) {
    std::vector<xcb_window_t> open;
    std::unordered_set<xcb_window_t> seen;
    for (xcb_window_t client : clients) {
      const auto [state, w] = climb(client);
      if (state == Climb::Open && w != XCB_WINDOW_NONE && seen.insert(w).second) open.push_back(w);
    }
    if (open.empty()) break;
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(open.size());
    for (xcb_window_t w : open) cookies.push_back(xcb_query_tree(c.get(), w));
    if (auto f = c.flush(); !f) return std::unexpected(f.error());
    for (std::size_t i = 0; i < open.size(); ++i) {
      auto tree = c.wait<xcb_query_tree_reply_t>(cookies[i], d);
      if (!tree) return std::unexpected(tree.error());
      parent_of[open[i]] = tree->reply ? std::optional(tree->reply->parent) : std::nullopt;
    }
  }
  std::unordered_map<xcb_window_t, std::size_t> position;
  for (std::size_t i = 0; i < root_children.size(); ++i) position[root_children[i]] = i;
  struct Placed {
    xcb_window_t client;
    std::optional<std::size_t> position;
  };
  std::vector<Placed> placed;
  for (xcb_window_t client : clients) {
    const auto [state, top] = climb(client);
    if (state == Climb::Gone) continue;
    const auto it = state == Climb::Top ? position.find(top) : position.end();
    placed.push_back({client, it != position.end() ? std::optional(it->second) : std::nullopt});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.position && b.position) return *a.position > *b.position;
    return a.position.has_value() && !b.position.has_value();
  });
  std::vector<xcb_window_t> out;
  out.reserve(placed.size());
  for (const Placed& p : placed) out.push_back(p.client);
  return out;
}

Result<Listing> list_windows(Connection& c, Deadline d) {
  const xcb_ewmh_connection_t& e = c.ewmh();
  const xcb_window_t root = c.root();
  const auto ck_check = ask(c, root, e._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 1);
  const auto ck_clients = ask(c, root, e._NET_CLIENT_LIST, XCB_ATOM_WINDOW, kMaxListedWindows);
  const auto ck_active = ask(c, root, e._NET_ACTIVE_WINDOW, XCB_ATOM_WINDOW, 1);
  const auto ck_tree = xcb_query_tree(c.get(), root);
  const auto ck_focus = xcb_get_input_focus(c.get());
  if (auto f = c.flush(); !f) return std::unexpected(f.error());
  auto check = c.wait<PropertyReply>(ck_check, d);
  if (!check) return std::unexpected(check.error());
  auto client_list = c.wait<PropertyReply>(ck_clients, d);
  if (!client_list) return std::unexpected(client_list.error());
  auto active = c.wait<PropertyReply>(ck_active, d);
  if (!active) return std::unexpected(active.error());
  auto tree = c.wait<xcb_query_tree_reply_t>(ck_tree, d);
  if (!tree) return std::unexpected(tree.error());
  auto focus = c.wait<xcb_get_input_focus_reply_t>(ck_focus, d);
  if (!focus) return std::unexpected(focus.error());

  // The lists are the window manager's only while its check window still names itself: a
  // manager that has gone leaves them behind on the root. The check travels with the first
  // requests of the stacking.
  const std::optional<xcb_window_t> check_window = window_of(check->reply.get());
  const std::vector<xcb_window_t> root_children = tree_children(tree->reply.get());
  Listing listing;
  if (check_window) {
    const auto ck_own = ask(c, *check_window, e._NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 1);
    std::vector<xcb_window_t> clients;
    std::unordered_set<xcb_window_t> seen;
    for (xcb_window_t w : windows_of(client_list->reply.get())) {
      if (w != XCB_WINDOW_NONE && seen.insert(w).second) clients.push_back(w);
    }
    auto stacked = stack_clients(c, d, clients, root_children);
    if (!stacked) return std::unexpected(stacked.error());
    if (auto f = c.flush(); !f) return std::unexpected(f.error());
    auto own = c.wait<PropertyReply>(ck_own, d);
    if (!own) return std::unexpected(own.error());
    if (window_of(own->reply.get()) == check_window) {
      listing.windows = std::move(*stacked);
      listing.active = window_of(active->reply.get());
      return listing;
    }
  }
  // Without a window manager every child of the root is a top-level window, and the one with
  // the input focus is in front.
  listing.windows.assign(root_children.rbegin(), root_children.rend());
  if (focus->reply && focus->reply->focus > XCB_INPUT_FOCUS_POINTER_ROOT) listing.active = focus->reply->focus;
  return listing;
}

std::string title_of(const Connection& c, const PropertyReply* net_name, const PropertyReply* wm_name) {
  const xcb_atom_t utf8 = c.ewmh().UTF8_STRING;
  if (net_name != nullptr && net_name->type == utf8) {
    std::string t = x11::decode_title(bytes_of(net_name), x11::TitleEncoding::Utf8, net_name->bytes_after > 0);
    if (!t.empty()) return t;
  }
  const std::string_view bytes = bytes_of(wm_name);
  if (bytes.empty()) return {};
  const x11::TitleEncoding encoding = wm_name->type == utf8                      ? x11::TitleEncoding::Utf8
                                      : wm_name->type == c.compound_text_atom() ? x11::TitleEncoding::CompoundText
                                                                                 : x11::TitleEncoding::Latin1;
  return x11::decode_title(bytes, encoding, wm_name->bytes_after > 0);
}

// The server's view of the process that holds the window's client connection; 0 when it has
// none (a client over the network, or a server without the extension).
std::uint32_t owner_pid(const xcb_res_query_client_ids_reply_t* owner) {
  if (owner == nullptr) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(owner); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      if (const std::uint32_t pid = *xcb_res_client_id_value_value(it.data); pid != 0) return pid;
    }
  }
  return 0;
}

// The window's own _NET_WM_PID is the client's word, counted only when it names a process of
// this machine.
std::uint32_t claimed_pid(const Connection& c, PropertyReply* net_pid, const PropertyReply* machine) {
  std::uint32_t pid = 0;
  if (net_pid == nullptr || xcb_ewmh_get_cardinal_from_reply(&pid, net_pid) == 0) return 0;
  std::string_view host = bytes_of(machine);
  host = host.substr(0, host.find('\0'));
  return host.empty() || text::equals_ignore_ascii_case(host, c.host_name()) ? pid : 0;
}

// Two exchanges: what every window answers (attributes, _NET_WM_NAME, the owner's process),
// then, only for the windows that need it, the fall-backs: the window manager's state of a
// window that is not shown, WM_NAME of a window without _NET_WM_NAME, and the window's own word
// on its process where the server has none. Every answer is read, also after an error, so that
// none stays queued on the kept connection.
Result<std::vector<WindowFacts>> read_facts(Connection& c, Deadline d, std::span<const WindowHandle> handles,
                                            bool use_x_resource) {
  const xcb_ewmh_connection_t& e = c.ewmh();
  const bool x_resource = use_x_resource && c.has_x_resource();
  struct First {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t net_name;
    std::optional<xcb_res_query_client_ids_cookie_t> owner;
  };
  std::vector<std::optional<First>> first;
  first.reserve(handles.size());
  for (WindowHandle h : handles) {
    if (!is_window_id(h)) {
      first.emplace_back();
      continue;
    }
    const auto w = static_cast<xcb_window_t>(h);
    First k{xcb_get_window_attributes(c.get(), w), ask(c, w, e._NET_WM_NAME, e.UTF8_STRING, kTitleWords),
            std::nullopt};
    if (x_resource) {
      const xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      k.owner = xcb_res_query_client_ids(c.get(), 1, &spec);
    }
    first.emplace_back(k);
  }
  if (auto f = c.flush(); !f) return std::unexpected(f.error());

  struct Second {
    std::optional<xcb_get_property_cookie_t> wm_state, wm_name, net_pid, machine;
  };
  std::vector<WindowFacts> out(handles.size());
  std::vector<Second> second(handles.size());
  bool any_second = false;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    WindowFacts& facts = out[i];
    if (!first[i]) {
      facts.failure = kGoneText;
      continue;
    }
    auto attributes = c.wait<xcb_get_window_attributes_reply_t>(first[i]->attributes, d);
    if (!attributes) return std::unexpected(attributes.error());
    auto net_name = c.wait<PropertyReply>(first[i]->net_name, d);
    if (!net_name) return std::unexpected(net_name.error());
    if (first[i]->owner) {
      auto owner = c.wait<xcb_res_query_client_ids_reply_t>(*first[i]->owner, d);
      if (!owner) return std::unexpected(owner.error());
      facts.pid = owner_pid(owner->reply.get());
    }
    const xcb_get_window_attributes_reply_t* a = attributes->reply.get();
    if (a == nullptr) {
      facts.failure = kGoneText;
      continue;
    }
    // Pop-ups that bypass the window manager are not windows of their own.
    if (a->override_redirect != 0) continue;
    facts.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
    facts.title = title_of(c, net_name->reply.get(), nullptr);
    const auto w = static_cast<xcb_window_t>(handles[i]);
    Second& k = second[i];
    if (!facts.visible) k.wm_state = ask(c, w, c.wm_state_atom(), c.wm_state_atom(), 2);
    if (facts.title.empty()) k.wm_name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleWords);
    if (facts.pid == 0) {
      k.net_pid = ask(c, w, e._NET_WM_PID, XCB_ATOM_CARDINAL, 1);
      k.machine = ask(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, kMachineWords);
    }
    any_second = any_second || k.wm_state || k.wm_name || k.net_pid;
  }
  if (!any_second) return out;
  if (auto f = c.flush(); !f) return std::unexpected(f.error());

  for (std::size_t i = 0; i < handles.size(); ++i) {
    const Second& k = second[i];
    WindowFacts& facts = out[i];
    const auto answer = [&](const std::optional<xcb_get_property_cookie_t>& cookie)
        -> Result<x11::XPtr<PropertyReply>> {
      if (!cookie) return x11::XPtr<PropertyReply>();
      auto a = c.wait<PropertyReply>(*cookie, d);
      if (!a) return std::unexpected(a.error());
      return std::move(a->reply);
    };
    auto wm_state = answer(k.wm_state);
    if (!wm_state) return std::unexpected(wm_state.error());
    auto wm_name = answer(k.wm_name);
    if (!wm_name) return std::unexpected(wm_name.error());
    auto net_pid = answer(k.net_pid);
    if (!net_pid) return std::unexpected(net_pid.error());
    auto machine = answer(k.machine);
    if (!machine) return std::unexpected(machine.error());
    // Not shown, but minimised (iconic) or kept in the normal state by the window manager (a
    // window of another virtual desktop): still a window of the desktop. A withdrawn one is not.
    if (const PropertyReply* s = wm_state->get();
        s != nullptr && s->format == 32 && s->type == c.wm_state_atom() && xcb_get_property_value_length(s) >= 4) {
      const std::uint32_t state = *static_cast<const std::uint32_t*>(xcb_get_property_value(s));
      facts.visible = state == kWmStateNormal || state == kWmStateIconic;
    }
    if (k.wm_name) facts.title = title_of(c, nullptr, wm_name->get());
    if (k.net_pid) facts.pid = claimed_pid(c, net_pid->get(), machine->get());
  }
  return out;
}

// Every descendant, depth first, each window's children topmost first; the trees of one level
// are asked at once.
Result<std::vector<WindowHandle>> read_descendants(Connection& c, Deadline d, xcb_window_t parent) {
  std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> children_of;
  std::vector<xcb_window_t> level{parent};
  std::size_t total = 0;
  while (!level.empty() && total < kMaxDescendants) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    cookies.reserve(level.size());
    for (xcb_window_t w : level) cookies.push_back(xcb_query_tree(c.get(), w));
    if (auto f = c.flush(); !f) return std::unexpected(f.error());
    std::vector<xcb_window_t> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      auto tree = c.wait<xcb_query_tree_reply_t>(cookies[i], d);
      if (!tree) return std::unexpected(tree.error());
      if (!tree->reply) {
        if (level[i] == parent) return std::unexpected(kGoneText);
        continue;  // a child that went meanwhile has no children
      }
      std::vector<xcb_window_t> kids = tree_children(tree->reply.get());
      std::reverse(kids.begin(), kids.end());
      kids.resize(std::min(kids.size(), kMaxDescendants - total));
      total += kids.size();
      next.insert(next.end(), kids.begin(), kids.end());
      children_of[level[i]] = std::move(kids);
    }
    level = std::move(next);
  }
  std::vector<WindowHandle> out;
  out.reserve(total);
  std::vector<std::pair<xcb_window_t, std::size_t>> stack{{parent, 0}};
  while (!stack.empty()) {
    auto& [w, next_child] = stack.back();
    const auto it = children_of.find(w);
    if (it == children_of.end() || next_child >= it->second.size()) {
      stack.pop_back();
      continue;
    }
    const xcb_window_t child = it->second[next_child++];
    out.push_back(child);
    stack.emplace_back(child, 0);
  }
  return out;
}

// The window's size and where its inside lies on the root window, asked together.
Result<WindowRect> read_geometry(Connection& c, Deadline d, xcb_window_t w) {
  const auto ck_size = xcb_get_geometry(c.get(), w);
  const auto ck_place = xcb_translate_coordinates(c.get(), w, c.root(), 0, 0);
  if (auto f = c.flush(); !f) return std::unexpected(f.error());
  auto size = c.wait<xcb_get_geometry_reply_t>(ck_size, d);
  if (!size) return std::unexpected(size.error());
  auto place = c.wait<xcb_translate_coordinates_reply_t>(ck_place, d);
  if (!place) return std::unexpected(place.error());
  if (!size->reply || !place->reply) return std::unexpected(kGoneText);
  return WindowRect{place->reply->dst_x, place->reply->dst_y, size->reply->width, size->reply->height};
}

class X11Windows final : public X11WindowSource {
 public:
  X11Windows(std::shared_ptr<x11::DisplayLink> link, bool use_x_resource, bool of_environment)
      : link_(std::move(link)), use_x_resource_(use_x_resource), of_environment_(of_environment) {}

  Result<std::vector<WindowHandle>> top_level_windows() override {
    std::lock_guard lock(mutex_);
    facts_.clear();
    unread_.clear();
    active_.reset();
    auto listing = over_connection([](Connection& c, Deadline d) { return list_windows(c, d); });
    if (!listing) return std::unexpected(listing.error());
    std::vector<WindowHandle> handles(listing->windows.begin(), listing->windows.end());
    unread_.insert(handles.begin(), handles.end());
    active_ = listing->active;
    return handles;
  }

  Result<std::vector<WindowHandle>> child_windows(WindowHandle parent) override {
    std::lock_guard lock(mutex_);
    if (!is_window_id(parent)) return std::unexpected(kGoneText);
    return over_connection([parent](Connection& c, Deadline d) {
      return read_descendants(c, d, static_cast<xcb_window_t>(parent));
    });
  }

  std::optional<WindowHandle> foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!active_) {
      auto listing = over_connection([](Connection& c, Deadline d) { return list_windows(c, d); });
      if (!listing) return std::nullopt;
      active_ = listing->active;
    }
    return *active_ ? std::optional<WindowHandle>(**active_) : std::nullopt;
  }

  bool is_visible(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const WindowFacts& f = facts(window);
    return !f.failure && f.visible;
  }

  Result<std::string> window_title(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const WindowFacts& f = facts(window);
    if (f.failure) return std::unexpected(*f.failure);
    return f.title;
  }

  std::uint32_t process_id(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    const WindowFacts& f = facts(window);
    return f.failure ? 0 : f.pid;
  }

  Result<std::string> process_image_path(std::uint32_t process_id) override {
    return read_process_image_path(process_id);
  }

  // Only the display of the environment belongs to the session that the variables describe;
  // without one nothing is listed at all, and the listing's error says why.
  std::optional<std::string> listing_limit() override {
    const char* display = std::getenv("DISPLAY");
    if (!of_environment_ || display == nullptr || display[0] == '\0' || !x11::is_wayland_session()) {
      return std::nullopt;
    }
    return std::string(x11::kXWaylandOnlyText);
  }

  Result<WindowRect> window_geometry(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    if (!is_window_id(window)) return std::unexpected(kGoneText);
    return over_connection([window](Connection& c, Deadline d) {
      return read_geometry(c, d, static_cast<xcb_window_t>(window));
    });
  }

 private:
  // Runs `read` over the kept connection; when the display closed that one since the last scan
  // (a restarted server, say), once more over a new one.
  template <class F>
  auto over_connection(F&& read) -> decltype(read(std::declval<Connection&>(), Deadline{})) {
    const Deadline deadline = std::chrono::steady_clock::now() + x11::kAnswerLimit;
    for (int attempt = 0;; ++attempt) {
      auto use = link_->acquire();
      if (!use) return std::unexpected(use.error());
      auto result = read(*use->connection, deadline);
      if (result || use->fresh || attempt > 0 || !use->connection->closed()) return result;
    }
  }

  // The facts of `window`; the first question after a list reads every listed window at once.
  // A failed read is kept too, so that a display that stopped answering costs one wait per list.
  const WindowFacts& facts(WindowHandle window) {
    if (const auto it = facts_.find(window); it != facts_.end()) return it->second;
    std::vector<WindowHandle> batch;
    if (unread_.contains(window)) {
      batch.assign(unread_.begin(), unread_.end());
      unread_.clear();
    } else {
      batch.push_back(window);
    }
    auto read = over_connection([&](Connection& c, Deadline d) { return read_facts(c, d, batch, use_x_resource_); });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      facts_[batch[i]] = read ? std::move((*read)[i]) : WindowFacts{.failure = read.error()};
    }
    return facts_[window];
  }

  std::shared_ptr<x11::DisplayLink> link_;
  bool use_x_resource_;
  bool of_environment_;
  std::mutex mutex_;
  std::unordered_map<WindowHandle, WindowFacts> facts_;
  std::unordered_set<WindowHandle> unread_;
  std::optional<std::optional<xcb_window_t>> active_;
};

}  // namespace

std::unique_ptr<X11WindowSource> make_x11_window_source(X11WindowOptions options) {
  auto link = options.display ? std::make_shared<x11::DisplayLink>(std::move(options.display))
                              : x11::default_display_link();
  const bool of_environment = !options.display.has_value();
  return std::make_unique<X11Windows>(std::move(link), options.use_x_resource, of_environment);
}

std::function<std::optional<WindowRect>(WindowHandle)> window_geometry_of(X11WindowSource& windows) {
  return [&windows](WindowHandle window) -> std::optional<WindowRect> {
    auto rect = windows.window_geometry(window);
    return rect ? std::optional(*rect) : std::nullopt;
  };
}

}  // namespace tovik::platform
