// Accessibility trees of windows, the way the player readers search them: an automation object,
// the element of a window, cache requests over the raw view, cached searches of descendants by
// condition, cached properties and the value pattern's value. Every step that can fail reports
// its own error, since the readers react differently to each. Depends only on the standard library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_source.hpp"

namespace tovik::platform {

// Control types, numbered as the system numbers them (other numbers may occur).
enum class ControlType : std::int32_t {
  Button = 50000, Edit = 50004, Hyperlink = 50005, Image = 50006, ListItem = 50007,
  List = 50008, Slider = 50015, Text = 50020, Custom = 50025, Group = 50026,
  Document = 50030, Window = 50032, Pane = 50033,
};

enum class Property { Name, ClassName, AutomationId, ControlType, RangeValue, RangeMaximum };

// An element's properties. Read from an element found with a cache request, a property is
// present only when the request cached it and it could be read.
struct ElementProperties {
  std::optional<std::string> name{};
  std::optional<std::string> class_name{};
  std::optional<std::string> automation_id{};
  std::optional<ControlType> control_type{};
  std::optional<double> range_value{};
  std::optional<double> range_maximum{};
};

// Which properties a search caches for the elements it finds; the tree filter is the raw view.
struct CacheRequest {
  std::vector<Property> properties{};
};

// A search condition: always true, a property equal to a value (texts compared exactly), or any
// or all of several conditions.
struct Condition {
  enum class Kind { True, ControlTypeIs, ClassNameIs, AutomationIdIs, AnyOf, AllOf };
  Kind kind = Kind::True;
  ControlType control_type{};
  std::string text{};
  std::vector<Condition> operands{};

  static Condition always() { return {}; }
  static Condition control_type_is(ControlType t) { return {Kind::ControlTypeIs, t, {}, {}}; }
  static Condition class_name_is(std::string s) { return {Kind::ClassNameIs, {}, std::move(s), {}}; }
  static Condition automation_id_is(std::string s) {
    return {Kind::AutomationIdIs, {}, std::move(s), {}};
  }
  static Condition any_of(std::vector<Condition> c) { return {Kind::AnyOf, {}, {}, std::move(c)}; }
  static Condition all_of(std::vector<Condition> c) { return {Kind::AllOf, {}, {}, std::move(c)}; }
};

class Element;
using ElementPtr = std::shared_ptr<Element>;

// The elements a search found; counting them and fetching each can fail on their own.
class ElementArray {
 public:
  virtual ~ElementArray() = default;
  virtual Result<std::size_t> length() = 0;
  virtual Result<ElementPtr> element(std::size_t index) = 0;
};

class Element {
 public:
  virtual ~Element() = default;
  // The properties cached when the element was found (nothing for a window's own element).
  virtual const ElementProperties& cached() const = 0;
  // The current value of the value pattern (an element without one gives an error).
  virtual Result<std::string> current_value() = 0;
  // All descendants matching `condition`, in tree order, with `cache`'s properties.
  virtual Result<std::unique_ptr<ElementArray>> find_all_descendants(const Condition& condition,
                                                                     const CacheRequest& cache) = 0;
  // The first such descendant; a null pointer when none matches.
  virtual Result<ElementPtr> find_first_descendant(const Condition& condition,
                                                   const CacheRequest& cache) = 0;
};

// One automation object, made per reader or per window as the readers need.
class Automation {
 public:
  virtual ~Automation() = default;
  virtual Result<ElementPtr> element_from_window(WindowHandle window) = 0;
  virtual Result<CacheRequest> create_cache_request(std::vector<Property> properties) = 0;
  // Why `window`, whose element could not be made, has no accessibility tree at all, in words
  // for the user (for example a browser started before accessibility was switched on); none
  // when its element failed for another reason or the backend cannot tell.
  virtual std::optional<std::string> missing_tree_reason(WindowHandle window) {
    (void)window;
    return std::nullopt;
  }
};

// What a read says once the scan's time for tree reads has run out.
inline constexpr std::string_view kTreeReadsOutOfTimeText =
    "this scan's time for accessibility reads ran out before the window was read (programs on the "
    "accessibility bus answered too slowly); the next scan reads it again";

// The accessibility trees as one scan reads them. A source serves one scan.
class AccessibilitySource {
 public:
  virtual ~AccessibilitySource() = default;
  virtual Result<std::unique_ptr<Automation>> create_automation() = 0;
  // Asks the window once for its accessible object, which makes some programs (browsers)
  // build their accessibility tree; the object itself is released at once.
  virtual Result<void> accessible_object_from_window(WindowHandle window) = 0;
  // Bounds all later tree reads through this source, those of automation objects made earlier
  // included, by one deadline of the monotonic clock: a read that would end after it is cut
  // short and fails with kTreeReadsOutOfTimeText.
  virtual void limit_tree_reads(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // kTreeReadsOutOfTimeText once the deadline has passed; none before (or without one).
  virtual std::optional<std::string> reads_stopped() { return std::nullopt; }
};

}  // namespace tovik::platform
