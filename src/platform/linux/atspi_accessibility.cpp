// The AT-SPI2 accessibility source: sessions over pooled connections, windows matched to
// frames, and the elements and element arrays of the searches.
#include "platform/linux/atspi_accessibility.hpp"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/atspi_session.hpp"

namespace tovik::platform {
namespace {

using atspi::CallStatus;
using atspi::Fetched;
using atspi::FrameMatch;
using atspi::MessagePtr;
using atspi::ObjectRef;
using atspi::Reply;
using atspi::Session;
using atspi::SharedState;

const ObjectRef kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
const ObjectRef kBusDaemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};

// Ticks of the boot clock now, in the unit of /proc/PID/stat's start time.
std::uint64_t boot_ticks_now() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(ts.tv_sec) * hz + static_cast<std::uint64_t>(ts.tv_nsec) * hz / 1'000'000'000;
}

// When the process started, in boot-clock ticks (field 22 of /proc/PID/stat).
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

class AtspiElement;

class AtspiElementArray final : public ElementArray {
 public:
  explicit AtspiElementArray(std::vector<ElementPtr> elements) : elements_(std::move(elements)) {}
  Result<std::size_t> length() override { return elements_.size(); }
  Result<ElementPtr> element(std::size_t index) override {
    if (index >= elements_.size()) return std::unexpected(std::string("index out of range"));
    return elements_[index];
  }

 private:
  std::vector<ElementPtr> elements_;
};

class AtspiElement final : public Element {
 public:
  AtspiElement(std::shared_ptr<Session> session, ObjectRef object, Fetched fetched)
      : session_(std::move(session)), object_(std::move(object)), fetched_(std::move(fetched)) {}

  const ElementProperties& cached() const override { return fetched_.properties; }
  Result<std::string> current_value() override { return atspi::value_of(*session_, object_, fetched_.role); }

  Result<std::unique_ptr<ElementArray>> find_all_descendants(const Condition& condition,
                                                             const CacheRequest& cache) override {
    auto elements = find(condition, cache, 0);
    if (!elements) return std::unexpected(elements.error());
    return std::make_unique<AtspiElementArray>(std::move(*elements));
  }

  Result<ElementPtr> find_first_descendant(const Condition& condition, const CacheRequest& cache) override {
    auto elements = find(condition, cache, 1);
    if (!elements) return std::unexpected(elements.error());
    if (elements->empty()) return ElementPtr{};
    return elements->front();
  }

 private:
  Result<std::vector<ElementPtr>> find(const Condition& condition, const CacheRequest& cache, std::size_t limit) {
    auto found = atspi::find_below(*session_, object_, condition, limit);
    if (!found) return std::unexpected(found.error());
    auto fetched = atspi::fetch_properties(*session_, *found, cache.properties);
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<ElementPtr> out;
    out.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      out.push_back(std::make_shared<AtspiElement>(session_, std::move((*found)[i]), std::move((*fetched)[i])));
    }
    return out;
  }

  std::shared_ptr<Session> session_;
  ObjectRef object_;
  Fetched fetched_;
};

struct SourceContext {
  WindowSource& windows;
  AtspiOptions options;
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
};

// Why the window's program registered no tree.
std::string missing_tree_text(SharedState& shared, std::uint32_t pid) {
  std::optional<std::uint64_t> switched_on;
  {
    std::lock_guard lock(shared.mutex);
    switched_on = shared.switched_on_at;
  }
  const auto started = process_start_ticks(pid);
  if (switched_on && started && *started > *switched_on) return std::string(kNoTreeText);
  // Switched on before the program started, or on since before we looked: only a program
  // started while it was off shows no tree, and only a restart mends that.
  return std::string(kStartedBeforeAccessibilityText);
}

}  // namespace

