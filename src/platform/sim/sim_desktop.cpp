// The scripted desktop's three sources. The scene never changes after construction; only the
// call counts do, under one lock, so that two scans may read the same desktop at once.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/sim/sim_desktop.hpp"

namespace tovik::platform {

// Shared by all three sources and every element and array object through shared_ptr. The maps
// point into scene and, for roots, into the map's own nodes, which std::map never moves, so scene
// must not change after indexing.
struct SimState {
  SimScene scene;
  const Clock* clock = nullptr;
  std::map<WindowHandle, const SimWindow*> windows;  // every window, child windows included
  std::map<WindowHandle, SimElement> roots;          // each window's own element
  std::map<std::uint32_t, const SimProcess*> processes;

  // Guards only counts; the scene and the index maps are read without the lock because nothing
  // writes them after construction.
  mutable std::mutex mutex;
  std::map<std::pair<const void*, std::string>, std::uint32_t, std::less<>> counts;

  // Counts one call of `step` on `object`; the error text when this call is scripted to fail.
  std::optional<std::string> call(const void* object, const SimFailures& fail, std::string_view step) {
    // The count is raised before the script is checked, so calls that fail are counted too. Counts
    // are kept per object and per step, and are numbered from 1. An empty calls list fails every
    // call; otherwise only the listed numbers fail, so {2} fails the second "title" on that window
    // while the first and third succeed.
    std::uint32_t n = 0;
    {
      std::lock_guard lock(mutex);
      n = ++counts[{object, std::string(step)}];
    }
    const auto it = fail.find(step);
    if (it == fail.end()) return std::nullopt;
    const auto& calls = it->second.calls;
    if (calls.empty() || std::find(calls.begin(), calls.end(), n) != calls.end()) return it->second.text;
    return std::nullopt;
  }
  // A step never called reads as 0.
  std::uint32_t count(const void* object, std::string_view step) const {
    std::lock_guard lock(mutex);
    const auto it = counts.find(std::make_pair(object, std::string(step)));
    return it == counts.end() ? 0 : it->second;
  }
  // Returns null for an unknown handle; child windows are found too, since index_windows records
  // them.
  const SimWindow* window(WindowHandle handle) const {
    const auto it = windows.find(handle);
    return it == windows.end() ? nullptr : it->second;
  }
};

namespace {

// Passed for steps that are counted but can never be scripted to fail.
const SimFailures kNoFailures;
constexpr const char* kInvalidHandle = "invalid window handle";

template <class T>
Result<T> failed(std::string text) {
  return std::unexpected(std::move(text));
}

// Recurses into child windows. Each window gets a made-up root element named after its title with
// control type Window, and only the element-level failures (find_all, find_first, length, value)
// are copied to it, because those calls are keyed by the root element and not by the window.
void index_windows(SimState& state, const std::vector<SimWindow>& windows) {
  for (const auto& w : windows) {
    state.windows[w.handle] = &w;
    SimElement root;
    root.properties = {.name = w.title, .class_name = "", .automation_id = "",
                       .control_type = ControlType::Window, .range_value = std::nullopt,
                       .range_maximum = std::nullopt};
    root.children = w.elements;
    for (const auto& [step, failure] : w.fail) {
      if (step == "find_all" || step == "find_first" || step == "length" || step == "value") {
        root.fail.emplace(step, failure);
      }
    }
    state.roots.emplace(w.handle, std::move(root));
    index_windows(state, w.children);
  }
}

// Depth-first in pre-order, collecting all descendants, not only direct children: for A → B → C,
// child_windows(A) gives {B, C}.
void collect_children(const std::vector<SimWindow>& windows, std::vector<WindowHandle>& out) {
  for (const auto& w : windows) {
    out.push_back(w.handle);
    collect_children(w.children, out);
  }
}

// AnyOf with no operands is false and AllOf with none is true, as std::any_of and std::all_of
// give.
bool matches(const Condition& c, const ElementProperties& p) {
  switch (c.kind) {
    case Condition::Kind::True: return true;
    case Condition::Kind::ControlTypeIs: return p.control_type == c.control_type;
    case Condition::Kind::ClassNameIs: return p.class_name == c.text;
    case Condition::Kind::AutomationIdIs: return p.automation_id == c.text;
    case Condition::Kind::AnyOf:
      return std::any_of(c.operands.begin(), c.operands.end(), [&](const Condition& o) { return matches(o, p); });
    case Condition::Kind::AllOf:
      return std::all_of(c.operands.begin(), c.operands.end(), [&](const Condition& o) { return matches(o, p); });
  }
  return false;
}

// Pre-order and excluding `e` itself, so the front of `out` is the first match in document order.
void collect_descendants(const SimElement& e, const Condition& c, std::vector<const SimElement*>& out) {
  for (const auto& child : e.children) {
    if (matches(c, child.properties)) out.push_back(&child);
    collect_descendants(child, c, out);
  }
}

// What a cache request copies from an element: the requested properties that can be read.
ElementProperties cached_properties(const SimElement& e, const CacheRequest& cache) {
  // A property that was not requested, or that the script marks unreadable, keeps its default
  // value.
  ElementProperties out;
  auto wanted = [&](Property p) {
    return std::find(cache.properties.begin(), cache.properties.end(), p) != cache.properties.end() &&
           std::find(e.unreadable.begin(), e.unreadable.end(), p) == e.unreadable.end();
  };
  const auto& p = e.properties;
  if (wanted(Property::Name)) out.name = p.name;
  if (wanted(Property::ClassName)) out.class_name = p.class_name;
  if (wanted(Property::AutomationId)) out.automation_id = p.automation_id;
  if (wanted(Property::ControlType)) out.control_type = p.control_type;
  if (wanted(Property::RangeValue)) out.range_value = p.range_value;
  if (wanted(Property::RangeMaximum)) out.range_maximum = p.range_maximum;
  return out;
}

// Holding state_ keeps the scene, and with it element_, alive for as long as this object lives.
class SimElementObject final : public Element {
 public:
  SimElementObject(std::shared_ptr<SimState> state, const SimElement* element, ElementProperties cached)
      : state_(std::move(state)), element_(element), cached_(std::move(cached)) {}

