// The AT-SPI2 backend: the program's state, the scans' sources with their deadline, windows
// matched to frames, and the elements and element arrays of the searches.
#include "platform/linux/atspi_accessibility.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "platform/linux/atspi_session.hpp"
#include "support/clock.hpp"

namespace tovik::platform {
namespace {

using atspi::CallStatus;
using atspi::Fetched;
using atspi::FrameMatch;
using atspi::MessagePtr;
using atspi::ObjectRef;
using atspi::ReadLimit;
using atspi::Reply;
using atspi::Session;
using atspi::SharedState;

const ObjectRef kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
const ObjectRef kBusDaemon{"org.freedesktop.DBus", "/org/freedesktop/DBus"};

// Whole seconds and nanoseconds are joined into ms; the clock_gettime result is not checked, and a
// zeroed timespec would give 0.
std::int64_t clock_millis(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// When the process started, in ms since 1970 (from field 22 of /proc/PID/stat, boot-clock
// ticks, and the moment the machine booted).
std::optional<std::int64_t> process_started_at(std::uint32_t pid) {
  // The process name in field 2 sits in parentheses and may hold spaces or ')', so fields are
  // counted from after the last ')', where field 3 starts; after the loop's twenty reads `field`
  // holds field 22.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // A process that is gone leaves the text empty, so no ')' is found and nothing is returned.
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  try {
    ticks = std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
  const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  if (hz == 0) return std::nullopt;
  // The boot moment on the wall clock is now minus the time since boot. Example: realtime
  // 1,000,000,000 and boottime 600,000 give 999,400,000; 12,000 ticks at hz 100 then add 120,000
  // ms.
  const std::int64_t booted = clock_millis(CLOCK_REALTIME) - clock_millis(CLOCK_BOOTTIME);
  return booted + static_cast<std::int64_t>(ticks * 1000 / hz);
}

// The part after the last '/': a path without one is returned whole, and one ending in '/' gives
// an empty name.
std::string_view file_name_of(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// An array over elements already found and fetched: length never fails, and an index past the end
// is an error, not a throw.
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

// One object of the session with the properties fetched when it was found: cached() returns only
// those, while current_value asks the bus at every call.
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
    // No match is a success with a null element, not an error.
    if (elements->empty()) return ElementPtr{};
    return elements->front();
  }

 private:
  // Two bus steps: find the matching objects, then fetch the requested properties of all of them;
  // fetched entries are paired with found objects by index, so the code relies on one entry per
  // found object.
  Result<std::vector<ElementPtr>> find(const Condition& condition, const CacheRequest& cache, std::size_t limit) {
    auto found = atspi::find_below(*session_, object_, condition, limit);
    if (!found) return std::unexpected(found.error());
    auto fetched = atspi::fetch_properties(*session_, *found, cache.properties);
    if (!fetched) return std::unexpected(fetched.error());
    std::vector<ElementPtr> out;
    out.reserve(found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      // Both vectors are moved from, and every new element shares this element's session.
      out.push_back(std::make_shared<AtspiElement>(session_, std::move((*found)[i]), std::move((*fetched)[i])));
    }
    return out;
  }

  std::shared_ptr<Session> session_;
  ObjectRef object_;
  Fetched fetched_;
};

// What one scan's source reads through.
struct ScanContext {
  std::shared_ptr<AtspiBackend> backend;
  WindowSource& windows;
  WindowGeometry window_geometry;
  // One limit for every session of this scan, so a deadline set by limit_tree_reads reaches each
  // of their calls.
  std::shared_ptr<ReadLimit> limit = std::make_shared<ReadLimit>();
  bool switch_read = false;  // the switch was read for this scan

  SharedState& shared() const { return *backend->shared(); }
  // The time a call of at most `timeout` may take now.
  std::chrono::milliseconds time_for(std::chrono::milliseconds timeout) const {
    // The flag that left() sets is not looked at here.
    bool cut = false;
    return limit->left(timeout, cut);
  }
};

}  // namespace

// Example: title "Song - Browser" gives page "Song" and browser " - Browser"; frame "Song -
// Playing - Browser" (24 chars, more than 14 + 3) keeps both ends, its middle " - Playing" starts
// with the separator, and the state "Playing" holds none, so it fits WithTabState.
FrameNameFit frame_name_fit(std::string_view frame_name, std::string_view window_title) {
  if (frame_name == window_title) return FrameNameFit::Same;
  constexpr std::string_view kSeparator = " - ";
  const std::size_t last = window_title.rfind(kSeparator);
  // A title that starts with the separator has an empty page part and is rejected.
  if (last == std::string_view::npos || last == 0) return FrameNameFit::None;
  // "<page> - <state> - <browser>" for the title "<page> - <browser>".
  const std::string_view page = window_title.substr(0, last);
  const std::string_view browser = window_title.substr(last);
  // The frame name must be longer than title plus separator, so the state has at least one
  // character.
  if (frame_name.size() <= window_title.size() + kSeparator.size()) return FrameNameFit::None;
  if (!frame_name.starts_with(page) || !frame_name.ends_with(browser)) return FrameNameFit::None;
  const std::string_view middle = frame_name.substr(page.size(), frame_name.size() - page.size() - browser.size());
  if (!middle.starts_with(kSeparator)) return FrameNameFit::None;
  const std::string_view state = middle.substr(kSeparator.size());
  // A state with a separator of its own is rejected: only one extra part may stand between page
  // and browser.
  if (state.find(kSeparator) != std::string_view::npos) return FrameNameFit::None;
  return FrameNameFit::WithTabState;
}

// An exact, case-sensitive match of the file name; nothing is stripped from it.
bool is_browser_executable(std::string_view file_name) {
  static constexpr std::array<std::string_view, 19> kBrowsers = {
      "chromium", "chromium-browser", "chrome", "google-chrome", "google-chrome-stable", "brave", "brave-browser",
      "msedge", "microsoft-edge", "opera", "vivaldi", "vivaldi-bin", "firefox", "firefox-esr", "firefox-bin",
      "librewolf", "waterfox", "floorp", "epiphany"};
  return std::find(kBrowsers.begin(), kBrowsers.end(), file_name) != kBrowsers.end();
}

namespace {

// Finds the frame of a window for one session, keeping each match in the backend's shared state so
// that later scans can check it with one call instead of a full search.
class FrameFinder {
 public:
  FrameFinder(ScanContext& context, Session& session) : context_(context), session_(session) {}