FrameNameFit frame_name_fit(std::string_view frame_name, std::string_view window_title) {
  if (frame_name == window_title) return FrameNameFit::Same;
  constexpr std::string_view kSeparator = " - ";
  const std::size_t last = window_title.rfind(kSeparator);
  if (last == std::string_view::npos || last == 0) return FrameNameFit::None;
  // "<page> - <state> - <browser>" for the title "<page> - <browser>".
  const std::string_view page = window_title.substr(0, last);
  const std::string_view browser = window_title.substr(last);
  if (frame_name.size() <= window_title.size() + kSeparator.size()) return FrameNameFit::None;
  if (!frame_name.starts_with(page) || !frame_name.ends_with(browser)) return FrameNameFit::None;
  const std::string_view middle = frame_name.substr(page.size(), frame_name.size() - page.size() - browser.size());
  if (!middle.starts_with(kSeparator)) return FrameNameFit::None;
  const std::string_view state = middle.substr(kSeparator.size());
  if (state.find(kSeparator) != std::string_view::npos) return FrameNameFit::None;
  return FrameNameFit::WithTabState;
}

namespace {

class FrameFinder {
 public:
  FrameFinder(SourceContext& context, Session& session) : context_(context), session_(session) {}

  // The frame of `window`; `missing` is set when its program has no tree at all.
  Result<ObjectRef> frame_of(WindowHandle window, std::optional<std::string>& missing) {
    const std::uint32_t pid = context_.windows.process_id(window);
    if (pid == 0) return std::unexpected(std::string("the window's process is not known"));
    auto title = context_.windows.window_title(window);
    if (!title) return std::unexpected(title.error());
    if (auto kept = kept_frame(window, pid, *title)) return *kept;

    auto apps = applications_of(pid);
    if (!apps) return std::unexpected(apps.error());
    if (apps->empty()) {
      missing = missing_tree_text(session_.shared(), pid);
      return std::unexpected(*missing);
    }
    auto frame = frame_named(*apps, *title, window);
    if (!frame) return frame;
    std::lock_guard lock(session_.shared().mutex);
    session_.shared().frames[window] = FrameMatch{*frame, pid, *title};
    return frame;
  }

 private:
  // The frame matched before, while its program and name are still the window's.
  std::optional<ObjectRef> kept_frame(WindowHandle window, std::uint32_t pid, const std::string& title) {
    std::optional<FrameMatch> kept;
    {
      std::lock_guard lock(session_.shared().mutex);
      const auto it = session_.shared().frames.find(window);
      if (it != session_.shared().frames.end()) kept = it->second;
    }
    if (!kept || kept->pid != pid || kept->title != title) return std::nullopt;
    Reply r = session_.call(kept->frame, name_call(kept->frame));
    if (r.status == CallStatus::Ok && fit_of(r, title) != FrameNameFit::None) return kept->frame;
    std::lock_guard lock(session_.shared().mutex);
    session_.shared().frames.erase(window);
    return std::nullopt;
  }

  // How the name in `reply` (to `name_call`) fits `title`; no name fits nothing.
  static FrameNameFit fit_of(const Reply& reply, const std::string& title) {
    const auto name = atspi::read_string_variant(reply.message.get());
    return name ? frame_name_fit(*name, title) : FrameNameFit::None;
  }

  MessagePtr name_call(const ObjectRef& object) {
    MessagePtr m = session_.connection().new_call(object, atspi::kPropertiesInterface, "Get");
    if (m && sd_bus_message_append(m.get(), "ss", atspi::kAccessible, "Name") < 0) m.reset();
    return m;
  }

