// The IPC command dispatcher over any call: the first line is the command name, the rest its
// arguments as JSON (nothing: an empty object). Each input gets a fresh core over a recording
// shell, with the settings saved in a temporary folder and a runtime without threads: the four
// commands that run as tasks are spawned but never run, so that nothing reaches the network.
// Checks: only the sixteen names are handled, a synchronous command answers exactly once, an
// argument that does not read gets the shell's argument error (and only then), error texts are
// UTF-8, answers are JSON, only openable links are opened, notifications are cut, and the held
// settings are normalised.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/navigation.hpp"
#include "app/patches.hpp"
#include "app/settings_store.hpp"
#include "app/tray.hpp"
#include "input.hpp"
#include "platform/credential_protector.hpp"
#include "support/recording_shell.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace {

using tovik::fuzz::check;
using tovik::json::Json;

struct Command {
  std::string_view name;
  bool task;                  // answered from a task
  std::string_view required;  // the argument it cannot do without, if any
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"check_update", true, {}},      {"install_update", true, {}},
      {"get_diagnostics", true, {}},   {"detection_report", true, {}},
      {"notify", false, "title"},      {"app_info", false, {}},
      {"open_mini", false, {}},        {"get_status", false, {}},
      {"get_settings", false, {}},     {"open_external", false, "url"},
      {"save_settings", false, "input"}, {"open_settings", false, {}},
      {"get_now_playing", false, {}},  {"get_pc_settings", false, {}},
      {"open_diagnostics", false, {}}, {"save_pc_settings", false, "patch"},
  };
  return all;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

class OfflineTransport : public tovik::UpdateTransport {
 public:
  std::expected<std::string, std::string> fetch_manifest(const std::string&) override {
    return std::unexpected(std::string("offline"));
  }
  std::expected<void, std::string> download(const std::string&, const tovik::UpdateWriter&,
                                            const tovik::UpdateChunkCallback&) override {
    return std::unexpected(std::string("offline"));
  }
};

// The recording shell, checking what reaches the desktop as it comes.
class CheckingShell : public tovik::testing::RecordingShell {
 public:
  std::string_view input;

  tovik::ShellResult open_link(std::string_view address) override {
    auto url = tovik::url::parse(address);
    check(url.has_value(), "an opened link parses", address);
    check(tovik::is_openable_scheme(url->scheme()), "only openable links are opened", address);
    check(url->href() == address, "an opened link is in its parsed form", address);
    return RecordingShell::open_link(address);
  }
  void notify(std::string_view title, std::string_view body, std::function<void(tovik::ShellResult)> done) override {
    check(!tovik::text::trim_white_space(title).empty(), "a notification has a title", input);
    check(tovik::text::char_count(title) <= 120, "a notification title is cut", input);
    check(tovik::text::char_count(body) <= 400, "a notification body is cut", input);
    check(tovik::text::is_valid_utf8(title) && tovik::text::is_valid_utf8(body),
          "a notification is UTF-8", input);
    RecordingShell::notify(title, body, std::move(done));
  }
};

// What lives as long as the process: the settings folder (on tmpfs where there is one, as every
// save is flushed to disk), its store, and the record that setup would start with.
struct Process {
  std::filesystem::path folder;
  std::unique_ptr<tovik::platform::CredentialProtector> protector;
  std::unique_ptr<tovik::SettingsStore> store;
  OfflineTransport transport;
  tovik::ManualClock clock;
  tovik::Settings initial;

  Process() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tovik-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) tovik::fuzz::fail("cannot make a temporary folder");
    folder = pattern;
    protector = tovik::platform::make_key_file_protector(folder);
    store = std::make_unique<tovik::SettingsStore>(folder, *protector);
    initial = tovik::load_settings(*store);
  }
  ~Process() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Process& process() {
  static Process p;
  return p;
}

// The argument error that the call must get, told from the arguments alone; none when they read.
std::optional<std::string> expected_argument_error(const Command& command, const Json& args,
                                                   const tovik::AppConfig& config) {
  std::optional<std::string> error;
  auto read = [&](std::string_view key, auto reader) {
    if (error) return;
    const Json* value = nullptr;
    if (args.is_object()) {
      const auto it = args.find(std::string(key));
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr) {
      if (key == command.required) {
        error = tovik::argument_error(command.name, key, tovik::missing_argument_reason(command.name, key));
      }
      return;
    }
    if (key != command.required && value->is_null()) return;  // an optional key may be null
    if (auto r = reader(*value); !r) error = tovik::argument_error(command.name, key, r.error());
  };
  if (command.name == "notify") {
    read("title", tovik::json::read_string);
    read("body", tovik::json::read_string);
  } else if (command.name == "open_external") {
    read("url", tovik::json::read_string);
  } else if (command.name == "save_settings") {
    read("input", [&](const Json& v) { return tovik::read_save_settings(v, config); });
  } else if (command.name == "save_pc_settings") {
    read("patch", tovik::read_pc_patch);
  }
  return error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto lines = tovik::fuzz::split_lines(input, 2);
  const std::string_view name = lines[0];
  Json args = Json::object();
  if (lines.size() > 1 && !lines[1].empty()) {
    auto parsed = tovik::json::parse(lines[1]);
    if (!parsed) return 0;
    args = std::move(*parsed);
  }

  Process& p = process();
  std::error_code ec;
  std::filesystem::remove(p.folder / tovik::kSettingsFileName, ec);

  // The runtime has no threads and is never run: what a command spawns is dropped with it.
  tovik::Runtime runtime(0, 0);
  CheckingShell shell;
  shell.input = input;
  tovik::AppContext app(shell, *p.store, runtime, p.transport, p.clock);
  app.start_update_loop = false;
  app.settings.emplace(p.initial);
  app.detect.emplace();
  app.local_page.emplace();
  app.update.emplace();
  app.make_update_context();
  check(tovik::build_tray(app).has_value(), "the tray is built");

  std::vector<tovik::CommandReply> replies;
  const bool handled =
      tovik::dispatch_command(app, name, args, [&](tovik::CommandReply r) { replies.push_back(std::move(r)); });

  const Command* command = find_command(name);
  check(handled == (command != nullptr), "only the known commands are handled", name);
  if (!command) {
    check(replies.empty(), "an unknown command gets no answer", name);
    return 0;
  }
  if (command->task) {
    check(replies.empty(), "a task's answer waits for the runtime", name);
    return 0;
  }
  check(replies.size() == 1, "a synchronous command answers exactly once", input);
  const tovik::CommandReply& reply = replies.front();
  const auto argument_error = expected_argument_error(*command, args, app.config);
  if (reply) {
    check(!argument_error, "arguments that do not read are refused", input);
    check(tovik::json::parse(*reply).has_value(), "an answer is JSON", *reply);
  } else {
    check(tovik::text::is_valid_utf8(reply.error()), "an error text is UTF-8", input);
    check(!reply.error().empty(), "an error text is not empty", input);
    if (argument_error) {
      check(reply.error() == *argument_error, "an argument error names the key, the command and why",
            reply.error());
    } else {
      check(!reply.error().starts_with("invalid args `"), "arguments that read are not refused",
            reply.error());
    }
  }
  const tovik::Settings now = app.settings_state().get();
  check(tovik::normalize_settings(now, app.config) == now, "the held settings are normalised", input);
  return 0;
}
