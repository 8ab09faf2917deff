/*
 * Runs the commands that the shell's pages call by name. read_call_arguments turns the argument
 * text into a JSON object, or into an error naming the faulty key. dispatch_command reads each
 * command's arguments and replies through the callback, at once for most commands. Update and
 * report commands are spawned as coroutines and reply when their blocking work ends. The save
 * commands normalise, persist, swap the shared settings state, then update autostart, the tray and
 * navigation.
 */
#include "app/commands.hpp"

#include <array>
#include <functional>
#include <optional>

#include "app/navigation.hpp"
#include "app/patches.hpp"
#include "app/report_commands.hpp"
#include "app/tray.hpp"
#include "app/windows.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

using json::Json;
using json::OrderedJson;

// Both limits count characters, as truncate_chars cuts them, not bytes.
constexpr std::size_t kTitleLimit = 120;
constexpr std::size_t kBodyLimit = 400;

// Null both for a non-object argument value and for an absent key, so callers treat the two alike.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Reads a required argument; the error is the shell's argument error.
template <class T, class Reader>
std::expected<T, std::string> required(std::string_view command, const Json& args,
                                       std::string_view key, Reader reader) {
  // For example, notify without "title" gives "invalid args `title` for command `notify`: command
  // notify missing required key title".
  const Json* value = find_key(args, key);
  if (!value) return std::unexpected(argument_error(command, key, missing_argument_reason(command, key)));
  auto read = reader(*value);
  if (!read) return std::unexpected(argument_error(command, key, read.error()));
  return std::move(*read);
}

bool autostart_on(Shell& shell) {
  // An error from the shell counts as off, as does a clear "no".
  auto enabled = shell.autostart_enabled();
  return enabled && *enabled;
}

CommandReply reply_of(const OrderedJson& value) { return json::dump(value); }
CommandReply reply_of(const Json& value) { return json::dump(value); }
// The reply text is the JSON literal null, which the page reads as "no result".
CommandReply null_reply() { return std::string("null"); }

// Answers once the notification service did (the shell never waits for it on the main thread).
void notify_command(AppContext& app, const std::string& title_arg, const std::optional<std::string>& body_arg,
                    ReplyCallback reply) {
  // The cut comes before the test, so a long run of spaces hides the text behind it.
  const std::string title = text::truncate_chars(title_arg, kTitleLimit);
  // A missing body becomes the empty string, which the shell receives as is.
  const std::string body = body_arg ? text::truncate_chars(*body_arg, kBodyLimit) : std::string();
  // A blank title is rejected here, and the shell is not called.
  if (text::trim_white_space(title).empty()) return reply(std::unexpected(std::string("title is required")));
  app.shell.notify(title, body, [reply = std::move(reply)](ShellResult shown) {
    reply(shown ? null_reply() : CommandReply(std::unexpected(shown.error())));
  });
}

CommandReply open_external_command(AppContext& app, const std::string& address) {
  // Surrounding white space is trimmed before parsing, and the parsed href, not the raw text, is
  // what the shell opens.
  auto url = url::parse(text::trim_white_space(address));
  if (!url) return std::unexpected(std::string("invalid url"));
  if (!is_openable_scheme(url->scheme())) {
    return std::unexpected(std::string("only http(s) and mailto links can be opened"));
  }
  if (auto opened = app.shell.open_link(url->href()); !opened) return std::unexpected(opened.error());
  return null_reply();
}

CommandReply get_now_playing_command(AppContext& app) {
  detect::DetectState& state = app.detect_state();
  // Records when a page last pulled the item, in ms since 1970, before any answer is chosen.
  state.last_page_pull.set(static_cast<std::uint64_t>(app.clock.epoch_millis()));
  const bool paused = settings_state_get(app.settings_state()).paused;
  const std::optional<detect::NowPlaying> item = state.current.get();
  // While paused the page gets the stop payload, although the current item is still held.
  if (!item || paused) return reply_of(detect::stop_payload());
  return reply_of(detect::now_playing_to_value(*item));
}

CommandReply save_settings_command(AppContext& app, SaveSettings input) {
  Settings next = normalize_settings(std::move(input.settings), app.config);
  const Settings prev = settings_state_get(app.settings_state());
  auto saved = persist_settings(app.store, next);
  // A failed save returns before the state, autostart or navigation are touched.
  if (!saved) return std::unexpected(saved.error());
  next = std::move(*saved);  // with the credentials that the save could read again
  const bool base_changed = next.base_url != prev.base_url;
  // The state is replaced before the side effects below run.
  app.settings_state().replace(std::move(next));
  // Autostart changes only when the input names it.
  if (input.autostart) set_autostart(app, *input.autostart);
  if (base_changed) spawn_main_navigation(app);
  sync_tray_and_emit_pc_settings(app);
  return reply_of(settings_view_json(app));
}

