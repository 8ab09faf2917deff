// Roles, control types and match rules of the AT-SPI2 backend.
#include "platform/linux/atspi_roles.hpp"

#include <algorithm>

namespace tovik::platform::atspi {
namespace {

// Control types outside the interface's named list, numbered as the system numbers them.
constexpr ControlType type_number(std::int32_t n) { return static_cast<ControlType>(n); }
// Control types without a named enumerator, made by casting their numbers; they appear only in the
// table below.
constexpr ControlType kCheckBoxType = type_number(50002), kComboBoxType = type_number(50003),
                      kMenuType = type_number(50009), kMenuBarType = type_number(50010),
                      kMenuItemType = type_number(50011), kProgressBarType = type_number(50012),
                      kRadioButtonType = type_number(50013), kScrollBarType = type_number(50014),
                      kSpinnerType = type_number(50016), kStatusBarType = type_number(50017),
                      kTabType = type_number(50018), kTabItemType = type_number(50019),
                      kToolBarType = type_number(50021), kToolTipType = type_number(50022),
                      kTreeType = type_number(50023), kTreeItemType = type_number(50024),
                      kTableType = type_number(50036), kSeparatorType = type_number(50038);

// One row of the table: an AT-SPI role and the control type it reports as.
struct RoleType {
  std::uint32_t role;
  ControlType type;
};

// Text covers the text leaves and the blocks that hold text; Group the generic containers of
// pages and toolkits; Pane the scrolling and layering containers; Window the top levels.
constexpr RoleType kRoleTypes[] = {
    {role::kDocumentFrame, ControlType::Document}, {role::kDocumentWeb, ControlType::Document},
    {role::kDocumentText, ControlType::Document},         {role::kDocumentSpreadsheet, ControlType::Document},
    {role::kDocumentPresentation, ControlType::Document}, {role::kDocumentEmail, ControlType::Document},
    {role::kEntry, ControlType::Edit},                    {role::kPasswordText, ControlType::Edit},
    {role::kEditbar, ControlType::Edit},                  {role::kText, ControlType::Text},
    {role::kStatic, ControlType::Text},                   {role::kSection, ControlType::Text},
    {role::kLabel, ControlType::Text},                    {role::kParagraph, ControlType::Text},
    {role::kHeading, ControlType::Text},                  {role::kSlider, ControlType::Slider},
    {role::kPushButton, ControlType::Button},             {role::kToggleButton, ControlType::Button},
    {role::kPushButtonMenu, ControlType::Button},         {role::kList, ControlType::List},
    {role::kListBox, ControlType::List},                  {role::kListItem, ControlType::ListItem},
    {role::kLink, ControlType::Hyperlink},                {role::kImage, ControlType::Image},
    {role::kIcon, ControlType::Image},                    {role::kImageMap, ControlType::Image},
    {role::kGrouping, ControlType::Group},                {role::kPanel, ControlType::Group},
    {role::kForm, ControlType::Group},                    {role::kFiller, ControlType::Group},
    {role::kLandmark, ControlType::Group},                {role::kArticle, ControlType::Group},
    {role::kBlockQuote, ControlType::Group},              {role::kScrollPane, ControlType::Pane},
    {role::kSplitPane, ControlType::Pane},                {role::kLayeredPane, ControlType::Pane},
    {role::kRootPane, ControlType::Pane},                 {role::kGlassPane, ControlType::Pane},
    {role::kViewport, ControlType::Pane},                 {role::kInternalFrame, ControlType::Pane},
    {role::kOptionPane, ControlType::Pane},               {role::kFrame, ControlType::Window},
    {role::kWindow, ControlType::Window},                 {role::kDialog, ControlType::Window},
    {role::kCheckBox, kCheckBoxType},                     {role::kComboBox, kComboBoxType},
    {role::kMenu, kMenuType},                             {role::kPopupMenu, kMenuType},
    {role::kMenuBar, kMenuBarType},                       {role::kMenuItem, kMenuItemType},
    {role::kProgressBar, kProgressBarType},               {role::kLevelBar, kProgressBarType},
    {role::kRadioButton, kRadioButtonType},               {role::kScrollBar, kScrollBarType},
    {role::kSpinButton, kSpinnerType},                    {role::kStatusBar, kStatusBarType},
    {role::kPageTabList, kTabType},                       {role::kPageTab, kTabItemType},
    {role::kToolBar, kToolBarType},                       {role::kToolTip, kToolTipType},
    {role::kTree, kTreeType},                             {role::kTreeItem, kTreeItemType},
    {role::kTable, kTableType},                           {role::kSeparator, kSeparatorType},
};

// A linear search; the role lists are small.
bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Every role that has a control type other than Custom.
std::vector<std::uint32_t> typed_roles() {
  // Used by `rule_for_type` as the exclusion list that leaves exactly the roles without a table
  // entry, the ones reported as Custom.
  std::vector<std::uint32_t> out;
  for (const RoleType& r : kRoleTypes) out.push_back(r.role);
  return out;
}

// The roles an object may have to pass `rule`'s role part (over all known roles).
std::vector<std::uint32_t> allowed_roles(const Rule& rule) {
  // A role is kept when its being listed differs from `roles_excluded`: with {3} and no exclusion
  // the result is {3}, while with {3} excluded it is every other role below role::kCount. Listed
  // roles at or above kCount are dropped in both cases.
  std::vector<std::uint32_t> out;
  for (std::uint32_t r = 0; r < role::kCount; ++r) {
    if (contains(rule.roles, r) != rule.roles_excluded) out.push_back(r);
  }
  return out;
}

// Custom cannot be named by its own roles, so it is said as "none of the typed roles". Any other
// type lists the table's roles for it, for example the six Document roles; a type with no roles
// yields a rule that matches nothing.
std::optional<Rule> rule_for_type(ControlType type) {
  Rule rule;
  if (type == ControlType::Custom) {
    rule.roles = typed_roles();
    rule.roles_excluded = true;
    return rule;
  }
  rule.roles = roles_of_control_type(type);
  rule.matches_nothing = rule.roles.empty();
  return rule;
}

// Both rules at once; none when the two cannot be said as one rule.
std::optional<Rule> both(Rule a, const Rule& b) {
  // Attributes join by key: a key missing from `a` is added, the same key with the same value is
  // kept once, and the same key with different values, such as class=x and class=y, makes the rule
  // match nothing.
  if (a.matches_nothing || b.matches_nothing) return Rule{.matches_nothing = true};
  for (const auto& attr : b.attributes) {
    const auto same_key = std::find_if(a.attributes.begin(), a.attributes.end(),
                                       [&](const auto& x) { return x.first == attr.first; });
    if (same_key == a.attributes.end()) {
      a.attributes.push_back(attr);
    } else if (same_key->second != attr.second) {
      return Rule{.matches_nothing = true};
    }
  }
  // A rule has a role part when it lists roles or excludes some; an empty list that excludes
  // nothing places no limit on roles.
  const bool a_roles = !a.roles.empty() || a.roles_excluded;
  const bool b_roles = !b.roles.empty() || b.roles_excluded;
  if (b_roles && !a_roles) {
    a.roles = b.roles;
    a.roles_excluded = b.roles_excluded;
  } else if (a_roles && b_roles) {
    std::vector<std::uint32_t> common;
    const auto from_b = allowed_roles(b);
    for (std::uint32_t r : allowed_roles(a)) {
      if (contains(from_b, r)) common.push_back(r);
    }
    a.roles = std::move(common);
    a.roles_excluded = false;
    if (a.roles.empty()) a.matches_nothing = true;
  }
  return a;
}

}  // namespace

// Roles that have no table entry report as Custom.
ControlType control_type_of_role(std::uint32_t r) {
  for (const RoleType& entry : kRoleTypes) {
    if (entry.role == r) return entry.type;
  }
  return ControlType::Custom;
}

// Roles come in table order; a type without entries gives an empty list.
std::vector<std::uint32_t> roles_of_control_type(ControlType type) {
  std::vector<std::uint32_t> out;
  for (const RoleType& entry : kRoleTypes) {
    if (entry.type == type) out.push_back(entry.role);
  }
  return out;
}

// True for the six document roles in the table.
bool is_document_role(std::uint32_t r) { return control_type_of_role(r) == ControlType::Document; }

// Wider than the Edit control type: it also takes in combo boxes, plain text, autocomplete and
// spin buttons.
bool is_editable_text_role(std::uint32_t r) {
  return r == role::kEntry || r == role::kPasswordText || r == role::kEditbar || r == role::kComboBox ||
         r == role::kText || r == role::kAutocomplete || r == role::kSpinButton;
}

// Roles that carry a value within a range. Spin buttons count both here and as editable text.
bool is_range_role(std::uint32_t r) {
  return r == role::kSlider || r == role::kScrollBar || r == role::kProgressBar || r == role::kSpinButton ||
         r == role::kDial || r == role::kLevelBar;
}

// Translates a condition into a single match rule when one can say it, and returns none otherwise.
// True becomes the empty rule, which limits nothing; class and automation id become the object's
// "class" and "id" attributes.
std::optional<Rule> rule_for(const Condition& condition) {
  switch (condition.kind) {
    case Condition::Kind::True: return Rule{};
    case Condition::Kind::ControlTypeIs: return rule_for_type(condition.control_type);
    case Condition::Kind::ClassNameIs: return Rule{.attributes = {{"class", condition.text}}};
    case Condition::Kind::AutomationIdIs: return Rule{.attributes = {{"id", condition.text}}};
    // Folds the operands one by one into a rule that starts out empty, so an empty AllOf matches
    // everything; if any operand cannot be said as a rule, neither can the whole.
    case Condition::Kind::AllOf: {
      Rule rule;
      for (const Condition& operand : condition.operands) {
        auto r = rule_for(operand);
        if (!r) return std::nullopt;
        auto merged = both(std::move(rule), *r);
        if (!merged) return std::nullopt;
        rule = std::move(*merged);
      }
      return rule;
    }
    case Condition::Kind::AnyOf: {
      // Only control types combine into one rule (any of their roles).
      Rule rule{.matches_nothing = true};
      for (const Condition& operand : condition.operands) {
        if (operand.kind != Condition::Kind::ControlTypeIs || operand.control_type == ControlType::Custom) {
          return std::nullopt;
        }
        // Roles shared by two types are added only once.
        for (std::uint32_t r : roles_of_control_type(operand.control_type)) {
          if (!contains(rule.roles, r)) rule.roles.push_back(r);
        }
      }
      rule.matches_nothing = rule.roles.empty();
      return rule;
    }
  }
  // Reached only for a kind that none of the cases above handles.
  return std::nullopt;
}

// The first entry with the key wins.
std::optional<std::string> attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                     std::string_view key) {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Checks a condition against facts already fetched, with the same meaning `rule_for` gives it: an
// empty AnyOf is false, an empty AllOf is true.
bool condition_matches(const Condition& c, const ObjectFacts& facts) {
  switch (c.kind) {
    case Condition::Kind::True: return true;
    case Condition::Kind::ControlTypeIs:
      // An object whose role is unknown matches no control type, not even Custom.
      return facts.role && control_type_of_role(*facts.role) == c.control_type;
    // A missing attribute is an empty optional, which never equals the text, so the condition is
    // false.
    case Condition::Kind::ClassNameIs: return attribute(facts.attributes, "class") == c.text;
    case Condition::Kind::AutomationIdIs: return attribute(facts.attributes, "id") == c.text;
    case Condition::Kind::AnyOf:
      return std::any_of(c.operands.begin(), c.operands.end(),
                         [&](const Condition& o) { return condition_matches(o, facts); });
    case Condition::Kind::AllOf:
      return std::all_of(c.operands.begin(), c.operands.end(),
                         [&](const Condition& o) { return condition_matches(o, facts); });
  }
  return false;
}

// Tells whether the objects' attributes must be fetched to evaluate the condition; only class and
// automation id look at them, at any depth.
bool condition_needs_attributes(const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::True:
    case Condition::Kind::ControlTypeIs: return false;
    case Condition::Kind::ClassNameIs:
    case Condition::Kind::AutomationIdIs: return true;
    case Condition::Kind::AnyOf:
    case Condition::Kind::AllOf:
      return std::any_of(c.operands.begin(), c.operands.end(), condition_needs_attributes);
  }
  return false;
}

// Packs the roles into a bit set of 32-bit words, with role r at bit r % 32 of word r / 32, and
// the number of words rounded up from role::kCount. Example: role 33 sets bit 1 of word 1. Roles
// at or beyond kCount are dropped, and the words come back as signed integers with their bits
// unchanged.
std::vector<std::int32_t> role_bits(const std::vector<std::uint32_t>& roles) {
  std::vector<std::uint32_t> words((role::kCount + 31) / 32, 0);
  for (std::uint32_t r : roles) {
    if (r < role::kCount) words[r / 32] |= 1u << (r % 32);
  }
  return std::vector<std::int32_t>(words.begin(), words.end());
}

}  // namespace tovik::platform::atspi
