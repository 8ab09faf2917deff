// How AT-SPI2's vocabulary maps onto the accessibility interface the readers use: roles to
// control types, search conditions to Collection match rules (or to a test of our own where a
// rule cannot say it), and which roles carry a value. Pure functions, no bus.
// Depends on the platform's accessibility interface only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility_source.hpp"

namespace tovik::platform::atspi {

// AT-SPI2 role numbers (AtspiRole) that the mapping names.
namespace role {
inline constexpr std::uint32_t kCheckBox = 7, kComboBox = 11, kDial = 15, kDialog = 16, kFiller = 20,
                               kFrame = 23, kGlassPane = 24, kIcon = 26, kImage = 27, kInternalFrame = 28,
                               kLabel = 29, kLayeredPane = 30, kList = 31, kListItem = 32, kMenu = 33,
                               kMenuBar = 34, kMenuItem = 35, kOptionPane = 36, kPageTab = 37,
                               kPageTabList = 38, kPanel = 39, kPasswordText = 40, kPopupMenu = 41,
                               kProgressBar = 42, kPushButton = 43, kRadioButton = 44, kRootPane = 46,
                               kScrollBar = 48, kScrollPane = 49, kSeparator = 50, kSlider = 51,
                               kSpinButton = 52, kSplitPane = 53, kStatusBar = 54, kTable = 55,
                               kText = 61, kToggleButton = 62, kToolBar = 63, kToolTip = 64, kTree = 65,
                               kViewport = 68, kWindow = 69, kParagraph = 73, kAutocomplete = 76,
                               kEditbar = 77, kEntry = 79, kDocumentFrame = 82, kHeading = 83,
                               kSection = 85, kForm = 87, kLink = 88, kTreeItem = 91,
                               kDocumentSpreadsheet = 92, kDocumentPresentation = 93, kDocumentText = 94,
                               kDocumentWeb = 95, kDocumentEmail = 96, kListBox = 98, kGrouping = 99,
                               kImageMap = 100, kLevelBar = 103, kBlockQuote = 105, kArticle = 109,
                               kLandmark = 110, kStatic = 116, kPushButtonMenu = 129;
inline constexpr std::uint32_t kCount = 130;  // roles at or above this are unknown to us
}  // namespace role

// The control type of a role; Custom for a role the interface has no type for.
ControlType control_type_of_role(std::uint32_t role);
// Every role whose control type is `type` (for Custom: none; see `Rule::roles_excluded`).
std::vector<std::uint32_t> roles_of_control_type(ControlType type);

bool is_document_role(std::uint32_t role);
// Roles whose value is their text (single-line entries and the like).
bool is_editable_text_role(std::uint32_t role);
// Roles that implement the Value interface for a range.
bool is_range_role(std::uint32_t role);

// A Collection match rule: the roles (any of them; with `roles_excluded`, none of them) and
// object attributes that must all be present with these exact values.
struct Rule {
  std::vector<std::uint32_t> roles{};
  bool roles_excluded = false;
  std::vector<std::pair<std::string, std::string>> attributes{};
  bool matches_nothing = false;
};

// The rule for `condition`, or none when a rule cannot express it (the search then walks).
std::optional<Rule> rule_for(const Condition& condition);

// What a test of our own needs of one object.
struct ObjectFacts {
  std::optional<std::uint32_t> role{};
  std::vector<std::pair<std::string, std::string>> attributes{};
};
bool condition_matches(const Condition& condition, const ObjectFacts& facts);
// Whether the test needs the object's attributes (else the role is enough).
bool condition_needs_attributes(const Condition& condition);

// The value of the attribute `key`, when present.
std::optional<std::string> attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                     std::string_view key);

// The role bit set of a rule as Collection wants it: bit n of the words is role n.
std::vector<std::int32_t> role_bits(const std::vector<std::uint32_t>& roles);

}  // namespace tovik::platform::atspi