CommandReply save_pc_settings_command(AppContext& app, const PcPatch& patch) {
  const Settings prev = settings_state_get(app.settings_state());
  Settings next = normalize_settings(apply_pc_patch(prev, patch, app.config), app.config);
  auto saved = persist_settings(app.store, next);
  if (!saved) return std::unexpected(saved.error());
  next = std::move(*saved);
  // Only a change from running to paused stops the current item; resuming sends nothing here.
  const bool now_paused = next.paused && !prev.paused;
  const bool base_changed = next.base_url != prev.base_url;
  app.settings_state().replace(std::move(next));
  if (patch.autostart) set_autostart(app, *patch.autostart);
  if (now_paused) {
    detect::emit_now_playing_stopped(app.detect_host());
    app.detect_state().current.set(std::nullopt);
  }
  sync_tray_and_emit_pc_settings(app);
  if (base_changed) spawn_main_navigation(app);
  return reply_of(pc_settings_view_json(build_pc_settings_view(app.settings_state(), app.shell, app.config)));
}

// The four commands that wait on the network or a whole scan run here, off the main thread.
asio::awaitable<void> async_command_task(AppContext& app, std::string command, ReplyCallback reply) {
  // The else branch serves both report commands, because dispatch spawns this task only for names
  // accepted by is_async_command.
  if (command == "check_update") {
    UpdateContext& ctx = app.update_context();
    // The lambda holds the update context by reference, so the context must outlive the blocking
    // work on the Updates lane.
    auto op = app.runtime.run_blocking(Lane::Updates, [&ctx] { return check_for_update(ctx); });
    const UpdateStatus status = co_await std::move(op);
    reply(reply_of(update_status_json(status)));
  } else if (command == "install_update") {
    UpdateContext& ctx = app.update_context();
    auto op = app.runtime.run_blocking(Lane::Updates, [&ctx] { return install_pending_update(ctx); });
    const std::expected<void, std::string> installed = co_await std::move(op);
    reply(installed ? null_reply() : CommandReply(std::unexpected(installed.error())));
  } else {
    // Only get_diagnostics passes true; detection_report passes false.
    auto op = evaluate_report_json(app, command == "get_diagnostics");
    std::expected<std::string, std::string> report = co_await std::move(op);
    reply(std::move(report));
  }
}

// Follows the parse far enough to know which key of the argument object holds the fault: the
// key of the first level whose value is being read, none between two members.
class KeyTracker : public json::Json::json_sax_t {
 public:
  // Set when a key is read at the argument object's own level, and cleared when that member's
  // value ends. For example, in {"a":{"b": the key stays "a", and after {"a":1, it is empty.
  std::optional<std::string> current_key;
  // The parser's message, trimmed by parse_reason; empty until an error is seen.
  std::string reason;

  bool null() override { return value_done(); }
  bool boolean(bool) override { return value_done(); }
  bool number_integer(number_integer_t) override { return value_done(); }
  bool number_unsigned(number_unsigned_t) override { return value_done(); }
  bool number_float(number_float_t, const string_t&) override { return value_done(); }
  bool string(string_t&) override { return value_done(); }
  bool binary(binary_t&) override { return value_done(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) current_key = name;
    return true;
  }
  // Returning false stops the parse at its first error, so current_key is the key being read when
  // the error happened.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    reason = parse_reason(e.what());
    return false;
  }

 private:
  int depth_ = 0;
  bool value_done() {
    // A value that ends at the top level closes its member, so an error after it is not charged to
    // its key.
    if (depth_ == 1) current_key.reset();
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // Closing a nested array or object back to level 1 finishes the member's value; closing the
    // outer object leaves level 0 and clears nothing.
    return value_done();
  }
  // The parser's text without its exception id and without the token that it last read,
  // which may quote a long stretch of the input.
  static std::string parse_reason(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // For example, "[json.exception.x] bad token; last read: 'zz'" becomes "bad token".
    if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
    return std::string(what);
  }
};

