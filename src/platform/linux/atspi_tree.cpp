// Tree reads over one accessibility-bus session: Collection searches, the bounded walk for
// applications without Collection (Qt has none), property batches and values. Every call goes
// through the session, which bounds it by our own time-out.
#include <algorithm>
#include <unordered_set>

#include "platform/linux/atspi_session.hpp"

namespace tovik::platform::atspi {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Call sites send these interface names as the target interface of a method or property read.
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kDocument = "org.a11y.atspi.Document";
constexpr const char* kValue = "org.a11y.atspi.Value";
// Used when a reply cannot be parsed, and by failure_text when a call ended Ok but its reply was
// unusable.
constexpr const char* kGarbage = "the application answered an accessibility request in an unexpected form";

// Collection's constants.
constexpr std::int32_t kMatchAll = 1, kMatchAny = 2, kMatchNone = 3;
// Collection's canonical sort, which gives the tree order that find_below promises its callers.
constexpr std::uint32_t kSortCanonical = 1;

// Timeout, Gone, Failed and OutOfTime end a whole read. Refused does not, so an object that
// refuses one call is only left without that fact.
bool fatal(CallStatus s) {
  return s == CallStatus::Timeout || s == CallStatus::Gone || s == CallStatus::Failed || s == CallStatus::OutOfTime;
}

// A linear scan, since the wanted list is a handful of properties.
bool wants(const std::vector<Property>& wanted, Property p) {
  return std::find(wanted.begin(), wanted.end(), p) != wanted.end();
}

// Appends a match rule (aiia{ss}iaiiasib). Attributes go as "any", since "all" matches every
// object in the implementations measured; a rule with more than one attribute is checked
// again by the caller.
int append_rule(sd_bus_message* m, const Rule& rule) {
  // The struct's fields are, in order: states, state match, attributes, attribute match, roles,
  // role match, interfaces, interface match and invert. Each append runs only while every earlier
  // one succeeded, so the first negative result is what is returned.
  int r = sd_bus_message_open_container(m, 'r', "aiia{ss}iaiiasib");
  // An empty state set with match-all puts no demand on states.
  if (r >= 0) r = sd_bus_message_append(m, "ai", 0);
  if (r >= 0) r = sd_bus_message_append(m, "i", kMatchAll);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [key, value] : rule.attributes) {
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", key.c_str(), value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  // With no attributes, match-all of an empty set is no constraint. Otherwise "any" is sent, so
  // two attributes match objects that carry either one.
  if (r >= 0) r = sd_bus_message_append(m, "i", rule.attributes.empty() ? kMatchAll : kMatchAny);
  const auto bits = role_bits(rule.roles);
  // The length is in bytes: a role set that needs two 32-bit words is 8 bytes.
  if (r >= 0) r = sd_bus_message_append_array(m, 'i', bits.data(), bits.size() * sizeof(std::int32_t));
  // With no roles and no exclusion there is no role constraint. Excluded roles use "none".
  // Otherwise the match is "any": roles {43, 62} match push buttons and toggle buttons.
  const std::int32_t role_match = rule.roles.empty() && !rule.roles_excluded ? kMatchAll
                                  : rule.roles_excluded                         ? kMatchNone
                                                                                : kMatchAny;
  if (r >= 0) r = sd_bus_message_append(m, "i", role_match);
  // No interfaces with match-all, and invert false, so the interface part filters nothing and the
  // result is not negated.
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_append(m, "i", kMatchAll);
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Gives an empty pointer when the interface and name cannot be appended, as it does when new_call
// itself gives none.
MessagePtr get_property_call(Session& session, const ObjectRef& object, const char* interface, const char* name) {
  MessagePtr m = session.connection().new_call(object, kPropertiesInterface, "Get");
  if (m && sd_bus_message_append(m.get(), "ss", interface, name) < 0) m.reset();
  return m;
}

MessagePtr get_text_call(Session& session, const ObjectRef& object) {
  MessagePtr m = session.connection().new_call(object, kText, "GetText");
  // Offsets 0 and -1 ask for the whole text.
  if (m && sd_bus_message_append(m.get(), "ii", 0, -1) < 0) m.reset();
  return m;
}

// One batch of calls with their targets, so that the session can skip and mark hung ones.
struct Batch {
  std::vector<MessagePtr> calls;
  std::vector<const std::string*> targets;
  // `targets` keeps a pointer into `object`, so the objects must outlive send(). The call and the
  // target at the same index belong together.
  void add(MessagePtr m, const ObjectRef& object) {
    calls.push_back(std::move(m));
    targets.push_back(&object.bus);
  }
  std::vector<Reply> send(Session& session) { return session.call_all(calls, targets); }
};

// Role and attributes of each object, for a test of our own.
Result<std::vector<ObjectFacts>> read_facts(Session& session, const std::vector<ObjectRef>& objects,
                                            bool with_attributes) {
  // Replies are interleaved per object. For objects a and b with attributes, they arrive as [role
  // a, attrs a, role b, attrs b], so b's role is at 1 × 2 = 2.
  Batch batch;
  for (const ObjectRef& o : objects) {
    batch.add(session.connection().new_call(o, kAccessible, "GetRole"), o);
    if (with_attributes) batch.add(session.connection().new_call(o, kAccessible, "GetAttributes"), o);
  }
  auto replies = batch.send(session);
  std::vector<ObjectFacts> facts(objects.size());
  const std::size_t step = with_attributes ? 2 : 1;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Reply& role = replies[i * step];
    if (fatal(role.status)) return std::unexpected(session.failure_text(role));
    // A role that cannot be read leaves `role` empty rather than failing the whole batch.
    if (role.status == CallStatus::Ok) facts[i].role = read_uint32(role.message.get());
    if (!with_attributes) continue;
    Reply& attrs = replies[i * step + 1];
    if (fatal(attrs.status)) return std::unexpected(session.failure_text(attrs));
    if (attrs.status == CallStatus::Ok) {
      if (auto map = read_string_map(attrs.message.get())) facts[i].attributes = std::move(*map);
    }
  }
  return facts;
}

// Every object below `root` in tree order, level by level with one batch per level; an
// object seen twice (a cycle) is taken once, objects of other applications not at all.
Result<std::vector<ObjectRef>> walk_below(Session& session, const ObjectRef& root) {
  // Objects are gathered breadth first, one GetChildren batch per level so that a level costs one
  // round trip. The order is rebuilt depth first at the end. Node 0 is the root.
  std::map<std::size_t, std::vector<std::size_t>> children;  // index -> child indexes
  std::vector<ObjectRef> nodes{root};
  // Objects are identified by path alone, since objects on other buses are skipped anyway.
  std::unordered_set<std::string> seen{root.path};
  std::vector<std::size_t> level{0};
  while (!level.empty()) {
    Batch batch;
    for (std::size_t index : level) batch.add(session.connection().new_call(nodes[index], kAccessible, "GetChildren"), nodes[index]);
    auto replies = batch.send(session);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < level.size(); ++k) {
      Reply& reply = replies[k];
      if (fatal(reply.status)) return std::unexpected(session.failure_text(reply));
      // Only Refused reaches here; that object simply adds no children.
      if (reply.status != CallStatus::Ok) continue;  // an object that vanished has no children
      auto refs = read_refs(reply.message.get(), kMaxObjects);
      if (!refs) return std::unexpected(std::string(kGarbage));
      for (ObjectRef& child : *refs) {
        // A child on another bus, or a path seen before, is dropped. This ends cycles and keeps
        // each object to one position, its first.
        if (child.bus != root.bus || !seen.insert(child.path).second) continue;
        // The count includes the root, so at most kMaxObjects − 1 objects below it are returned.
        if (nodes.size() >= kMaxObjects) {
          return std::unexpected("the accessibility tree is too large to search (more than " +
                                 std::to_string(kMaxObjects) + " objects)");
        }
        children[level[k]].push_back(nodes.size());
        next.push_back(nodes.size());
        nodes.push_back(std::move(child));
      }
    }
    level = std::move(next);
  }
  // Depth first from the root, children in their order.
  std::vector<ObjectRef> order;
  // The root is excluded from the result, hence the − 1.
  order.reserve(nodes.size() - 1);
  std::vector<std::size_t> stack;
  const auto push_children = [&](std::size_t index) {
    const auto it = children.find(index);
    if (it == children.end()) return;
    // Children are pushed in reverse so the first child is popped first. Root → [1, 2] and 1 → [3]
    // give the stack [2, 1], then [2, 3], and the order 1, 3, 2.
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
  };
  push_children(0);
  while (!stack.empty()) {
    const std::size_t index = stack.back();
    stack.pop_back();
    order.push_back(nodes[index]);
    push_children(index);
  }
  return order;
}