  const ElementProperties& cached() const override { return cached_; }

  Result<std::string> current_value() override {
    // The failure check comes before the value check, so the call is counted even for an element
    // with no value.
    if (auto f = state_->call(element_, element_->fail, "value")) return failed<std::string>(*f);
    if (!element_->value) return failed<std::string>("the element has no value pattern");
    return *element_->value;
  }

  Result<std::unique_ptr<ElementArray>> find_all_descendants(const Condition& condition,
                                                             const CacheRequest& cache) override;
  Result<ElementPtr> find_first_descendant(const Condition& condition, const CacheRequest& cache) override {
    // No match returns an empty ElementPtr as a success, not an error.
    if (auto f = state_->call(element_, element_->fail, "find_first")) return failed<ElementPtr>(*f);
    std::vector<const SimElement*> found;
    collect_descendants(*element_, condition, found);
    if (found.empty()) return ElementPtr{};
    return std::make_shared<SimElementObject>(state_, found.front(), cached_properties(*found.front(), cache));
  }

 private:
  std::shared_ptr<SimState> state_;
  const SimElement* element_;
  ElementProperties cached_;
};

// length failures are scripted on the searched element, and fetch failures on each found element.
class SimElementArray final : public ElementArray {
 public:
  SimElementArray(std::shared_ptr<SimState> state, const SimElement* searched,
                  std::vector<const SimElement*> found, CacheRequest cache)
      : state_(std::move(state)), searched_(searched), found_(std::move(found)), cache_(std::move(cache)) {}

  Result<std::size_t> length() override {
    if (auto f = state_->call(searched_, searched_->fail, "length")) return failed<std::size_t>(*f);
    return found_.size();
  }
  Result<ElementPtr> element(std::size_t index) override {
    // Checked before counting, so an out-of-range index is not counted as a fetch.
    if (index >= found_.size()) return failed<ElementPtr>("index out of range");
    const SimElement* e = found_[index];
    if (auto f = state_->call(e, e->fail, "fetch")) return failed<ElementPtr>(*f);
    return std::make_shared<SimElementObject>(state_, e, cached_properties(*e, cache_));
  }

 private:
  std::shared_ptr<SimState> state_;
  const SimElement* searched_;
  std::vector<const SimElement*> found_;
  CacheRequest cache_;
};

Result<std::unique_ptr<ElementArray>> SimElementObject::find_all_descendants(const Condition& condition,
                                                                             const CacheRequest& cache) {
  // Counted on the searched element, so calls(window, "find_all") on the window itself stays 0.
  if (auto f = state_->call(element_, element_->fail, "find_all")) {
    return failed<std::unique_ptr<ElementArray>>(*f);
  }
  std::vector<const SimElement*> found;
  collect_descendants(*element_, condition, found);
  return std::make_unique<SimElementArray>(state_, element_, std::move(found), cache);
}

class SimMediaSessionSource final : public MediaSessionSource {
 public:
  explicit SimMediaSessionSource(std::shared_ptr<SimState> state) : state_(std::move(state)) {}