  // The frame of `window`; `missing` is set when its program has no tree at all.
  Result<ObjectRef> frame_of(WindowHandle window, std::optional<std::string>& missing) {
    const std::uint32_t pid = context_.windows.process_id(window);
    // Process id 0 means the window's process is not known.
    if (pid == 0) return std::unexpected(std::string("the window's process is not known"));
    auto title = context_.windows.window_title(window);
    if (!title) return std::unexpected(title.error());
    if (auto kept = kept_frame(window, pid, *title)) return *kept;

    auto apps = applications();
    if (!apps) return std::unexpected(apps.error());
    std::vector<ObjectRef> mine, others;
    // Applications are split into those of the window's own process and all others.
    for (auto& [app, app_pid] : *apps) (app_pid == pid ? mine : others).push_back(std::move(app));
    // The empty error text is frame_named's sign that no frame fits; one of the branches below
    // always replaces this value.
    Result<ObjectRef> frame = std::unexpected(std::string());
    // A process with applications of its own is searched strictly, and a miss there is an error,
    // not a missing tree; only a process without any has the others searched leniently.
    if (!mine.empty()) {
      frame = frame_named(mine, *title, window, false);
    } else {
      // A sandboxed program's connection comes through a proxy with a process of its own: its
      // frame is the one with the window's name and place.
      frame = frame_named(others, *title, window, true);
      // Only the empty error, meaning no frame fits, becomes the missing-tree text; other failures
      // are returned as they are.
      if (!frame && frame.error().empty()) {
        missing = missing_text(pid);
        return std::unexpected(*missing);
      }
    }
    if (!frame) return frame;
    std::lock_guard lock(context_.shared().mutex);
    // The match is kept with its process and title, so kept_frame drops it once either changes.
    context_.shared().frames[window] = FrameMatch{*frame, pid, *title};
    return frame;
  }

 private:
  // Why the program of process `pid` has no tree, as far as is known.
  std::string missing_text(std::uint32_t pid) {
    MissingTreeFacts facts;
    {
      SharedState& shared = context_.shared();
      std::lock_guard lock(shared.mutex);
      facts.accessibility_on = shared.enabled;
      facts.off_until = shared.off_until;
      facts.on_since = shared.on_since;
    }
    const auto image = context_.windows.process_image_path(pid);
    // A process whose image path cannot be read is not counted as a browser.
    facts.browser = image && is_browser_executable(file_name_of(*image));
    facts.program_started_at = process_started_at(pid);
    return missing_tree_text(facts);
  }