// A True condition keeps everything without any bus calls. Otherwise each object's role, and its
// attributes only when the condition needs them, are read in one batch and tested locally.
Result<std::vector<ObjectRef>> keep_matching(Session& session, std::vector<ObjectRef> objects,
                                             const Condition& condition, std::size_t limit) {
  if (condition.kind != Condition::Kind::True) {
    auto facts = read_facts(session, objects, condition_needs_attributes(condition));
    if (!facts) return std::unexpected(facts.error());
    std::vector<ObjectRef> kept;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (condition_matches(condition, (*facts)[i])) kept.push_back(std::move(objects[i]));
    }
    objects = std::move(kept);
  }
  // The limit applies after filtering, so up to `limit` matches are kept, not `limit` candidates.
  if (limit != 0 && objects.size() > limit) objects.resize(limit);
  return objects;
}

}  // namespace

// A usable connection is handed back to the shared pool for the next session. At most two wait
// there; any beyond that are closed with the session.
Session::~Session() {
  if (!connection_ || !connection_->usable()) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->idle.size() < 2) shared_->idle.push_back(std::move(connection_));
}

// If the deadline is 500.3 ms away and the timeout is 2000 ms, the ceiling gives 501 ms and `cut`
// is true. If it is 5 s away, 2000 ms is returned and `cut` stays false.
std::chrono::milliseconds ReadLimit::left(std::chrono::milliseconds timeout, bool& cut) const {
  cut = false;
  const auto until = get();
  if (!until) return timeout;
  const auto now = SteadyClock::now();
  if (now >= *until) {
    cut = true;
    return std::chrono::milliseconds(0);
  }
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
  if (rest >= timeout) return timeout;
  cut = true;
  return rest;
}