  Result<std::vector<MediaSession>> sessions() override {
    if (auto f = state_->call(&state_->scene, state_->scene.fail, "sessions")) {
      return failed<std::vector<MediaSession>>(*f);
    }
    // The clock's wall time in ticks, which is the base for each session's scripted age.
    const std::int64_t now = ticks_from_epoch_millis(state_->clock->epoch_millis());
    std::vector<MediaSession> out;
    for (const auto& s : state_->scene.sessions) {
      MediaSession session = s.session;
      // Applies only when the timeline read succeeded. An age of 2 seconds sets last_updated
      // 20,000,000 ticks before now.
      if (s.updated_ago_seconds && session.timeline) {
        session.timeline->last_updated =
            now - static_cast<std::int64_t>(*s.updated_ago_seconds * kTicksPerSecond);
      }
      // Each scripted failure replaces only its own part, so the other parts of the same session
      // are still returned. Each step is counted once per sessions() call for each session record.
      if (auto f = state_->call(&s, s.fail, "app_id")) session.app_id = std::unexpected(*f);
      if (auto f = state_->call(&s, s.fail, "playback_status")) session.playback_status = std::unexpected(*f);
      if (auto f = state_->call(&s, s.fail, "media_properties")) session.properties = std::unexpected(*f);
      if (auto f = state_->call(&s, s.fail, "timeline")) session.timeline = std::unexpected(*f);
      out.push_back(std::move(session));
    }
    return out;
  }

 private:
  std::shared_ptr<SimState> state_;
};

class SimWindowSource final : public WindowSource {
 public:
  explicit SimWindowSource(std::shared_ptr<SimState> state) : state_(std::move(state)) {}

  // Lists only the scene's top-level windows, in scene order, without their children.
  Result<std::vector<WindowHandle>> top_level_windows() override {
    if (auto f = state_->call(&state_->scene, state_->scene.fail, "top_level_windows")) {
      return failed<std::vector<WindowHandle>>(*f);
    }
    std::vector<WindowHandle> out;
    for (const auto& w : state_->scene.windows) out.push_back(w.handle);
    return out;
  }

  Result<std::vector<WindowHandle>> child_windows(WindowHandle parent) override {
    const SimWindow* w = state_->window(parent);
    if (w == nullptr) return failed<std::vector<WindowHandle>>(kInvalidHandle);
    if (auto f = state_->call(w, w->fail, "child_windows")) return failed<std::vector<WindowHandle>>(*f);
    std::vector<WindowHandle> out;
    collect_children(w->children, out);
    return out;
  }

  std::optional<WindowHandle> foreground_window() override {
    // Counted, but never fails and never returns an error.
    state_->call(&state_->scene, kNoFailures, "foreground_window");
    return state_->scene.foreground;
  }

  bool is_visible(WindowHandle window) override {
    const SimWindow* w = state_->window(window);
    // An unknown handle returns false without counting a call; process_id below returns 0 the same
    // way.
    if (w == nullptr) return false;
    state_->call(w, kNoFailures, "visible");
    return w->visible;
  }

  Result<std::string> window_title(WindowHandle window) override {
    const SimWindow* w = state_->window(window);
    if (w == nullptr) return failed<std::string>(kInvalidHandle);
    if (auto f = state_->call(w, w->fail, "title")) return failed<std::string>(*f);
    return w->title;
  }

  std::uint32_t process_id(WindowHandle window) override {
    const SimWindow* w = state_->window(window);
    if (w == nullptr) return 0;
    state_->call(w, kNoFailures, "process_id");
    return w->pid;
  }

  Result<std::string> process_image_path(std::uint32_t pid) override {
    // Counted on the scene, not per process, and counted even when the pid is unknown.
    state_->call(&state_->scene, kNoFailures, "process_image");
    const auto it = state_->processes.find(pid);
    if (it == state_->processes.end()) return failed<std::string>("the process cannot be opened");
    return it->second->image;
  }

 private:
  std::shared_ptr<SimState> state_;
};

// One scan's time for tree reads.
struct SimReadLimit {
  // Shared by one accessibility source and every automation it creates. `spent` is scripted time
  // added by element_from_window on top of the clock's monotonic time. Without a deadline, reads
  // never run out of time.
  const Clock* clock = nullptr;
  std::optional<MonoTime> deadline;
  std::chrono::milliseconds spent{0};
  // With a deadline 100 ms ahead and windows of read_ms 60, the first read passes (0 < 100), the
  // second passes (60 < 100), and the third is refused (120 ≥ 100), assuming the clock stands
  // still.
  bool out_of_time() const { return deadline && clock->mono() + spent >= *deadline; }
};

class SimAutomation final : public Automation {
 public:
  SimAutomation(std::shared_ptr<SimState> state, std::shared_ptr<SimReadLimit> limit)
      : state_(std::move(state)), limit_(std::move(limit)) {}