  // The frame matched before, while its program and name are still the window's.
  std::optional<ObjectRef> kept_frame(WindowHandle window, std::uint32_t pid, const std::string& title) {
    std::optional<FrameMatch> kept;
    {
      std::lock_guard lock(context_.shared().mutex);
      const auto it = context_.shared().frames.find(window);
      if (it != context_.shared().frames.end()) kept = it->second;
    }
    if (!kept || kept->pid != pid || kept->title != title) return std::nullopt;
    // One call confirms that the kept frame still answers with a name that fits; a failed call or
    // a misfit drops the entry, so the next search starts afresh.
    Reply r = session_.call(kept->frame, name_call(kept->frame));
    if (r.status == CallStatus::Ok && fit_of(r, title) != FrameNameFit::None) return kept->frame;
    std::lock_guard lock(context_.shared().mutex);
    context_.shared().frames.erase(window);
    return std::nullopt;
  }

  // How the name in `reply` (to `name_call`) fits `title`; no name fits nothing.
  static FrameNameFit fit_of(const Reply& reply, const std::string& title) {
    const auto name = atspi::read_string_variant(reply.message.get());
    return name ? frame_name_fit(*name, title) : FrameNameFit::None;
  }

  MessagePtr name_call(const ObjectRef& object) {
    MessagePtr m = session_.connection().new_call(object, atspi::kPropertiesInterface, "Get");
    // If the arguments cannot be appended the message is dropped, and the call gets a null
    // message.
    if (m && sd_bus_message_append(m.get(), "ss", atspi::kAccessible, "Name") < 0) m.reset();
    return m;
  }

  // The registered applications with their process ids (those whose id cannot be read are
  // left out).
  Result<std::vector<std::pair<ObjectRef, std::uint32_t>>> applications() {
    Reply listed = session_.call(kRegistryRoot, session_.connection().new_call(kRegistryRoot, atspi::kAccessible, "GetChildren"));
    if (listed.status != CallStatus::Ok) {
      if (listed.status == CallStatus::OutOfTime) return std::unexpected(session_.failure_text(listed));
      return std::unexpected("the accessibility registry did not list the applications (" +
                             session_.failure_text(listed) + ")");
    }
    auto apps = atspi::read_refs(listed.message.get(), atspi::kMaxObjects);
    if (!apps) return std::unexpected(std::string("the accessibility registry answered in an unexpected form"));

    SharedState& shared = context_.shared();
    std::vector<const ObjectRef*> unknown;
    {
      std::lock_guard lock(shared.mutex);
      std::map<std::string, std::uint32_t> still;
      for (const ObjectRef& app : *apps) {
        const auto it = shared.app_pids.find(app.bus);
        if (it != shared.app_pids.end()) {
          still.insert(*it);
        } else {
          // These point into *apps, which outlives the loops below.
          unknown.push_back(&app);
        }
      }
      shared.app_pids = std::move(still);  // forget applications that left
    }
    // The process id of every unknown application is asked of the bus daemon in one batch; each
    // call goes to the daemon's bus name.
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
        // Running out of the scan's time fails the whole listing; an application whose id cannot
        // be read is left out of the result.
        if (replies[i].status == CallStatus::OutOfTime) return std::unexpected(session_.failure_text(replies[i]));
        if (replies[i].status != CallStatus::Ok) continue;  // it left meanwhile
        if (auto p = atspi::read_uint32(replies[i].message.get())) shared.app_pids[unknown[i]->bus] = *p;
      }
    }
    // The result follows the registry's order and holds only applications with a known process id.
    std::vector<std::pair<ObjectRef, std::uint32_t>> out;
    std::lock_guard lock(shared.mutex);
    for (const ObjectRef& app : *apps) {
      const auto it = shared.app_pids.find(app.bus);
      if (it != shared.app_pids.end()) out.emplace_back(app, it->second);
    }
    return out;
  }

