// The sixteen IPC commands over the recording shell: dispatch by exact name, argument errors
// naming the key and the command, each command's reply and error texts, and the side effects
// of the two save commands in their order.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/patches.hpp"
#include "detect/tasks.hpp"
#include "support/app_harness.hpp"

namespace tovik {
namespace {

using json::Json;
using testing::AppHarness;

// Each test gets a fresh harness from SetUp, and the tests compare the recording shell's call
// lines whole or by prefix.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { h.setup(); }

  // Dispatches and waits (bounded) for the answer.
  CommandReply call(std::string_view command, const Json& args = Json::object()) {
    // The promise is shared with the callback so that an answer arriving after the ten-second wait
    // has given up still has a live promise to fill.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto answer = promise->get_future();
    const bool handled =
        dispatch_command(h.app, command, args, [promise](CommandReply r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << command;
    // When the name is not handled there is nothing to wait for, so that case and a timeout both
    // come back as the error "no answer".
    if (!handled || answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected(std::string("no answer"));
    }
    return answer.get();
  }
  // Expects success and returns the reply text, or an empty string after recording the failure.
  std::string ok(std::string_view command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
    return r.value_or("");
  }
  // Expects failure and returns the error text, or an empty string when the command succeeded.
  std::string error(std::string_view command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_FALSE(r.has_value()) << command << ": " << r.value_or("");
    return r ? "" : r.error();
  }
  // A directory where the settings file should be makes the store's write of that file fail.
  void make_store_unwritable() {
    std::filesystem::remove(h.dir.path() / "settings.json");
    std::filesystem::create_directory(h.dir.path() / "settings.json");
  }
  // A fixed now-playing item, so that replies can be compared with the serialization of the same
  // value.
  detect::NowPlaying item() {
    detect::NowPlaying i;
    i.title = "Show";
    i.season = 1;
    i.episode = 2;
    i.source = "test";
    i.app = "vlc";
    return i;
  }

  AppHarness h;
};

// Names match exactly: a different case, a trailing space and the empty name all miss, the
// callback is not called and nothing reaches the shell.
TEST_F(Commands, UnknownOrMiscasedNamesAreNotHandled) {
  for (const char* name : {"nope", "Get_Status", "GET_STATUS", "get_status ", ""}) {
    SCOPED_TRACE(name);
    bool answered = false;
    EXPECT_FALSE(dispatch_command(h.app, name, Json::object(), [&](CommandReply) { answered = true; }));
    EXPECT_FALSE(answered);
  }
  EXPECT_TRUE(h.shell.calls().empty());
}

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Row {
    const char* command;
    Json args;
    std::string error;
  };
  // Each error wraps a reason in argument_error's frame. The reason is either the missing-key text
  // or the reader's own error for a value of the wrong type, so the expected text is built from
  // the same readers.
  const std::vector<Row> rows = {
      {"notify", Json::object(),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"notify", Json{{"title", 5}},
       "invalid args `title` for command `notify`: " + json::read_string(Json(5)).error()},
      {"notify", Json{{"title", "t"}, {"body", true}},
       "invalid args `body` for command `notify`: " + json::read_string(Json(true)).error()},
      {"open_external", Json::object(),
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"save_settings", Json::object(),
       "invalid args `input` for command `save_settings`: command save_settings missing required key input"},
      {"save_pc_settings", Json{{"patch", "x"}},
       "invalid args `patch` for command `save_pc_settings`: " + read_pc_patch(Json("x")).error()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(error(row.command, row.args), row.error);
  }
  // All arguments are read before any command acts, so a bad argument leaves no shell call behind.
  EXPECT_TRUE(h.shell.calls().empty());  // nothing ran
}

// Title and body are cut to 120 and 400 characters before the title is tested for blankness, and
// untrimmed text passes through as given.
TEST_F(Commands, NotifyCutsBeforeItTests) {
  const std::string long_title(130, 'a');
  struct Row {
    const char* name;
    Json args;
    std::string call;  // "" for the error
  };
  // The expected shell line is "notify <title> | <body>", with an absent or null body shown as
  // empty. Traced: 120 spaces plus "late" is cut to the 120 spaces, which are blank, so the title
  // counts as missing even though the full text had letters.
  const std::vector<Row> rows = {
      {"title and body", Json{{"title", "Hi"}, {"body", "there"}}, "notify Hi | there"},
      {"no body", Json{{"title", "Hi"}}, "notify Hi | "},
      {"null body", Json{{"title", "Hi"}, {"body", nullptr}}, "notify Hi | "},
      {"long title", Json{{"title", long_title}}, "notify " + std::string(120, 'a') + " | "},
      {"long body", Json{{"title", "T"}, {"body", std::string(410, 'b')}}, "notify T | " + std::string(400, 'b')},
      {"untrimmed title", Json{{"title", "  Hi  "}}, "notify   Hi   | "},
      {"spaces only", Json{{"title", "   "}}, ""},
      {"text after 120 spaces", Json{{"title", std::string(120, ' ') + "late"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.shell.clear();
    auto r = call("notify", row.args);
    if (row.call.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "title is required");
      EXPECT_TRUE(h.shell.calls().empty());
    } else {
      EXPECT_EQ(r.value_or("?"), "null");
      EXPECT_EQ(h.shell.calls(), std::vector<std::string>{row.call});
    }
  }
  // A shell failure becomes the command's error text unchanged.
  h.shell.fail_with = "no notification daemon";
  EXPECT_EQ(error("notify", Json{{"title", "x"}}), "no notification daemon");
}

// The handler returns at once and the page's answer follows the notification service's, in
// the order the notifications were given.
TEST_F(Commands, NotifyAnswersWhenTheServiceHasAnswered) {
  // Held notifications are recorded at once but answered only by answer_notifications, which shows
  // that the handler does not wait and that replies keep the order of the calls.
  h.shell.hold_notifications = true;
  std::vector<std::string> answers;
  for (const char* title : {"first", "second"}) {
    ASSERT_TRUE(dispatch_command(h.app, "notify", Json{{"title", title}},
                                 [&answers, title](CommandReply r) { answers.push_back(title + (": " + (r ? *r : r.error()))); }));
  }
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"notify first | ", "notify second | "}));
  h.shell.answer_notifications();
  EXPECT_EQ(answers, (std::vector<std::string>{"first: null", "second: null"}));
}

// Accepted links are normalized before opening: trimmed, scheme and host lowercased, spaces
// percent-encoded, and an empty http path turned into "/". A text without a scheme is an invalid
// url, and any other scheme is refused with its own message.
TEST_F(Commands, OpenExternalOpensOnlyWebAndMailLinks) {
  struct Row {
    const char* url;
    std::string result;  // the opened link, or the error
    bool opens;
  };
  const std::vector<Row> rows = {
      {"  https://Example.org/a b  ", "https://example.org/a%20b", true},
      {"mailto:someone@example.org", "mailto:someone@example.org", true},
      {"http://example.org", "http://example.org/", true},
      {"ftp://example.org/", "only http(s) and mailto links can be opened", false},
      {"javascript:alert(1)", "only http(s) and mailto links can be opened", false},
      {"file:///etc/passwd", "only http(s) and mailto links can be opened", false},
      {"https://-x.example/a|b?q=`|", "https://-x.example/a|b?q=`|", true},
      {"example.org/page", "invalid url", false},
      {"", "invalid url", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    h.shell.clear();
    auto r = call("open_external", Json{{"url", row.url}});
    if (row.opens) {
      EXPECT_EQ(r.value_or("?"), "null");
      // The link reaches the shell as one line after "open-link ", keeping characters such as |
      // and ` exactly as given.
      EXPECT_EQ(h.shell.calls(), std::vector<std::string>{"open-link " + row.result});
    } else {
      EXPECT_EQ(r.has_value() ? "" : r.error(), row.result);
      EXPECT_TRUE(h.shell.calls().empty());
    }
  }
  h.shell.fail_with = "no browser";
  EXPECT_EQ(error("open_external", Json{{"url", "https://example.org/"}}), "no browser");
}

TEST_F(Commands, GetNowPlayingStampsThePullAndAnswersSortedKeys) {
  // Each pull stamps last_page_pull with the clock's epoch milliseconds, even when nothing plays.
  h.clock.set_epoch_millis(1'000);
  EXPECT_EQ(ok("get_now_playing"), R"({"state":"stopped"})");
  EXPECT_EQ(h.app.detect_state().last_page_pull.get(), 1'000u);

  h.app.detect_state().current.set(item());
  h.clock.set_epoch_millis(2'000);
  const std::string reply = ok("get_now_playing");
  EXPECT_EQ(reply, json::dump(detect::now_playing_to_value(item())));
  // "app" coming before "title" shows that the reply's keys are sorted rather than in field order.
  EXPECT_LT(reply.find("\"app\""), reply.find("\"title\""));
  EXPECT_EQ(h.app.detect_state().last_page_pull.get(), 2'000u);

  // Paused: the stop payload, although an item is held, and still a stamp.
  Settings paused = h.settings();
  // Pausing turns the reply into the stop payload even with an item held; only the settings
  // change, so no shell call is made.
  paused.paused = true;
  h.app.settings_state().replace(paused);
  h.clock.set_epoch_millis(3'000);
  EXPECT_EQ(ok("get_now_playing"), R"({"state":"stopped"})");
  EXPECT_EQ(h.app.detect_state().last_page_pull.get(), 3'000u);
  EXPECT_TRUE(h.shell.calls().empty());
}

TEST_F(Commands, GetStatusBeforeTheFirstCycleAndWithAnItem) {
  // Before any detection cycle every detector's status is empty and nowPlaying is null; these keys
  // keep their written order rather than being sorted.
  EXPECT_EQ(ok("get_status"),
            R"({"nowPlaying":null,"detectors":{"mediaSessions":"","windowTitles":"","vlc":"","mpc":"","plex":"","jellyfin":""},"paused":false})");
  h.app.detect_state().current.set(item());
  const std::string reply = ok("get_status");
  EXPECT_TRUE(reply.starts_with(R"({"nowPlaying":{"title":"Show",)")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("paused":false})")) << reply;
}

TEST_F(Commands, SettingsViewCarriesTheNoticeAboutStoredCredentials) {
  // The notice comes from the store's credential memory and appears as the last key of the
  // settings view.
  SettingsStore::CredentialMemory memory;
  memory.notice = "The passwords and tokens saved before could not be read and are gone.";
  h.store.set_credential_memory(memory);
  EXPECT_NE(ok("get_settings").find(
                R"("credentialNotice":"The passwords and tokens saved before could not be read and are gone."})"),
            std::string::npos);
}

TEST_F(Commands, AppInfoAndSettingsViewsKeepTheirKeyOrder) {
  // The reply embeds the update snapshot the app holds, so only the key order and framing are
  // under test.
  EXPECT_EQ(ok("app_info"), R"({"version":"0.1.5","update":)" +
                                update_status_to_json(update_status_snapshot(h.app.update_context())) + "}");
  h.shell.autostart = true;
  const std::string view = ok("get_settings");
  EXPECT_EQ(view, R"({"settings":)" + json::dump(settings_to_json(h.settings())) +
                      R"(,"autostart":true,"version":"0.1.5","os":")" + std::string(config::kOsFamily) +
                      R"(","credentialNotice":null})");
  // An autostart query that fails is shown as false instead of failing the whole view.
  h.shell.autostart = std::unexpected(std::string("no session"));
  EXPECT_NE(ok("get_settings").find(R"("autostart":false)"), std::string::npos);
  EXPECT_EQ(ok("get_pc_settings"),
            pc_settings_view_to_json(pc_settings_view_from_settings(h.settings(), false, h.app.config)));
}

TEST_F(Commands, WindowCommandsAnswerNull) {
  EXPECT_EQ(ok("open_settings"), "null");
  EXPECT_EQ(ok("open_diagnostics"), "null");
  // The settings and diagnostics windows are created on local pages, and both commands answer
  // without waiting.
  EXPECT_EQ(h.shell.calls(), (std::vector<std::string>{"create settings tovik://localhost/settings.html",
                                                        "create diagnostics tovik://localhost/diagnostics.html"}));
  h.shell.clear();
  EXPECT_EQ(ok("open_mini"), "null");
  // open_mini navigates the main window to the current site's mini page off the calling thread, so
  // the test waits for that call.
  EXPECT_TRUE(h.wait_for_calls(1, "navigate main " + h.production + "/mini"));
}

// Saving settings stores them first, then sets autostart, syncs the tray view and navigates. A
// paused setting here neither emits the stop payload nor drops the held item.
TEST_F(Commands, SaveSettingsPersistsThenSwitchesNavigatesAndSyncs) {
  Settings next = h.settings();
  next.paused = true;
  next.base_url = h.development;
  h.app.detect_state().current.set(item());
  // The settings travel through JSON text and back, in the form a page would send them.
  const Json input{{"settings", json::Json::parse(json::dump(settings_to_json(next)))}, {"autostart", true}};
  const std::string reply = ok("save_settings", Json{{"input", input}});
  // What is stored is the normalized form of the input.
  EXPECT_EQ(h.settings(), normalize_settings(next, h.app.config));
  EXPECT_EQ(reply, json::dump(settings_view_json(h.app)));
  const auto calls = h.shell.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "set-autostart true");
  // No stop payload: the loop sends it on its next tick; the item stays.
  EXPECT_EQ(h.count_calls("emit main now-playing"), 0u);
  EXPECT_TRUE(h.app.detect_state().current.get().has_value());
  // Two pc-settings syncs are expected: one after the autostart change and one from the save
  // itself.
  EXPECT_EQ(h.count_calls("emit main pc-settings"), 2u);  // set_autostart's sync and the save's own
  // Switching to the development site leads the main window to the local index page with
  // offline=1.
  EXPECT_TRUE(h.wait_for_calls(1, "navigate main tovik://localhost/index.html?offline=1"));
  // Saved to the store.
  EXPECT_EQ(load_settings(h.store, h.app.config), h.settings());
}

TEST_F(Commands, SaveSettingsWithTheSameSiteDoesNotNavigate) {
  const Json input{{"settings", json::Json::parse(json::dump(settings_to_json(h.settings())))}};
  ok("save_settings", Json{{"input", input}});
  // Navigation runs off the calling thread, so the test waits before counting that none came.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.count_calls("navigate"), 0u);
  // Without an autostart key in the input, autostart is not set.
  EXPECT_EQ(h.count_calls("set-autostart"), 0u);
  EXPECT_EQ(h.count_calls("emit main pc-settings"), 1u);
}

TEST_F(Commands, SaveFailureChangesNothing) {
  make_store_unwritable();
  const Settings before = h.settings();
  Settings next = before;
  next.paused = true;
  next.base_url = h.development;
  const Json input{{"settings", json::Json::parse(json::dump(settings_to_json(next)))}, {"autostart", true}};
  const std::string save_error = error("save_settings", Json{{"input", input}});
  EXPECT_FALSE(save_error.empty());
  // save_pc_settings fails with exactly the same text as save_settings did.
  EXPECT_EQ(error("save_pc_settings", Json{{"patch", Json{{"paused", true}, {"dev", true}}}}), save_error);
  EXPECT_EQ(h.settings(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Nothing reaches the shell, even after the wait, so persisting comes before every side effect,
  // including the autostart change.
  EXPECT_TRUE(h.shell.calls().empty());
}

// Pausing through the tray patch sends the stop payload first, clears the item, and syncs last.
TEST_F(Commands, SavePcSettingsPausingSendsTheStopAndClearsTheItemBeforeTheSync) {
  h.app.detect_state().current.set(item());
  const std::string reply = ok("save_pc_settings", Json{{"patch", Json{{"paused", true}}}});
  EXPECT_TRUE(h.settings().paused);
  EXPECT_FALSE(h.app.detect_state().current.get().has_value());
  EXPECT_EQ(reply, pc_settings_view_to_json(pc_settings_view_from_settings(h.settings(), false, h.app.config)));
  const auto calls = h.shell.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], R"(emit main now-playing {"state":"stopped"})");
  EXPECT_EQ(calls.back().rfind("emit main pc-settings ", 0), 0u);

  // Already paused: nothing is sent on now-playing again.
  h.shell.clear();
  // The stop payload goes out only on a change from running to paused.
  ok("save_pc_settings", Json{{"patch", Json{{"paused", true}}}});
  EXPECT_EQ(h.count_calls("emit main now-playing"), 0u);
  // Resuming sends none either.
  ok("save_pc_settings", Json{{"patch", Json{{"paused", false}}}});
  EXPECT_EQ(h.count_calls("emit main now-playing"), 0u);
}

TEST_F(Commands, SavePcSettingsSwitchingSiteNavigatesAfterTheTraySync) {
  // The dev flag switches base_url to the development site.
  ok("save_pc_settings", Json{{"patch", Json{{"dev", true}, {"autostart", true}}}});
  EXPECT_EQ(h.settings().base_url, h.development);
  ASSERT_TRUE(h.wait_for_calls(1, "navigate main"));
  const auto calls = h.shell.calls();
  EXPECT_EQ(calls[0], "set-autostart true");
  // Records the indexes of the last sync and of the navigation, because the navigation must come
  // after every tray sync.
  std::size_t last_sync = 0, navigate = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with("emit main pc-settings")) last_sync = i;
    if (calls[i].starts_with("navigate main")) navigate = i;
  }
  EXPECT_LT(last_sync, navigate);
}

// check_update answers the app's update snapshot after its task has run. In the harness the check
// ends in status error, and install_update fails.
TEST_F(Commands, AsyncCommandsAnswerFromTheirTask) {
  const std::string checked = ok("check_update");
  EXPECT_EQ(checked, update_status_to_json(update_status_snapshot(h.app.update_context())));
  EXPECT_NE(checked.find(R"("status":"error")"), std::string::npos) << checked;
  EXPECT_FALSE(error("install_update").empty());
}

TEST_F(Commands, DiagnosticsAnswerTheReportInItsTwoForms) {
  // A quiet desktop, so that the report's own cycle finds nothing (no loop runs: setup is done).
  detect::CycleSources sources;
  // A scan with no sessions and no windows gives the report's own cycle nothing to find.
  sources.scan = [](std::uint32_t) {
    return detect::ScanSnapshot{std::vector<detect::MediaSessionRow>{}, detect::WindowScan{}};
  };
  h.app.cycle_sources = std::make_shared<const detect::CycleSources>(std::move(sources));
  const std::string full = ok("get_diagnostics");
  // The full report starts with the version, the os family and the generation time, and carries
  // foreground. The site form drops foreground and lastEmit.
  EXPECT_TRUE(full.starts_with(R"({"appVersion":"0.1.5","os":")" + std::string(config::kOsFamily) +
                               R"(","generatedAt":)"))
      << full;
  EXPECT_NE(full.find(R"("foreground":null,)"), std::string::npos) << full;
  const std::string site = ok("detection_report");
  EXPECT_TRUE(site.starts_with(R"({"appVersion":"0.1.5","candidates":[],"current":null,)")) << site;
  EXPECT_EQ(site.find("foreground"), std::string::npos) << site;
  EXPECT_EQ(site.find("lastEmit"), std::string::npos) << site;
}

// Argument text is read into an object. Empty text and null give {}, other non-objects are
// refused, and an escaped NUL survives. A bad string inside a member's value is charged to that
// top-level key, even two records deep. A fault in a key or between members makes the whole text
// invalid JSON, with the parser's line and column.
TEST(CallArguments, NameTheKeyAndTheReasonOfWhatCannotBeRead) {
  struct Row {
    const char* name;
    std::string text;
    std::string result;  // the arguments as JSON, or the error
    bool read;
  };
  const std::vector<Row> rows = {
      {"none", "", "{}", true},
      {"null", "null", "{}", true},
      {"object", R"({"title":"a\u0000b"})", R"({"title":"a\u0000b"})", true},
      {"number", "5", "the arguments of notify must be an object", false},
      {"array", "[1]", "the arguments of notify must be an object", false},
      {"lone high surrogate", R"({"body":"x","title":"\ud800"})",
       "invalid args `title` for command `notify`: parse error at line 1, column 28: syntax error while parsing "
       "value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
       false},
      {"lone low surrogate", R"({"title":"\udc00 tail"})",
       "invalid args `title` for command `notify`: parse error at line 1, column 16: syntax error while parsing "
       "value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
       false},
      {"deep inside a record", R"({"patch":{"plex":{"url":"\ud83d"}}})",
       "invalid args `patch` for command `notify`: parse error at line 1, column 32: syntax error while parsing "
       "value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
       false},
      {"between members", R"({"title":"a",})",
       "the arguments of notify are not valid JSON: parse error at line 1, column 14: syntax error while parsing "
       "object key - unexpected '}'; expected string literal",
       false},
      {"in a key", R"({"ti\ud800tle":1})",
       "the arguments of notify are not valid JSON: parse error at line 1, column 11: syntax error while parsing "
       "object key - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
       false},
      {"cut short", "{", "the arguments of notify are not valid JSON: parse error at line 1, column 2: syntax error "
                         "while parsing object key - unexpected end of input; expected string literal", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_call_arguments("notify", row.text);
    EXPECT_EQ(r.has_value(), row.read);
    EXPECT_EQ(r ? r->dump() : r.error(), row.result);
  }
  // The reason never quotes the input: a long text makes no long error.
  auto long_text = read_call_arguments("notify", R"({"title":")" + std::string(1'000'000, 'a') + R"(\ud800"})");
  ASSERT_FALSE(long_text.has_value());
  EXPECT_LT(long_text.error().size(), 250u) << long_text.error().substr(0, 300);
  EXPECT_TRUE(long_text.error().starts_with("invalid args `title` for command `notify`: parse error")) << long_text.error();
}

// Checks the three error texts used by argument reading and dispatch, each on its own.
TEST(CommandErrors, Texts) {
  EXPECT_EQ(argument_error("notify", "title", "why"), "invalid args `title` for command `notify`: why");
  EXPECT_EQ(missing_argument_reason("notify", "title"), "command notify missing required key title");
  EXPECT_EQ(unknown_command_error("nope"), "command nope not found");
}

}  // namespace
}  // namespace tovik