  // The registered applications whose connection belongs to process `pid`.
  Result<std::vector<ObjectRef>> applications_of(std::uint32_t pid) {
    Reply listed = session_.call(kRegistryRoot, session_.connection().new_call(kRegistryRoot, atspi::kAccessible, "GetChildren"));
    if (listed.status != CallStatus::Ok) {
      return std::unexpected("the accessibility registry did not list the applications (" +
                             session_.failure_text(listed) + ")");
    }
    auto apps = atspi::read_refs(listed.message.get(), atspi::kMaxObjects);
    if (!apps) return std::unexpected(std::string("the accessibility registry answered in an unexpected form"));

    SharedState& shared = session_.shared();
    std::vector<const ObjectRef*> unknown;
    {
      std::lock_guard lock(shared.mutex);
      std::map<std::string, std::uint32_t> still;
      for (const ObjectRef& app : *apps) {
        const auto it = shared.app_pids.find(app.bus);
        if (it != shared.app_pids.end()) {
          still.insert(*it);
        } else {
          unknown.push_back(&app);
        }
      }
      shared.app_pids = std::move(still);  // forget applications that left
    }
    if (!unknown.empty()) {
      std::vector<MessagePtr> calls;
      std::vector<const std::string*> targets;
      for (const ObjectRef* app : unknown) {
        MessagePtr m = session_.connection().new_call(kBusDaemon, "org.freedesktop.DBus", "GetConnectionUnixProcessID");
        if (m && sd_bus_message_append(m.get(), "s", app->bus.c_str()) < 0) m.reset();
        calls.push_back(std::move(m));
        targets.push_back(&kBusDaemon.bus);
      }
      auto replies = session_.call_all(calls, targets);
      std::lock_guard lock(shared.mutex);
      for (std::size_t i = 0; i < unknown.size(); ++i) {
        if (replies[i].status != CallStatus::Ok) continue;  // it left meanwhile
        if (auto p = atspi::read_uint32(replies[i].message.get())) shared.app_pids[unknown[i]->bus] = *p;
      }
    }
    std::vector<ObjectRef> out;
    std::lock_guard lock(shared.mutex);
    for (const ObjectRef& app : *apps) {
      const auto it = shared.app_pids.find(app.bus);
      if (it != shared.app_pids.end() && it->second == pid) out.push_back(app);
    }
    return out;
  }

  // The first top-level object of `apps` named `title` (or, when none is, whose name is
  // `title` with a tab's state); several such: the one whose extents are the window's, when
  // the window's geometry is known.
  Result<ObjectRef> frame_named(const std::vector<ObjectRef>& apps, const std::string& title, WindowHandle window) {
    std::vector<ObjectRef> frames;
    for (const ObjectRef& app : apps) {
      Reply r = session_.call(app, session_.connection().new_call(app, atspi::kAccessible, "GetChildren"));
      if (r.status != CallStatus::Ok) return std::unexpected(session_.failure_text(r));
      auto children = atspi::read_refs(r.message.get(), atspi::kMaxObjects);
      if (!children) return std::unexpected(session_.failure_text(Reply{CallStatus::Ok, nullptr, {}}));
      frames.insert(frames.end(), children->begin(), children->end());
    }
    std::vector<MessagePtr> calls;
    std::vector<const std::string*> targets;
    for (const ObjectRef& f : frames) {
      calls.push_back(name_call(f));
      targets.push_back(&f.bus);
    }
    auto names = session_.call_all(calls, targets);
    std::vector<ObjectRef> named;
    std::vector<ObjectRef> with_state;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (names[i].status == CallStatus::Timeout || names[i].status == CallStatus::Gone) {
        return std::unexpected(session_.failure_text(names[i]));
      }
      if (names[i].status != CallStatus::Ok) continue;
      const FrameNameFit fit = fit_of(names[i], title);
      if (fit == FrameNameFit::Same) named.push_back(frames[i]);
      if (fit == FrameNameFit::WithTabState) with_state.push_back(frames[i]);
    }
    if (named.empty()) named = std::move(with_state);
    if (named.empty()) {
      return std::unexpected(std::string("no accessibility frame of the window's program has the window's title"));
    }
    if (named.size() == 1 || !context_.options.window_geometry) return named.front();
    const auto geometry = context_.options.window_geometry(window);
    if (!geometry) return named.front();
    calls.clear();
    targets.clear();
    for (const ObjectRef& f : named) {
      MessagePtr m = session_.connection().new_call(f, "org.a11y.atspi.Component", "GetExtents");
      if (m && sd_bus_message_append(m.get(), "u", 0u) < 0) m.reset();  // screen coordinates
      calls.push_back(std::move(m));
      targets.push_back(&f.bus);
    }
    auto extents = session_.call_all(calls, targets);
    std::optional<std::size_t> same_size;
    for (std::size_t i = 0; i < named.size(); ++i) {
      WindowRect rect;
      if (extents[i].status != CallStatus::Ok ||
          sd_bus_message_read(extents[i].message.get(), "(iiii)", &rect.x, &rect.y, &rect.width, &rect.height) < 0) {
        continue;
      }
      if (rect == *geometry) return named[i];
      if (!same_size && rect.width == geometry->width && rect.height == geometry->height) same_size = i;
    }
    return named[same_size.value_or(0)];
  }