  // The first top-level object of `apps` named `title` (or, when none is, whose name is
  // `title` with a tab's state); several such: the one whose extents are the window's, when
  // the window's geometry is known. `lenient`: the applications are not the window's own, so
  // one that fails to answer only has no frame here. No frame fits: the empty error text.
  Result<ObjectRef> frame_named(const std::vector<ObjectRef>& apps, const std::string& title, WindowHandle window,
                                bool lenient) {
    // Running out of the scan's time always fails the search; a timed-out or departed application
    // fails only a strict search, and a lenient one skips it.
    const auto failed = [&](const Reply& r) {
      return r.status == CallStatus::OutOfTime ||
             (!lenient && (r.status == CallStatus::Timeout || r.status == CallStatus::Gone));
    };
    std::vector<MessagePtr> calls;
    std::vector<const std::string*> targets;
    for (const ObjectRef& app : apps) {
      calls.push_back(session_.connection().new_call(app, atspi::kAccessible, "GetChildren"));
      targets.push_back(&app.bus);
    }
    auto listed = session_.call_all(calls, targets);
    std::vector<ObjectRef> frames;
    for (Reply& r : listed) {
      // In a strict search any reply that is not Ok fails the search.
      if (failed(r) || (!lenient && r.status != CallStatus::Ok)) return std::unexpected(session_.failure_text(r));
      if (r.status != CallStatus::Ok) continue;
      auto children = atspi::read_refs(r.message.get(), atspi::kMaxObjects);
      if (!children) {
        if (lenient) continue;
        // A children list that cannot be read fails a strict search with the failure text of an Ok
        // reply that has no message.
        return std::unexpected(session_.failure_text(Reply{CallStatus::Ok, nullptr, {}}));
      }
      frames.insert(frames.end(), children->begin(), children->end());
    }
    calls.clear();
    targets.clear();
    // Second batch: the names of all top-level children of every application.
    for (const ObjectRef& f : frames) {
      calls.push_back(name_call(f));
      targets.push_back(&f.bus);
    }
    auto names = session_.call_all(calls, targets);
    std::vector<ObjectRef> named;
    std::vector<ObjectRef> with_state;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (failed(names[i])) return std::unexpected(session_.failure_text(names[i]));
      if (names[i].status != CallStatus::Ok) continue;
      const FrameNameFit fit = fit_of(names[i], title);
      if (fit == FrameNameFit::Same) named.push_back(frames[i]);
      if (fit == FrameNameFit::WithTabState) with_state.push_back(frames[i]);
    }
    // Exact names win; frames that fit only with a tab's state are used when no name is exact.
    if (named.empty()) named = std::move(with_state);
    if (named.empty()) {
      // A lenient miss gives the empty error, which frame_of turns into the missing-tree text.
      if (lenient) return std::unexpected(std::string());
      return std::unexpected(std::string("no accessibility frame of the window's program has the window's title"));
    }
    // Frames of other programs must also lie where the window lies, when both can tell.
    if ((named.size() == 1 && !lenient) || !context_.window_geometry) return named.front();
    const auto geometry = context_.window_geometry(window);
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
    bool placed = false;  // some frame told where it lies
    // An exact rectangle wins at once; otherwise the first frame with the window's width and
    // height, else the first match.
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (extents[i].status == CallStatus::OutOfTime) return std::unexpected(session_.failure_text(extents[i]));
      WindowRect rect;
      if (extents[i].status != CallStatus::Ok ||
          sd_bus_message_read(extents[i].message.get(), "(iiii)", &rect.x, &rect.y, &rect.width, &rect.height) < 0) {
        continue;
      }
      placed = true;
      if (rect == *geometry) return named[i];
      if (!same_size && rect.width == geometry->width && rect.height == geometry->height) same_size = i;
    }
    // Example: a window of 800x600 whose only match reports 1024x768 is not that program's frame
    // in a lenient search; if no frame reported its extents at all, the first match is still
    // taken.
    if (lenient && !same_size && placed) return std::unexpected(std::string());
    return named[same_size.value_or(0)];
  }

  ScanContext& context_;
  Session& session_;
};

