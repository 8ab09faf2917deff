// The scripted desktop: its scene reader, what its sources answer, and injected failures.
#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using testing::test_fixture;

// Timeline values are in ticks, so a scene's seconds are checked as multiples of kSecond; for
// example, 3000 * kSecond is a 3000-second end.
constexpr std::int64_t kSecond = kTicksPerSecond;

// Reads a fixture under scenes/. On a read error it records a non-fatal failure with the reader's
// message and returns an empty scene, so the test carries on and fails at its own checks instead
// of crashing.
SimScene scene_file(const std::string& name) {
  auto scene = read_sim_scene_file(test_fixture("scenes/" + name));
  if (!scene) ADD_FAILURE() << scene.error();
  return scene ? std::move(*scene) : SimScene{};
}

// Same as scene_file, but for scene JSON written inline in a test.
SimScene scene_text(std::string_view text) {
  auto scene = read_sim_scene(text);
  if (!scene) ADD_FAILURE() << scene.error();
  return scene ? std::move(*scene) : SimScene{};
}

// The elements of a search, each fetched; fails the test when a step fails.
std::vector<ElementPtr> all_found(Element& from, const Condition& c, const CacheRequest& cache) {
  std::vector<ElementPtr> out;
  // Any of the three steps (search, count, fetch) can be scripted to fail, so each one is checked
  // on its own.
  auto found = from.find_all_descendants(c, cache);
  if (!found) {
    ADD_FAILURE() << found.error();
    return out;
  }
  auto n = (*found)->length();
  // A failed count ends the walk with an empty result, even though the search itself succeeded.
  if (!n) {
    ADD_FAILURE() << n.error();
    return out;
  }
  // A failed fetch only skips that index, so the result can be shorter than the count it reported.
  for (std::size_t i = 0; i < *n; ++i) {
    auto e = (*found)->element(i);
    if (!e) ADD_FAILURE() << e.error();
    else out.push_back(*e);
  }
  return out;
}

ElementPtr window_element(Desktop& d, WindowHandle w) {
  // A new automation object is created on every call. Scenes that fail create_automation by call
  // number therefore see one more call each time this helper runs.
  auto automation = d.accessibility->create_automation();
  if (!automation) {
    ADD_FAILURE() << automation.error();
    return nullptr;
  }
  auto e = (*automation)->element_from_window(w);
  if (!e) ADD_FAILURE() << e.error();
  // Gives nullptr on failure, so callers can stop with ASSERT_TRUE(root).
  return e ? *e : nullptr;
}

// Asks for all six properties that the tests read back from an element's cache.
const CacheRequest kAll{{Property::Name, Property::ClassName, Property::AutomationId, Property::ControlType,
                         Property::RangeValue, Property::RangeMaximum}};