  SourceContext& context_;
  Session& session_;
};

Result<std::shared_ptr<Session>> open_session(SourceContext& context) {
  SharedState& shared = *context.shared;
  std::unique_ptr<atspi::Connection> connection;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.idle.empty()) {
      connection = std::move(shared.idle.back());
      shared.idle.pop_back();
    }
  }
  if (!connection) {
    atspi::AccessibilityState state;
    auto opened = atspi::Connection::open(context.options.session_bus_address, true, state,
                                          context.options.call_timeout);
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
    std::lock_guard lock(shared.mutex);
    if (!shared.looked) shared.enabled_before_us = state.was_enabled;
    shared.looked = true;
    if (state.switched_on) shared.switched_on_at = boot_ticks_now();
  }
  return std::make_shared<Session>(context.shared, std::move(connection),
                                   atspi::SessionConfig{context.options.call_timeout, context.options.hung_for,
                                                        context.options.force_walk});
}

class AtspiAutomation final : public Automation {
 public:
  AtspiAutomation(SourceContext& context, std::shared_ptr<Session> session)
      : context_(context), session_(std::move(session)) {}

  Result<ElementPtr> element_from_window(WindowHandle window) override {
    std::optional<std::string> missing;
    auto frame = FrameFinder(context_, *session_).frame_of(window, missing);
    if (missing) missing_[window] = *missing;
    if (!frame) return std::unexpected(frame.error());
    return std::make_shared<AtspiElement>(session_, std::move(*frame), Fetched{});
  }

  Result<CacheRequest> create_cache_request(std::vector<Property> properties) override {
    return CacheRequest{std::move(properties)};
  }

  std::optional<std::string> missing_tree_reason(WindowHandle window) override {
    const auto it = missing_.find(window);
    if (it == missing_.end()) return std::nullopt;
    return it->second;
  }

 private:
  SourceContext& context_;
  std::shared_ptr<Session> session_;
  std::map<WindowHandle, std::string> missing_;
};

class AtspiAccessibilitySource final : public AccessibilitySource {
 public:
  AtspiAccessibilitySource(WindowSource& windows, AtspiOptions options) : context_{windows, std::move(options)} {}

  Result<std::unique_ptr<Automation>> create_automation() override {
    auto session = open_session(context_);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<AtspiAutomation>(context_, std::move(*session));
  }

  // Reading the frame's attributes is what makes Chromium build the tree of its pages.
  Result<void> accessible_object_from_window(WindowHandle window) override {
    auto session = open_session(context_);
    if (!session) return std::unexpected(session.error());
    std::optional<std::string> missing;
    auto frame = FrameFinder(context_, **session).frame_of(window, missing);
    if (!frame) return std::unexpected(frame.error());
    Reply r = (*session)->call(*frame, (*session)->connection().new_call(*frame, atspi::kAccessible, "GetAttributes"));
    if (r.status != CallStatus::Ok) return std::unexpected((*session)->failure_text(r));
    return {};
  }

 private:
  SourceContext context_;
};

}  // namespace

std::unique_ptr<AccessibilitySource> make_atspi_accessibility_source(WindowSource& windows, AtspiOptions options) {
  return std::make_unique<AtspiAccessibilitySource>(windows, std::move(options));
}

}  // namespace tovik::platform