// Opens a session for the scan: checks the time left, reads the switch once a scan, and takes an
// idle connection from the pool before opening a new one.
Result<std::shared_ptr<Session>> open_session(ScanContext& context) {
  const AtspiOptions& options = context.backend->options();
  const auto timeout = context.time_for(options.call_timeout);
  // No time left gives the out-of-time text without touching the bus.
  if (timeout.count() <= 0) return std::unexpected(std::string(kTreeReadsOutOfTimeText));
  SharedState& shared = context.shared();
  if (!context.switch_read) {
    // Once a scan: what the switch shows now decides the texts of windows without a tree.
    context.switch_read = true;
    context.backend->observe_switch(timeout);
  }
  std::unique_ptr<atspi::Connection> connection;
  // Idle connections are taken newest first and dead ones thrown away until a live one turns up or
  // the pool is empty; the lock is held only while taking one, so alive() runs outside it.
  while (!connection) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.idle.empty()) break;
      connection = std::move(shared.idle.back());
      shared.idle.pop_back();
    }
    if (!connection->alive()) connection.reset();  // the bus went away while it waited
  }
  if (!connection) {
    auto opened = context.backend->connect(context.time_for(options.call_timeout));
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
    std::lock_guard lock(shared.mutex);
    // A new connection on another bus address means the accessibility bus changed: hung times,
    // process ids, collection marks and kept frames all belonged to the old one and are cleared.
    if (shared.bus_address != connection->address()) {
      shared.bus_address = connection->address();
      shared.hung_until.clear();
      shared.app_pids.clear();
      shared.without_collection.clear();
      shared.frames.clear();
    }
  }
  return std::make_shared<Session>(context.backend->shared(), std::move(connection),
                                   atspi::SessionConfig{options.call_timeout, options.hung_for, options.force_walk},
                                   context.limit);
}

class AtspiAutomation final : public Automation {
 public:
  AtspiAutomation(ScanContext& context, std::shared_ptr<Session> session)
      : context_(context), session_(std::move(session)) {}

  Result<ElementPtr> element_from_window(WindowHandle window) override {
    std::optional<std::string> missing;
    auto frame = FrameFinder(context_, *session_).frame_of(window, missing);
    // The reason is kept even when the frame lookup fails, so missing_tree_reason can give it
    // later.
    if (missing) missing_[window] = *missing;
    if (!frame) return std::unexpected(frame.error());
    // The element starts with nothing fetched, so cached() returns default properties until a
    // search fetches some.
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
  ScanContext& context_;
  std::shared_ptr<Session> session_;
  std::map<WindowHandle, std::string> missing_;
};

class AtspiScanSource final : public AccessibilitySource {
 public:
  AtspiScanSource(std::shared_ptr<AtspiBackend> backend, WindowSource& windows, WindowGeometry geometry)
      : context_{std::move(backend), windows, std::move(geometry)} {}

  Result<std::unique_ptr<Automation>> create_automation() override {
    auto session = open_session(context_);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<AtspiAutomation>(context_, std::move(*session));
  }

  // Reading the frame's attributes is what makes Chromium build the tree of its pages.
  Result<void> accessible_object_from_window(WindowHandle window) override {
    // Each call opens its own session.
    auto session = open_session(context_);
    if (!session) return std::unexpected(session.error());
    std::optional<std::string> missing;
    auto frame = FrameFinder(context_, **session).frame_of(window, missing);
    if (!frame) return std::unexpected(frame.error());
    Reply r = (*session)->call(*frame, (*session)->connection().new_call(*frame, atspi::kAccessible, "GetAttributes"));
    if (r.status != CallStatus::Ok) return std::unexpected((*session)->failure_text(r));
    return {};
  }

  void limit_tree_reads(std::chrono::steady_clock::time_point deadline) override {
    // The deadline is stored as a raw count of the steady clock; reads_stopped reads it back
    // through get().
    context_.limit->deadline.store(deadline.time_since_epoch().count());
  }

  std::optional<std::string> reads_stopped() override {
    const auto deadline = context_.limit->get();
    // With no deadline set, or before it, reads go on.
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return std::nullopt;
    return std::string(kTreeReadsOutOfTimeText);
  }

 private:
  ScanContext context_;
};

}  // namespace

AtspiBackend::AtspiBackend(AtspiOptions options)
    : options_(std::move(options)), shared_(std::make_shared<SharedState>()) {}

AtspiBackend::~AtspiBackend() = default;

std::unique_ptr<AccessibilitySource> AtspiBackend::scan_source(WindowSource& windows, WindowGeometry window_geometry) {
  // shared_from_this needs the backend to be owned by a shared_ptr, as make_atspi_backend makes
  // it; every source keeps the backend alive.
  return std::make_unique<AtspiScanSource>(shared_from_this(), windows, std::move(window_geometry));
}