  Result<ElementPtr> element_from_window(WindowHandle window) override {
    const SimWindow* w = state_->window(window);
    if (w == nullptr) return failed<ElementPtr>(kInvalidHandle);
    // The time check comes before counting, so a refused read is not counted; the cost below is
    // added even when the call is then scripted to fail.
    if (limit_->out_of_time()) return failed<ElementPtr>(std::string(kTreeReadsOutOfTimeText));
    limit_->spent += std::chrono::milliseconds(w->read_ms);
    if (auto f = state_->call(w, w->fail, "element")) return failed<ElementPtr>(*f);
    // The root element built by index_windows, with nothing cached.
    return std::make_shared<SimElementObject>(state_, &state_->roots.at(window), ElementProperties{});
  }

  Result<CacheRequest> create_cache_request(std::vector<Property> properties) override {
    if (auto f = state_->call(&state_->scene, state_->scene.fail, "create_cache_request")) {
      return failed<CacheRequest>(*f);
    }
    // The request only keeps the property list; cached_properties applies it.
    return CacheRequest{std::move(properties)};
  }

 private:
  std::shared_ptr<SimState> state_;
  std::shared_ptr<SimReadLimit> limit_;
};

class SimAccessibilitySource final : public AccessibilitySource {
 public:
  // Each source gets its own limit, and since desktop() creates new sources, each Desktop has one.
  // `spent` only ever grows over the source's life.
  explicit SimAccessibilitySource(std::shared_ptr<SimState> state)
      : state_(std::move(state)), limit_(std::make_shared<SimReadLimit>(SimReadLimit{state_->clock, std::nullopt, {}})) {}

  Result<std::unique_ptr<Automation>> create_automation() override {
    if (auto f = state_->call(&state_->scene, state_->scene.fail, "create_automation")) {
      return failed<std::unique_ptr<Automation>>(*f);
    }
    return std::make_unique<SimAutomation>(state_, limit_);
  }

  Result<void> accessible_object_from_window(WindowHandle window) override {
    const SimWindow* w = state_->window(window);
    if (w == nullptr) return std::unexpected(std::string(kInvalidHandle));
    // Checks the deadline but adds no scripted time.
    if (limit_->out_of_time()) return std::unexpected(std::string(kTreeReadsOutOfTimeText));
    if (auto f = state_->call(w, w->fail, "accessible_object")) return std::unexpected(*f);
    return {};
  }

  // Only sets the deadline; time already spent still counts against it.
  void limit_tree_reads(std::chrono::steady_clock::time_point deadline) override { limit_->deadline = deadline; }

  std::optional<std::string> reads_stopped() override {
    if (!limit_->out_of_time()) return std::nullopt;
    return std::string(kTreeReadsOutOfTimeText);
  }

 private:
  std::shared_ptr<SimState> state_;
  std::shared_ptr<SimReadLimit> limit_;
};

}  // namespace

SimDesktop::SimDesktop(SimScene scene, const Clock& clock) : state_(std::make_shared<SimState>()) {
  // The scene is moved into the state before indexing, so every stored pointer refers to the
  // state's copy; for duplicate pids the last process wins.
  state_->scene = std::move(scene);
  state_->clock = &clock;
  index_windows(*state_, state_->scene.windows);
  for (const auto& p : state_->scene.processes) state_->processes[p.pid] = &p;
}

SimDesktop::~SimDesktop() = default;

// Each call returns fresh sources over the same state, so call counts are shared by every Desktop
// made from this SimDesktop.
Desktop SimDesktop::desktop() const {
  return Desktop{.media_sessions = std::make_unique<SimMediaSessionSource>(state_),
                 .windows = std::make_unique<SimWindowSource>(state_),
                 .accessibility = std::make_unique<SimAccessibilitySource>(state_)};
}

// Steps counted on the scene: sessions, top_level_windows, foreground_window, process_image,
// create_cache_request and create_automation.
std::uint32_t SimDesktop::calls(std::string_view step) const {
  return state_->count(&state_->scene, step);
}

// Only steps counted on the window itself (such as element, title, child_windows, visible,
// process_id and accessible_object); an unknown handle gives 0.
std::uint32_t SimDesktop::calls(WindowHandle window, std::string_view step) const {
  const SimWindow* w = state_->window(window);
  return w == nullptr ? 0 : state_->count(w, step);
}

}  // namespace tovik::platform
