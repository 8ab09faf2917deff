// A small application on the accessibility bus for the backend's tests: one frame titled by
// argv[2] holding a Netflix watch page with an episode label, which answers searches as argv[3]
// says: "answer" (with Collection), "walk" (no Collection: only GetChildren), "hang" (never
// answers a search), "garbage" (answers searches in the wrong form) or "quit" (leaves the bus
// when asked to search). Every search asked of it is appended to the file argv[4].
// Usage: atspi_fake_app A11Y_BUS_ADDRESS TITLE MODE LOG
#include <systemd/sd-bus.h>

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
  const char* name;
  const char* children[3];
};

std::string g_title;
std::string g_mode;
std::string g_log;
const char* g_me = nullptr;

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
const Node kNodes[] = {
    {kRoot, 75, "Fake", {"/frame", nullptr, nullptr}},
    {"/frame", 23, nullptr, {"/doc", nullptr, nullptr}},
    {"/doc", 95, "Netflix", {"/label", "/slider", nullptr}},
    {"/label", 116, "S2:E5", {nullptr, nullptr, nullptr}},
    {"/slider", 51, "Timeline", {nullptr, nullptr, nullptr}},
};

const Node* node_at(std::string_view path) {
  for (const Node& n : kNodes) {
    if (path == n.path) return &n;
  }
  return nullptr;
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
    std::vector<const char*> found;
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
    const std::string_view from(path_c);
    for (const Node& n : kNodes) {
      if (from == kRoot || std::string_view(n.path) == from || std::string_view(n.path) == kRoot) continue;
      if (from == "/doc" && std::string_view(n.path) == "/frame") continue;
      if (asked(n.role)) found.push_back(n.path);
    }
    return reply_refs(m, found);
  }
  if (member == "GetChildren") {
    std::vector<const char*> kids;
    for (const char* c : node->children) {
      if (c != nullptr) kids.push_back(c);
    }
    return reply_refs(m, kids);
  }
  if (member == "GetRole") return sd_bus_reply_method_return(m, "u", node->role);
  if (member == "GetAttributes" && iface == "org.a11y.atspi.Document") {
    return sd_bus_reply_method_return(m, "a{ss}", 1, "URI", "https://www.netflix.com/watch/81234567?trackId=1");
  }
  if (member == "GetAttributes") return sd_bus_reply_method_return(m, "a{ss}", 1, "class", "fake");
  if (member == "GetText") return sd_bus_reply_method_return(m, "s", node->name != nullptr ? node->name : "");
  if (member == "GetExtents") return sd_bus_reply_method_return(m, "(iiii)", 0, 0, 100, 100);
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
    if (p == "ChildCount") {
      int count = 0;
      for (const char* c : node->children) count += c != nullptr ? 1 : 0;
      return sd_bus_reply_method_return(m, "v", "i", count);
    }
  }
  // A slider asked for all its values at once ends the program, as it can end Firefox.
  if (member == "GetAll") std::abort();
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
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