TEST(SimScene, ReadsSessionsWithTimelinesRelativeToTheClock) {
  // A hand-moved clock starting at a fixed epoch-millisecond value, so relative update times can
  // be checked exactly.
  ManualClock clock(1'700'000'000'000);
  SimDesktop sim(scene_file("desktop-basic.json"), clock);
  auto sessions = sim.desktop().media_sessions->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 3u);

  const MediaSession& mpv = (*sessions)[0];
  EXPECT_EQ(mpv.app_id, "mpv");
  EXPECT_EQ(mpv.playback_status, kPlaybackPlaying);
  ASSERT_TRUE(mpv.properties);
  EXPECT_EQ(mpv.properties->title, "Show.Name.S02E05.1080p.WEB-DL.mkv");
  EXPECT_EQ(mpv.properties->artist, "");
  EXPECT_EQ(mpv.properties->subtitle, std::nullopt);
  EXPECT_EQ(mpv.properties->playback_type, kPlaybackTypeVideo);
  ASSERT_TRUE(mpv.timeline);
  EXPECT_EQ(mpv.timeline->start, 0);
  EXPECT_EQ(mpv.timeline->end, 3000 * kSecond);
  EXPECT_EQ(mpv.timeline->position, 1000 * kSecond);
  // A session scripted as updated 30 seconds ago is resolved against the clock. Its value is the
  // clock's milliseconds turned into ticks, minus 30 * kSecond.
  EXPECT_EQ(mpv.timeline->last_updated, ticks_from_epoch_millis(1'700'000'000'000) - 30 * kSecond);

  // The moment of reading moves with the clock.
  clock.advance(std::chrono::seconds(5));
  // A second read after the 5-second advance yields a last_updated 5 seconds later. This shows the
  // relative time is worked out on every read, not once when the scene is loaded.
  auto again = sim.desktop().media_sessions->sessions();
  EXPECT_EQ((*again)[0].timeline->last_updated, ticks_from_epoch_millis(1'700'000'005'000) - 30 * kSecond);

  const MediaSession& music = (*sessions)[1];
  EXPECT_EQ(music.playback_status, kPlaybackPaused);
  EXPECT_EQ(music.properties->album_title, "An Album");
  EXPECT_EQ(music.properties->album_artist, std::nullopt);
  EXPECT_EQ(music.properties->playback_type, kPlaybackTypeMusic);
  // Fractional seconds in the scene survive as ticks. The end is 200.5 s and the position is 12.25
  // s, written as integer fractions of kSecond.
  EXPECT_EQ(music.timeline->end, 2005 * kSecond / 10);
  EXPECT_EQ(music.timeline->position, 1225 * kSecond / 100);
  // A session given an absolute last_updated keeps that value unchanged; the clock does not move
  // it.
  EXPECT_EQ(music.timeline->last_updated, 133480000000000000);

  const MediaSession& edge = (*sessions)[2];
  EXPECT_EQ(edge.app_id, "MSEdge");
  EXPECT_EQ(edge.playback_status, kPlaybackPlaying);
  // A session with failing properties or timeline carries the error text where the value would be,
  // while its app id and status still read normally.
  EXPECT_EQ(edge.properties, std::unexpected(std::string("Element not found. (0x80070490)")));
  EXPECT_EQ(edge.timeline, std::unexpected(std::string("the session has no timeline")));
}