namespace {

// Calls `f` with the session bus (connected again when the bus closed it), under its lock.
template <class F>
auto with_session_bus(SharedState& shared, const AtspiOptions& options, F f) -> decltype(f(nullptr)) {
  // The lock serializes every use of the session bus across scans; a bus never opened or since
  // closed is opened again, and a failed open returns its error without calling f.
  std::lock_guard lock(shared.bus_mutex);
  if (!shared.session_bus || sd_bus_is_open(shared.session_bus.get()) <= 0) {
    auto bus = sdbus::open_session_bus(options.session_bus_address);
    if (!bus) return std::unexpected(bus.error());
    shared.session_bus = std::move(*bus);
  }
  return f(shared.session_bus.get());
}

}  // namespace

void AtspiBackend::observe_switch(std::chrono::milliseconds timeout) {
  auto enabled = with_session_bus(*shared_, options_, [&](sd_bus* bus) { return atspi::read_accessibility_enabled(bus, timeout); });
  const std::int64_t now = now_epoch_millis();
  std::lock_guard lock(shared_->mutex);
  // A failed read leaves the switch unknown; it counts as unavailable only when the error text
  // begins with that exact phrase.
  if (!enabled) {
    shared_->enabled.reset();
    shared_->switch_problem = enabled.error();
    shared_->unavailable = enabled.error().starts_with("the session has no accessibility bus");
    return;
  }
  shared_->unavailable = false;
  shared_->switch_problem.clear();
  // An off read moves off_until to now and clears on_since; an on read after an off one sets
  // on_since to now; an on read after another on read or an unknown one leaves on_since as it was.
  // Example: off read at 1000 and on read at 5000 give off_until 1000 and on_since 5000.
  if (!*enabled) {
    shared_->off_until = now;
    shared_->on_since.reset();
  } else if (shared_->enabled == false) {
    // It went on since the last read: some moment between the two.
    shared_->on_since = now;
  }
  shared_->enabled = *enabled;
}

AccessibilityStatus AtspiBackend::status() {
  // The switch is read afresh at each call, with the full call timeout rather than a scan's limit.
  observe_switch(options_.call_timeout);
  AccessibilityStatus status;
  std::lock_guard lock(shared_->mutex);
  status.switched_on_at = shared_->switched_on_at;
  // Unavailable wins over everything; a switch that is unknown but not unavailable leaves the
  // state Unknown with the read's problem. NotNeeded is never given here.
  if (shared_->unavailable) {
    status.state = AccessibilityStatus::State::Unavailable;
    status.problem = shared_->switch_problem;
  } else if (shared_->enabled) {
    status.state = *shared_->enabled ? AccessibilityStatus::State::On : AccessibilityStatus::State::Off;
  } else {
    status.problem = shared_->switch_problem;
  }
  return status;
}

Result<void> AtspiBackend::switch_on() {
  // The times taken before and after the call bracket the switch: a program started between them
  // falls under neither time rule of missing_tree_text.
  const std::int64_t before = now_epoch_millis();
  auto switched = with_session_bus(*shared_, options_, [&](sd_bus* bus) {
    return atspi::switch_accessibility_on(bus, options_.call_timeout);
  });
  if (!switched) return switched;
  const std::int64_t after = now_epoch_millis();
  std::lock_guard lock(shared_->mutex);
  shared_->enabled = true;
  shared_->off_until = before;
  shared_->on_since = after;
  shared_->switched_on_at = after;
  return {};
}

void AtspiBackend::note_switched_on(std::int64_t epoch_millis) {
  std::lock_guard lock(shared_->mutex);
  shared_->switched_on_at = epoch_millis;
  // It was off right before.
  if (!shared_->off_until || *shared_->off_until < epoch_millis) shared_->off_until = epoch_millis;
  if (shared_->on_since && *shared_->on_since < *shared_->off_until) shared_->on_since.reset();
}

Result<std::unique_ptr<atspi::Connection>> AtspiBackend::connect(std::chrono::milliseconds timeout) {
  return with_session_bus(*shared_, options_, [&](sd_bus* bus) { return atspi::Connection::open(bus, timeout); });
}

std::shared_ptr<AtspiBackend> make_atspi_backend(AtspiOptions options) {
  return std::make_shared<AtspiBackend>(std::move(options));
}

std::unique_ptr<AccessibilitySource> make_atspi_accessibility_source(WindowSource& windows, AtspiOptions options) {
  // The geometry is copied before the options are moved into the backend.
  WindowGeometry geometry = options.window_geometry;
  // The backend lives only as long as the returned source, which holds it through its context.
  return make_atspi_backend(std::move(options))->scan_source(windows, std::move(geometry));
}

}  // namespace tovik::platform