std::vector<Reply> Session::call_all(std::vector<MessagePtr>& calls, const std::vector<const std::string*>& targets) {
  bool cut = false;
  // Without a ReadLimit, every batch gets the full configured timeout.
  const auto timeout = limit_ ? limit_->left(config_.call_timeout, cut) : config_.call_timeout;
  // With the deadline already passed, nothing is sent and every reply is OutOfTime.
  if (timeout.count() <= 0) {
    std::vector<Reply> replies(calls.size());
    for (Reply& r : replies) r.status = CallStatus::OutOfTime;
    return replies;
  }
  const auto now = SteadyClock::now();
  std::vector<bool> skipped(calls.size(), false);
  {
    std::lock_guard lock(shared_->mutex);
    // Targets still inside their hung window are skipped: their message is released, and they are
    // reported later as Timeout without waiting on them again.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto it = shared_->hung_until.find(*targets[i]);
      if (it != shared_->hung_until.end() && it->second > now) {
        skipped[i] = true;
        calls[i].reset();
      }
    }
  }
  // The shared lock is not held during the bus round trip, so other sessions are not blocked by a
  // slow application.
  auto replies = connection_->call_all(calls, timeout);
  std::lock_guard lock(shared_->mutex);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (skipped[i]) {
      // A skipped call counts as a hang, so callers see the same failure as when the application
      // was last asked.
      replies[i].status = CallStatus::Timeout;
    } else if (replies[i].status == CallStatus::Timeout) {
      // An application that had less than its full time is not held to have hung.
      if (cut) {
        // A timeout under a shortened budget is charged to the scan's deadline, not to the
        // application.
        replies[i].status = CallStatus::OutOfTime;
      } else {
        // The window runs from the end of this batch; with the default, the application is skipped
        // for 30 s.
        shared_->hung_until[*targets[i]] = SteadyClock::now() + config_.hung_for;
      }
    }
  }
  return replies;
}

Reply Session::call(const ObjectRef& target, MessagePtr message) {
  std::vector<MessagePtr> calls;
  calls.push_back(std::move(message));
  // One call is a batch of one, so it gets the same hung-skip and deadline rules.
  return std::move(call_all(calls, {&target.bus}).front());
}

std::string Session::failure_text(const Reply& reply) const {
  switch (reply.status) {
    case CallStatus::Timeout:
      return "the application did not answer accessibility requests within " +
             std::to_string((config_.call_timeout.count() + 999) / 1000) + " s";
    case CallStatus::Gone: return "the application left the accessibility bus";
    case CallStatus::Refused:
      return "the application refused an accessibility request (" + reply.error_name + ")";
    // An Ok status reaches here only when its reply could not be read.
    case CallStatus::Ok: return kGarbage;
    case CallStatus::OutOfTime: return std::string(kTreeReadsOutOfTimeText);
    // Failed falls through to the lost-connection text after the switch.
    case CallStatus::Failed: break;
  }
  return "the connection to the accessibility bus was lost";
}