TEST(SimScene, ReadsWindowsProcessesAndTheForegroundWindow) {
  SimDesktop sim(scene_file("desktop-basic.json"));
  Desktop d = sim.desktop();
  auto windows = d.windows->top_level_windows();
  ASSERT_TRUE(windows) << windows.error();
  // Top-level windows come back in scene order, including the window that is not visible.
  EXPECT_EQ(*windows, (std::vector<WindowHandle>{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(d.windows->window_title(100), "Show.Name.S01E02.mkv - VLC media player");
  EXPECT_EQ(d.windows->window_title(101), "");
  EXPECT_TRUE(d.windows->is_visible(100));
  EXPECT_FALSE(d.windows->is_visible(102));
  EXPECT_EQ(d.windows->process_id(103), 12u);
  EXPECT_EQ(d.windows->process_image_path(10), "C:\\Program Files\\VideoLAN\\VLC\\vlc.exe");
  EXPECT_EQ(d.windows->process_image_path(13), std::unexpected(std::string("Access is denied. (0x80070005)")));
  // An unknown pid gets a fixed message, unlike pid 13, whose scripted error text is passed
  // through as given.
  EXPECT_EQ(d.windows->process_image_path(99), std::unexpected(std::string("the process cannot be opened")));
  EXPECT_EQ(d.windows->foreground_window(), 105u);
  // Calls are counted per step name, failed ones included: the three process_image_path reads
  // above make three.
  EXPECT_EQ(sim.calls("process_image"), 3u);
  // A count can also be taken per window handle; only the one is_visible call on window 102 is
  // counted here.
  EXPECT_EQ(sim.calls(102, "visible"), 1u);
}

TEST(SimScene, AnswersForAnUnknownWindowLikeAClosedOne) {
  // An empty scene has no windows, sessions or failures.
  SimDesktop sim(SimScene{});
  Desktop d = sim.desktop();
  EXPECT_EQ(d.windows->top_level_windows(), std::vector<WindowHandle>{});
  EXPECT_EQ(d.windows->foreground_window(), std::nullopt);
  EXPECT_FALSE(d.windows->is_visible(7));
  EXPECT_EQ(d.windows->process_id(7), 0u);
  // Queries that return a value give a neutral answer for an unknown handle (not visible, pid 0),
  // while queries that return text give an error.
  EXPECT_EQ(d.windows->window_title(7), std::unexpected(std::string("invalid window handle")));
  EXPECT_EQ(d.windows->child_windows(7), std::unexpected(std::string("invalid window handle")));
  auto automation = d.accessibility->create_automation();
  ASSERT_TRUE(automation);
  EXPECT_FALSE((*automation)->element_from_window(7));
}

TEST(SimScene, RejectsMalformedScenesNamingThePlace) {
  struct Row {
    std::string name, json, error;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{", ""},
      {"unknown top key", R"({"window": []})", "scene: top: unknown key `window`"},
      {"list of the wrong type", R"({"windows": {}})", "scene: windows: expected an array, found map"},
      {"session without app id", R"({"sessions": [{"status": "Playing"}]})",
       "scene: sessions[0]: missing field `app_id`"},
      {"session without status", R"({"sessions": [{"app_id": "x"}]})", "scene: sessions[0]: missing field `status`"},
      {"unknown status", R"({"sessions": [{"app_id": "x", "status": "Running"}]})",
       "scene: sessions[0].status: unknown name string \"Running\""},
      {"misspelt property", R"({"sessions": [{"app_id": "x", "status": 4, "properties": {"titel": ""}}]})",
       "scene: sessions[0].properties: unknown key `titel`"},
      {"two kinds of update time",
       R"({"sessions": [{"app_id": "x", "status": 4, "timeline": {"last_updated": 1, "updated_ago": 2}}]})",
       "scene: sessions[0].timeline: give either `last_updated` or `updated_ago`"},
      {"seconds as text", R"({"sessions": [{"app_id": "x", "status": 4, "timeline": {"end": "10"}}]})",
       "scene: sessions[0].timeline.end: expected a number, found string \"10\""},
      {"unknown step", R"({"fail": {"enum_windows": "x"}})", "scene: top.fail: unknown step `enum_windows`"},
      {"call number 0", R"({"fail": {"sessions": {"text": "x", "calls": [0]}}})",
       "scene: top.fail.sessions.calls: expected call numbers from 1, found integer `0`"},
      {"failure without text", R"({"fail": {"sessions": {"calls": [1]}}})",
       "scene: top.fail.sessions: missing field `text`"},
      {"window without handle", R"({"windows": [{"title": "x"}]})",
       "scene: windows[0]: missing field `handle` (a number above 0)"},
      {"handle used twice", R"({"windows": [{"handle": 5, "children": [{"handle": 5}]}]})",
       "scene: windows[0].children[0]: handle 5 is used twice"},
      {"negative pid", R"({"windows": [{"handle": 5, "pid": -1}]})",
       "scene: windows[0].pid: expected an integer in range, found integer `-1`"},
      {"status code out of range", R"({"sessions": [{"app_id": "x", "status": 4294967296}]})",
       "scene: sessions[0].status: expected a code in range, found integer `4294967296`"},
      {"unknown control type", R"({"windows": [{"handle": 5, "elements": [{"control_type": "Label"}]}]})",
       "scene: windows[0].elements[0].control_type: unknown name string \"Label\""},
      {"unknown unreadable property",
       R"({"windows": [{"handle": 5, "elements": [{"children": [{"unreadable": ["title"]}]}]}]})",
       "scene: windows[0].elements[0].children[0].unreadable: unknown name string \"title\""},
      {"element step on a window that is not one", R"({"windows": [{"handle": 5, "fail": {"fetch": "x"}}]})",
       "scene: windows[0].fail: unknown step `fetch`"},
      {"process without image", R"({"processes": [{"pid": 3}]})", "scene: processes[0]: missing field `image`"},
      {"process with image and failure", R"({"processes": [{"pid": 3, "image": "a", "fail": "b"}]})",
       "scene: processes[0]: give either `image` or `fail`"},
  };
  // An empty expected error checks only the "scene: " prefix, for input that is not JSON at all.
  // The other rows pin the whole message, including its path, such as sessions[0].timeline.end.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto scene = read_sim_scene(row.json);
    ASSERT_FALSE(scene);
    if (row.error.empty()) {
      EXPECT_TRUE(scene.error().starts_with("scene: ")) << scene.error();
    } else {
      EXPECT_EQ(scene.error(), row.error);
    }
  }
}

TEST(SimScene, NamesTheFileOfAFailingScene) {
  auto scene = read_sim_scene_file(test_fixture("scenes/no-such-scene.json"));
  ASSERT_FALSE(scene);
  // A file that cannot be read names its path in the error.
  EXPECT_EQ(scene.error(), "scene: cannot read " + test_fixture("scenes/no-such-scene.json").string());
}

// Failures scripted by 1-based call number hit only those calls. Here the second create_automation
// and the first element_from_window(201) fail, while the calls on either side succeed.
TEST(SimDesktop, FailsOnlyTheScriptedCalls) {
  SimDesktop sim(scene_file("moviebox-app.json"));
  Desktop d = sim.desktop();
  EXPECT_TRUE(d.accessibility->create_automation());
  auto second = d.accessibility->create_automation();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Class not registered (0x80040154)");
  auto third = d.accessibility->create_automation();
  ASSERT_TRUE(third);
  auto first_element = (*third)->element_from_window(201);
  ASSERT_FALSE(first_element);
  EXPECT_EQ(first_element.error(), "The window handle is invalid. (0x80070578)");
  EXPECT_TRUE((*third)->element_from_window(201));
  // The counts include the failed calls, which is why there are three and two.
  EXPECT_EQ(sim.calls("create_automation"), 3u);
  EXPECT_EQ(sim.calls(201, "element"), 2u);
}

TEST(SimDesktop, ListsChildWindowsDepthFirst) {
  SimDesktop sim(scene_file("moviebox-app.json"));
  Desktop d = sim.desktop();
  // Child windows of 200 are listed depth first, and a window with no children gives an empty list
  // rather than an error.
  EXPECT_EQ(d.windows->child_windows(200), (std::vector<WindowHandle>{201, 202}));
  EXPECT_EQ(d.windows->child_windows(202), std::vector<WindowHandle>{});
  // A child window is a window of its own, but not a top-level one.
  EXPECT_EQ(d.windows->top_level_windows(), std::vector<WindowHandle>{200});
  // A child window reports its own pid, which the scene gives.
  EXPECT_EQ(d.windows->process_id(202), 20u);
}

TEST(SimDesktop, CachesOnlyTheRequestedReadableProperties) {
  SimDesktop sim(scene_file("moviebox-app.json"));
  Desktop d = sim.desktop();
  ElementPtr root = window_element(d, 202);
  ASSERT_TRUE(root);
  // A window's own element carries no cache.
  EXPECT_EQ(root->cached().name, std::nullopt);

  // Condition::always matches every descendant, so the single result means window 202 holds
  // exactly one element.
  auto found = all_found(*root, Condition::always(), CacheRequest{{Property::AutomationId, Property::RangeValue}});
  ASSERT_EQ(found.size(), 1u);
  const ElementProperties& p = found[0]->cached();
  EXPECT_EQ(p.automation_id, "SliderProgress");
  EXPECT_EQ(p.range_value, 30.0);
  // Properties left out of the request stay nullopt even when the scene defines them.
  EXPECT_EQ(p.range_maximum, std::nullopt);
  EXPECT_EQ(p.control_type, std::nullopt);
  EXPECT_EQ(p.name, std::nullopt);
}

TEST(SimDesktop, SearchesDescendantsInTreeOrderByCondition) {
  SimDesktop sim(scene_file("moviebox-app.json"));
  Desktop d = sim.desktop();
  auto automation = d.accessibility->create_automation();
  ASSERT_TRUE(automation);
  (void)(*automation)->element_from_window(201);  // the scripted first failure
  // The retry succeeds because the scene scripts only the first element_from_window(201) call to
  // fail.
  auto root = (*automation)->element_from_window(201);
  ASSERT_TRUE(root) << root.error();

  const auto text_or_slider = Condition::any_of(
      {Condition::control_type_is(ControlType::Text), Condition::control_type_is(ControlType::Slider)});
  // Results come in tree order: the clock text first, then the volume slider, then the progress
  // slider.
  auto found = all_found(**root, text_or_slider, kAll);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0]->cached().name, "12:30 / 45:00");
  EXPECT_EQ(found[0]->cached().control_type, ControlType::Text);
  EXPECT_EQ(found[1]->cached().automation_id, "SliderVolume");
  EXPECT_EQ(found[1]->cached().range_maximum, 100.0);
  // The progress slider's maximum is scripted as unreadable.
  EXPECT_EQ(found[2]->cached().range_value, 30.0);
  EXPECT_EQ(found[2]->cached().range_maximum, std::nullopt);

  // all_of needs both parts to match, which narrows the two sliders down to one.
  const auto progress = Condition::all_of(
      {Condition::control_type_is(ControlType::Slider), Condition::automation_id_is("SliderProgress")});
  auto sliders = all_found(**root, progress, kAll);
  ASSERT_EQ(sliders.size(), 1u);
  EXPECT_EQ(sliders[0]->cached().automation_id, "SliderProgress");

  // A condition that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(all_found(**root, Condition::control_type_is(ControlType::Document), kAll).empty());
  // Texts compare exactly.
  EXPECT_TRUE(all_found(**root, Condition::automation_id_is("sliderprogress"), kAll).empty());
}

TEST(SimDesktop, FindsTheFirstMatchAndReadsValuePatterns) {
  SimDesktop sim(scene_file("desktop-basic.json"));
  Desktop d = sim.desktop();
  ElementPtr root = window_element(d, 103);
  ASSERT_TRUE(root);
  const CacheRequest ids{{Property::AutomationId, Property::Name}};

  auto documents = all_found(*root, Condition::control_type_is(ControlType::Document), kAll);
  ASSERT_EQ(documents.size(), 1u);
  // current_value reads the Document element's value pattern, here the page address that the scene
  // gives.
  EXPECT_EQ(documents[0]->current_value(), "https://www.netflix.com/watch/81234567?trackId=1");

  // find_first_descendant returns an expected pointer. The check needs both a successful call and
  // a non-null pointer.
  auto player = root->find_first_descendant(Condition::class_name_is("watch-video"), ids);
  ASSERT_TRUE(player && *player);
  auto inside = all_found(**player, Condition::always(), ids);
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_EQ(inside[1]->cached().name, "S2:E5");
  EXPECT_EQ(inside[2]->cached().automation_id, "81234567");
  // An element the scene gives no value for answers with an error, not an empty string.
  EXPECT_EQ(inside[2]->current_value(), std::unexpected(std::string("the element has no value pattern")));

  auto none = root->find_first_descendant(Condition::class_name_is("no-such-class"), ids);
  ASSERT_TRUE(none);
  // No match is a success holding nullptr; it is not an error.
  EXPECT_EQ(*none, nullptr);
}

TEST(SimDesktop, FailsEachSearchStepOnItsOwn) {
  SimScene scene;
  // Each fail entry maps a step name to its error text and the call numbers that fail. An empty
  // list here fails the one call each of these steps gets in this test.
  SimElement doc{.properties = {.control_type = ControlType::Document},
                 .value = "https://example.invalid/play/1",
                 .fail = {{"value", {"value failed", {}}}}};
  SimElement broken{.properties = {.name = "broken", .control_type = ControlType::Text},
                    .fail = {{"fetch", {"fetch failed", {2}}}}};
  SimElement text{.properties = {.name = "fine", .control_type = ControlType::Text}};
  SimWindow w{.handle = 9, .title = "Player", .pid = 1, .elements = {doc, broken, text}};
  // Failures set on the window cover the searches started from its element; accessible_object is
  // also scripted here.
  w.fail = {{"find_all", {"search failed", {1}}}, {"length", {"count failed", {1}}},
            {"find_first", {"first failed", {}}}, {"accessible_object", {"no object", {}}}};
  scene.windows = {w};
  // A scene-level failure covers create_cache_request; only its first call fails.
  scene.fail = {{"create_cache_request", {"cache failed", {1}}}};
  SimDesktop sim(std::move(scene));
  Desktop d = sim.desktop();

  EXPECT_EQ(d.accessibility->accessible_object_from_window(9), std::unexpected(std::string("no object")));
  EXPECT_EQ(sim.calls(9, "accessible_object"), 1u);

  auto automation = d.accessibility->create_automation();
  ASSERT_TRUE(automation);
  EXPECT_EQ((*automation)->create_cache_request({Property::Name}), std::unexpected(std::string("cache failed")));
  auto cache = (*automation)->create_cache_request({Property::Name});
  ASSERT_TRUE(cache);
  auto root = (*automation)->element_from_window(9);
  ASSERT_TRUE(root);

  const auto texts = Condition::control_type_is(ControlType::Text);
  // The first find_all_descendants fails, and the retry below is call 2, which succeeds.
  auto first = (*root)->find_all_descendants(texts, *cache);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "search failed");

  auto second = (*root)->find_all_descendants(texts, *cache);
  ASSERT_TRUE(second);
  // The count fails on call 1 only. The second count sees the two Text elements and not the
  // Document.
  EXPECT_EQ((*second)->length(), std::unexpected(std::string("count failed")));
  EXPECT_EQ((*second)->length(), 2u);  // the second count
  auto fetched = (*second)->element(0);
  ASSERT_TRUE(fetched);
  EXPECT_EQ((*fetched)->cached().name, "broken");
  // The broken element's fetch fails on its second call. So fetching index 0 again fails even
  // though the first fetch worked.
  EXPECT_EQ((*second)->element(0), std::unexpected(std::string("fetch failed")));
  // Index 2 is past the two matches and gets a fixed error, not a scripted one.
  EXPECT_EQ((*second)->element(2), std::unexpected(std::string("index out of range")));

  EXPECT_EQ((*root)->find_first_descendant(texts, *cache), std::unexpected(std::string("first failed")));

  // This runs as find_all and length call 3 for this window, so their first-call failures are
  // already past. The search and count succeed and the Document is found.
  auto documents = all_found(**root, Condition::control_type_is(ControlType::Document), *cache);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]->current_value(), std::unexpected(std::string("value failed")));
}