bool is_async_command(std::string_view command) {
  // These names must match the branches of async_command_task, which treats any other name as a
  // report.
  return command == "check_update" || command == "install_update" ||
         command == "get_diagnostics" || command == "detection_report";
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_argument_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

json::Result<json::Json> read_call_arguments(std::string_view command, std::string_view text) {
  // Parsed without exceptions; any failure comes back as a discarded value.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Blank or empty argument text means no arguments.
    if (text::trim_white_space(text).empty()) return Json::object();
    KeyTracker tracker;
    (void)Json::sax_parse(text.begin(), text.end(), &tracker);
    if (tracker.current_key) return std::unexpected(argument_error(command, *tracker.current_key, tracker.reason));
    return std::unexpected("the arguments of " + std::string(command) + " are not valid JSON: " + tracker.reason);
  }
  // A JSON null is also treated as no arguments.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return std::unexpected("the arguments of " + std::string(command) + " must be an object");
  return parsed;
}

json::OrderedJson status_view_json(AppContext& app) {
  detect::DetectState& state = app.detect_state();
  const std::optional<detect::NowPlaying> item = state.current.get();
  const detect::DetectorStatuses statuses = state.detectors.get();
  const Settings settings = settings_state_get(app.settings_state());
  OrderedJson view;
  view["nowPlaying"] = item ? detect::now_playing_to_ordered(*item) : OrderedJson(nullptr);
  view["detectors"] = detect::detector_statuses_to_json(statuses);
  view["paused"] = settings.paused;
  return view;
}

json::OrderedJson app_info_json(AppContext& app) {
  OrderedJson info;
  info["version"] = std::string(config::kVersion);
  info["update"] = update_status_json(update_status_snapshot(app.update_context()));
  return info;
}

json::OrderedJson settings_view_json(AppContext& app) {
  const Settings settings = settings_state_get(app.settings_state());
  OrderedJson view;
  view["settings"] = settings_to_json(settings);
  view["autostart"] = autostart_on(app.shell);
  view["version"] = std::string(config::kVersion);
  // The settings page names the desktop's facilities after the platform reported here.
  view["os"] = std::string(config::kOsFamily);
  // Stored passwords and tokens that could not be read, or that are gone: the page says so.
  const std::string notice = app.store.credential_memory().notice;
  // An empty notice is sent as null, so the page shows nothing.
  view["credentialNotice"] = notice.empty() ? OrderedJson(nullptr) : OrderedJson(notice);
  return view;
}

bool dispatch_command(AppContext& app, std::string_view command, const json::Json& args,
                      ReplyCallback reply) {
  // Async commands always count as handled; their reply comes later from the spawned task.
  if (is_async_command(command)) {
    app.runtime.spawn(async_command_task(app, std::string(command), std::move(reply)));
    return true;
  }
  if (command == "notify") {
    auto title = required<std::string>(command, args, "title", json::read_string);
    // The comma expression replies with the error and then returns true, since the command was
    // known.
    if (!title) return reply(std::unexpected(title.error())), true;
    // The body is optional; a body that fails to read still rejects the whole command.
    auto body = json::read_optional<std::string>(find_key(args, "body"), json::read_string);
    if (!body) return reply(std::unexpected(argument_error(command, "body", body.error()))), true;
    notify_command(app, *title, *body, std::move(reply));
  } else if (command == "app_info") {
    reply(reply_of(app_info_json(app)));
  } else if (command == "open_mini") {
    spawn_main_navigation(app);
    reply(null_reply());
  } else if (command == "get_status") {
    reply(reply_of(status_view_json(app)));
  } else if (command == "get_settings") {
    reply(reply_of(settings_view_json(app)));
  } else if (command == "open_external") {
    auto address = required<std::string>(command, args, "url", json::read_string);
    if (!address) return reply(std::unexpected(address.error())), true;
    reply(open_external_command(app, *address));
  } else if (command == "save_settings") {
    auto input = required<SaveSettings>(command, args, "input",
                                        [&](const Json& v) { return read_save_settings(v, app.config); });
    if (!input) return reply(std::unexpected(input.error())), true;
    reply(save_settings_command(app, std::move(*input)));
  } else if (command == "open_settings") {
    open_settings_page(app.shell);
    reply(null_reply());
  } else if (command == "get_now_playing") {
    reply(get_now_playing_command(app));
  } else if (command == "get_pc_settings") {
    reply(reply_of(pc_settings_view_json(build_pc_settings_view(app.settings_state(), app.shell, app.config))));
  } else if (command == "open_diagnostics") {
    open_diagnostics_page(app.shell);
    reply(null_reply());
  } else if (command == "save_pc_settings") {
    auto patch = required<PcPatch>(command, args, "patch", read_pc_patch);
    if (!patch) return reply(std::unexpected(patch.error())), true;
    reply(save_pc_settings_command(app, *patch));
  } else {
    // Only an unknown name returns false, and the callback is not called for it.
    return false;
  }
  return true;
}

}  // namespace tovik