Result<std::vector<ObjectRef>> find_below(Session& session, const ObjectRef& root, const Condition& condition,
                                          std::size_t limit) {
  const auto rule = rule_for(condition);
  // A rule that can match nothing returns an empty list without any bus call.
  if (rule && rule->matches_nothing) return std::vector<ObjectRef>{};
  bool collection = rule && !session.config().force_walk;
  if (collection) {
    std::lock_guard lock(session.shared().mutex);
    // An application once found without Collection is walked from then on, for as long as the
    // shared state holds its name.
    collection = !session.shared().without_collection.contains(root.bus);
  }
  if (collection) {
    // Attributes are sent as "any" (see append_rule), so a rule with two or more attributes can
    // return partial matches. All results are then requested, count 0, and filtered locally before
    // the limit is applied.
    const bool recheck = rule->attributes.size() > 1;
    MessagePtr m = session.connection().new_call(root, kCollection, "GetMatches");
    if (m && (append_rule(m.get(), *rule) < 0 ||
              sd_bus_message_append(m.get(), "uib", kSortCanonical,
                                    static_cast<std::int32_t>(recheck ? 0 : limit), 1) < 0)) {
      m.reset();
    }
    if (!m) return std::unexpected(std::string("the accessibility request could not be made"));
    Reply reply = session.call(root, std::move(m));
    if (reply.status == CallStatus::Ok) {
      auto refs = read_refs(reply.message.get(), kMaxObjects);
      if (!refs) return std::unexpected(std::string(kGarbage));
      // The root may appear in the reply, but only objects below it are wanted.
      std::erase(*refs, root);
      if (!recheck) {
        if (limit != 0 && refs->size() > limit) refs->resize(limit);
        return std::move(*refs);
      }
      return keep_matching(session, std::move(*refs), condition, limit);
    }
    // The only non-fatal failure left is Refused, which is taken to mean the application has no
    // Collection.
    if (fatal(reply.status)) return std::unexpected(session.failure_text(reply));
    // The application has no Collection: walk its trees from now on.
    std::lock_guard lock(session.shared().mutex);
    session.shared().without_collection.insert(root.bus);
  }
  // Reached with no rule, with a forced walk, or for an application without Collection.
  auto all = walk_below(session, root);
  if (!all) return std::unexpected(all.error());
  return keep_matching(session, std::move(*all), condition, limit);
}