TEST(SimDesktop, FailsSessionStepsOnTheScriptedReads) {
  SimScene scene;
  scene.sessions = {SimSession{
      .session = {.app_id = "vlc", .playback_status = kPlaybackPlaying, .properties = MediaProperties{},
                  .timeline = MediaTimeline{}},
      .updated_ago_seconds = std::nullopt,
      .fail = {{"playback_status", {"status failed", {2}}}, {"timeline", {"no timeline", {}}}}}};
  SimDesktop sim(std::move(scene));
  auto source = sim.desktop().media_sessions;
  auto first = source->sessions();
  ASSERT_TRUE(first);
  // The status fails only on the second read, so the first snapshot still holds the real status,
  // while the timeline fails on this first read.
  EXPECT_EQ((*first)[0].playback_status, kPlaybackPlaying);
  EXPECT_EQ((*first)[0].timeline, std::unexpected(std::string("no timeline")));
  auto second = source->sessions();
  EXPECT_EQ((*second)[0].playback_status, std::unexpected(std::string("status failed")));
  // A failed status leaves the rest of the session readable.
  EXPECT_EQ((*second)[0].app_id, "vlc");
}

TEST(SimDesktop, FailsTheWholeEnumerations) {
  // A fail entry given as a bare string fails the whole enumeration rather than a single item of
  // it.
  SimDesktop sim(scene_text(R"json({"fail": {
      "sessions": "The RPC server is unavailable. (0x800706BA)",
      "top_level_windows": "Access is denied. (0x80070005)"}})json"));
  Desktop d = sim.desktop();
  EXPECT_EQ(d.media_sessions->sessions().error(), "The RPC server is unavailable. (0x800706BA)");
  EXPECT_EQ(d.windows->top_level_windows().error(), "Access is denied. (0x80070005)");
}

}  // namespace
}  // namespace tovik::platform