Result<std::vector<Fetched>> fetch_properties(Session& session, const std::vector<ObjectRef>& objects,
                                              const std::vector<Property>& wanted) {
  std::vector<Fetched> out(objects.size());
  const bool name = wants(wanted, Property::Name);
  const bool range = wants(wanted, Property::RangeValue) || wants(wanted, Property::RangeMaximum);
  const bool attrs = wants(wanted, Property::ClassName) || wants(wanted, Property::AutomationId);
  const bool need_role = name || range || wants(wanted, Property::ControlType);
  // With nothing readable requested, each object gets an empty Fetched and no call is made.
  if (objects.empty() || (!name && !attrs && !need_role)) return out;

  // Round one: role, attributes and name of every object.
  Batch first;
  // Calls per object go in the order role, attributes, name. The read loop below advances `at` in
  // the same order and under the same flags.
  for (const ObjectRef& o : objects) {
    if (need_role) first.add(session.connection().new_call(o, kAccessible, "GetRole"), o);
    if (attrs) first.add(session.connection().new_call(o, kAccessible, "GetAttributes"), o);
    if (name) first.add(get_property_call(session, o, kAccessible, "Name"), o);
  }
  auto replies = first.send(session);
  std::size_t at = 0;
  for (Fetched& f : out) {
    if (need_role) {
      Reply& r = replies[at++];
      if (fatal(r.status)) return std::unexpected(session.failure_text(r));
      if (r.status == CallStatus::Ok) f.role = read_uint32(r.message.get());
      // The control type comes from the role, so an unreadable role leaves it unset.
      if (f.role && wants(wanted, Property::ControlType)) f.properties.control_type = control_type_of_role(*f.role);
    }
    if (attrs) {
      Reply& r = replies[at++];
      if (fatal(r.status)) return std::unexpected(session.failure_text(r));
      const auto map = r.status == CallStatus::Ok ? read_string_map(r.message.get()) : std::nullopt;
      if (map) {
        // An object without the attribute has the empty text, as a page element without id.
        if (wants(wanted, Property::ClassName)) f.properties.class_name = attribute(*map, "class").value_or("");
        if (wants(wanted, Property::AutomationId)) f.properties.automation_id = attribute(*map, "id").value_or("");
      }
    }
    if (name) {
      Reply& r = replies[at++];
      if (fatal(r.status)) return std::unexpected(session.failure_text(r));
      if (r.status == CallStatus::Ok) f.properties.name = read_string_variant(r.message.get());
    }
  }

  // Round two: the text of unnamed text leaves (a block that holds only text names nothing
  // but its text) and the values of ranges.
  Batch second;
  std::vector<std::size_t> text_of, range_of;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Fetched& f = out[i];
    // Only Text-typed objects whose name was read and is empty qualify. An object with an unread
    // name is not retried here.
    if (name && f.role && control_type_of_role(*f.role) == ControlType::Text && f.properties.name &&
        f.properties.name->empty()) {
      // The child count goes with the text, so the text is used only for leaves.
      second.add(get_property_call(session, objects[i], kAccessible, "ChildCount"), objects[i]);
      second.add(get_text_call(session, objects[i]), objects[i]);
      text_of.push_back(i);
    }
  }
  // Range pairs are queued after all text pairs, matching the two read loops below.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (range && out[i].role && is_range_role(*out[i].role)) {
      // One property at a time: asked for all of a slider's values at once, the toolkit bridge
      // of Firefox writes a malformed reply while the page changes under it, and the browser
      // aborts.
      second.add(get_property_call(session, objects[i], kValue, "CurrentValue"), objects[i]);
      second.add(get_property_call(session, objects[i], kValue, "MaximumValue"), objects[i]);
      range_of.push_back(i);
    }
  }
  // The first round's results are final when no object needs a second look.
  if (second.calls.empty()) return out;
  replies = second.send(session);
  at = 0;
  for (std::size_t i : text_of) {
    Reply& count = replies[at++];
    Reply& text = replies[at++];
    if (fatal(count.status)) return std::unexpected(session.failure_text(count));
    if (fatal(text.status)) return std::unexpected(session.failure_text(text));
    if (count.status != CallStatus::Ok || text.status != CallStatus::Ok) continue;
    // An unreadable count is an empty optional, which is unequal to 0, so that object also keeps
    // its empty name.
    if (read_int32_variant(count.message.get()) != 0) continue;
    if (auto t = read_string(text.message.get())) out[i].properties.name = std::move(*t);
  }
  // Both values are always fetched for a range, but each is stored only if it was wanted.
  for (std::size_t i : range_of) {
    Reply& current = replies[at++];
    Reply& maximum = replies[at++];
    if (fatal(current.status)) return std::unexpected(session.failure_text(current));
    if (fatal(maximum.status)) return std::unexpected(session.failure_text(maximum));
    if (current.status == CallStatus::Ok && wants(wanted, Property::RangeValue)) {
      out[i].properties.range_value = read_double_variant(current.message.get());
    }
    if (maximum.status == CallStatus::Ok && wants(wanted, Property::RangeMaximum)) {
      out[i].properties.range_maximum = read_double_variant(maximum.message.get());
    }
  }
  return out;
}

// A known role saves a GetRole round trip.
Result<std::string> value_of(Session& session, const ObjectRef& object, std::optional<std::uint32_t> role) {
  if (!role) {
    Reply r = session.call(object, session.connection().new_call(object, kAccessible, "GetRole"));
    // Here any non-Ok status, Refused included, is an error.
    if (r.status != CallStatus::Ok) return std::unexpected(session.failure_text(r));
    role = read_uint32(r.message.get());
    if (!role) return std::unexpected(std::string(kGarbage));
  }
  if (is_document_role(*role)) {
    // Chromium names the address "URI", Firefox "DocURL".
    Reply r = session.call(object, session.connection().new_call(object, kDocument, "GetAttributes"));
    if (r.status != CallStatus::Ok) return std::unexpected(session.failure_text(r));
    const auto map = read_string_map(r.message.get());
    if (!map) return std::unexpected(std::string(kGarbage));
    // URI is tried before DocURL, and an empty value counts as absent.
    if (auto uri = attribute(*map, "URI"); uri && !uri->empty()) return *uri;
    if (auto url = attribute(*map, "DocURL"); url && !url->empty()) return *url;
    return std::unexpected(std::string("the document has no address"));
  }
  if (is_editable_text_role(*role)) {
    Reply r = session.call(object, get_text_call(session, object));
    if (r.status != CallStatus::Ok) return std::unexpected(session.failure_text(r));
    auto text = read_string(r.message.get());
    if (!text) return std::unexpected(std::string(kGarbage));
    return std::move(*text);
  }
  // Only document and editable-text roles have a value here.
  return std::unexpected(std::string("the element has no value pattern"));
}

}  // namespace tovik::platform::atspi
