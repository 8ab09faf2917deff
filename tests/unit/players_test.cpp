/*
 * Tests how a player's web interface is turned into a NowPlaying candidate. read_vlc_status reads
 * a VLC status JSON and read_mpc_variables reads an MPC variables HTML page; query_vlc and
 * query_mpc fetch those pages over HTTP with a shared client. Table tests feed hand-built answers
 * through helpers that assemble the JSON or HTML. A local HTTP server then scripts status codes,
 * redirects and hangs to check the error texts and request headers. The last test starts a real
 * VLC on a generated video, polls it until it reports progress, pauses it and checks that the
 * pause and a wrong password are seen.
 */
#include "detect/players.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/local_http_server.hpp"
#include "support/platform_texts.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::LocalHttpServer;

// The program behind VLC's web interface as this platform's windows and sessions name it.
std::string vlc_app() { return testing::for_platform("vlc", "vlc.exe"); }
using testing::ScriptedResponse;

// Builds a VLC-style status with a fixed length 120, time 3 and position 0.025. The meta goes
// under information.category.meta unless it is null. Each key of extra then overwrites or adds a
// top-level field, so a row can zero the length or spoil the position.
json::Json vlc_status(std::string state, json::Json meta, json::Json extra = json::Json::object()) {
  json::Json status = {{"state", state}, {"length", 120}, {"time", 3}, {"position", 0.025}};
  if (!meta.is_null()) status["information"] = {{"category", {{"meta", meta}}}};
  for (auto& [k, v] : extra.items()) status[k] = v;
  return status;
}

// Each row gives a status and the expected fields. An empty title means read_vlc_status must
// return no candidate, and then nothing else in that row is checked.
TEST(VlcStatus, ReadsTheCandidate) {
  struct Row {
    const char* name;
    json::Json status;
    std::optional<std::string> title;  // none: no candidate
    std::optional<std::uint32_t> season, episode;
    std::optional<std::string> episode_title;
    std::optional<std::string> kind;
    std::optional<double> progress;
  };
  // A JSON null makes vlc_status leave out the whole information block.
  const json::Json no_meta = nullptr;
  // Meta showName, seasonNumber and episodeNumber win over the file name, so the file's S09E09
  // loses. A padded string such as " 5 " still parses. A float season 2.0 is dropped, so the
  // file's S03 fills in while the integer episode 7 stays. A meta title that equals or is built
  // from the file name is not taken as the episode title.
  const Row rows[] = {
      {"stopped", vlc_status("stopped", {{"filename", "Show.S01E01.mkv"}}), {}, {}, {}, {}, {}, {}},
      {"no state", json::Json{{"length", 1}}, {}, {}, {}, {}, {}, {}},
      {"meta names the show", vlc_status("playing", {{"showName", "My Show"}, {"seasonNumber", "2"},
                                                     {"episodeNumber", " 5 "}, {"title", "Pilot"},
                                                     {"filename", "Other.Thing.S09E09.mkv"}}),
       "My Show", 2, 5, "Pilot", "tv", 0.025},
      {"meta title equal to the file name", vlc_status("playing", {{"showName", "Show"},
                                                                   {"title", "Show.S03E04.mkv"},
                                                                   {"filename", "Show.S03E04.mkv"}}),
       "Show", 3, 4, {}, "tv", 0.025},
      {"float season ignored", vlc_status("playing", {{"showName", "Show"}, {"seasonNumber", 2.0},
                                                      {"episodeNumber", 7}, {"filename", "Show.S03E04.mkv"}}),
       "Show", 3, 7, {}, "tv", 0.025},
      {"meta title made from the file name is no episode title",
       vlc_status("playing", {{"title", "Show Name S02E05"}, {"seasonNumber", "02"}, {"episodeNumber", "05"},
                              {"showName", "Show Name"}, {"filename", "Show.Name.S02E05.Pilot.1080p.WEB-DL.mkv"}}),
       "Show Name", 2, 5, "Pilot", "tv", 0.025},
      {"no file name: the meta title", vlc_status("playing", {{"title", "Film Name (2019)"}}),
       "Film Name", {}, {}, {}, "movie", 0.025},
      {"no meta at all", vlc_status("playing", no_meta), {}, {}, {}, {}, {}, {}},
      {"live stream", vlc_status("playing", {{"filename", "Show.S01E02.mkv"}}, {{"length", 0}}),
       "Show", 1, 2, {}, "tv", {}},
      {"position 0 at the start", vlc_status("playing", {{"filename", "Show.S01E02.mkv"}}, {{"position", 0}}),
       "Show", 1, 2, {}, "tv", 0.025},
      {"position missing", vlc_status("playing", {{"filename", "Show.S01E02.mkv"}}, {{"position", "x"}, {"time", 60}}),
       "Show", 1, 2, {}, "tv", 0.5},
  };
  // Progress rows: with length 0 there is no progress. A position of 0 or a non-number falls back
  // to time over length, so 3/120 gives 0.025 and 60/120 gives 0.5.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = read_vlc_status(row.status);
    // Presence is compared first, so a row that expects no candidate fails here rather than
    // dereferencing an empty optional below.
    ASSERT_EQ(c.has_value(), row.title.has_value());
    if (!c) continue;
    EXPECT_EQ(c->title, *row.title);
    EXPECT_EQ(c->season, row.season);
    EXPECT_EQ(c->episode, row.episode);
    EXPECT_EQ(c->episode_title, row.episode_title);
    EXPECT_EQ(c->kind, row.kind);
    EXPECT_EQ(c->progress, row.progress);
    // Every candidate from this reader carries the vlc source, the platform's VLC program name and
    // the web-interface detector kind, whatever the status held.
    EXPECT_EQ(c->source, "vlc");
    EXPECT_EQ(c->app, vlc_app());
    EXPECT_EQ(c->detector, DetectorKind::PlayerWebInterface);
  }
  // A paused state still yields a candidate, with the paused flag set.
  auto paused = read_vlc_status(vlc_status("paused", {{"filename", "Show.S01E02.mkv"}}));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
}

// Checks the reader against a status answer recorded from VLC 3, through the JSON the candidate is
// written as. The progress is spliced in with json::dump because its exact value comes from the
// recording.
TEST(VlcStatus, ReadsTheRecordedAnswerOfVlc3) {
  auto status = json::parse(testing::read_file(testing::test_fixture("peers/vlc-3.0.24-status-playing.json")));
  ASSERT_TRUE(status.has_value());
  auto c = read_vlc_status(*status);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(now_playing_to_json(*c),
            R"({"title":"Show Name","season":2,"episode":5,"episodeTitle":"Pilot","kind":"tv",)"
            R"("progress":)" + json::dump(json::Json(c->progress.value_or(-1))) +
                R"(,"state":"playing","source":"vlc","app":")" + vlc_app() + R"("})");
  // Makes sure the spliced progress was present, not the -1 that value_or gives when progress is
  // absent.
  EXPECT_GT(*c->progress, 0.0);
}

// The variables page as MPC-HC serves it: nineteen paragraphs.
std::string mpc_page(std::map<std::string, std::string> overrides) {
  // Defaults describe a playing file five minutes into twenty: position 300000 over duration
  // 1200000 gives the 0.25 progress the rows expect.
  std::vector<std::pair<std::string, std::string>> values = {
      {"file", "Show.Name.S01E02.mkv"}, {"filepatharg", "C:%5cVideos%5cShow.Name.S01E02.mkv"},
      {"filepath", "C:\\Videos\\Show.Name.S01E02.mkv"}, {"filedirarg", "C:%5cVideos"},
      {"filedir", "C:\\Videos"}, {"state", "2"}, {"statestring", "Playing"},
      {"position", "300000"}, {"positionstring", "00:05:00"}, {"duration", "1200000"},
      {"durationstring", "00:20:00"}, {"volumelevel", "100"}, {"muted", "0"},
      {"playbackrate", "1"}, {"size", "350 MB"}, {"reloadtime", "0"},
      {"version", "1.9.24.0"}, {"audiotrack", "English"}, {"subtitletrack", "-"}};
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>MPC-HC WebServer - Variables</title>\n</head>\n<body class=\"page-variables\">\n";
  for (auto& [name, value] : values) {
    auto it = overrides.find(name);
    if (it != overrides.end()) {
      // The marker "<absent>" drops the paragraph entirely. An empty override keeps an empty
      // paragraph.
      if (it->second == "<absent>") continue;
      value = it->second;
    }
    // Values go in unescaped, so a row can put HTML entities straight into the page.
    page += "<p id=\"" + name + "\">" + value + "</p>\n";
  }
  return page + "</body>\n</html>\n";
}

TEST(MpcVariables, ReadsTheCandidate) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::optional<std::string> title;
    std::optional<double> progress;
    bool paused = false;
    // The expected app defaults to the platform's MPC-HC name; only a version naming MPC-BE
    // changes it.
    std::string app = testing::for_platform("mpv", "mpc-hc64.exe");
  };
  // State 2 plays and state 1 pauses; 0, -1 or no state give no candidate. A duration of 0 or none
  // leaves progress empty, and a position past the end is capped at 1.0. An empty filepath falls
  // back to file, and entities are decoded twice, so &amp;lt; becomes <.
  const Row rows[] = {
      {"playing", {}, "Show Name", 0.25},
      {"paused", {{"state", "1"}}, "Show Name", 0.25, true},
      {"stopped", {{"state", "0"}}, {}, {}},
      {"closed", {{"state", "-1"}}, {}, {}},
      {"no state", {{"state", "<absent>"}}, {}, {}},
      {"duration 0", {{"duration", "0"}}, "Show Name", {}},
      {"duration missing", {{"duration", "<absent>"}}, "Show Name", {}},
      {"position past the end", {{"position", "5000000"}}, "Show Name", 1.0},
      {"empty file path falls back to the file", {{"filepath", ""}, {"file", "Film.Name.2019.mkv"}}, "Film Name", 0.25},
      {"no file at all", {{"filepath", "<absent>"}, {"file", "<absent>"}}, {}, {}},
      {"entities decoded twice", {{"filepath", ""}, {"file", "A &amp;lt;B&amp;gt; &quot;C&quot; &#39;D&#039; &apos;E&apos;&nbsp;F.mkv"}},
       "A <B> \"C\" 'D' 'E' F", 0.25},
      {"MPC-BE", {{"version", "1.6.8 (MPC-BE)"}}, "Show Name", 0.25, false, testing::for_platform("mpv", "mpc-be64.exe")},
      {"no version", {{"version", "<absent>"}}, "Show Name", 0.25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = read_mpc_variables(mpc_page(row.overrides));
    ASSERT_EQ(c.has_value(), row.title.has_value());
    if (!c) continue;
    EXPECT_EQ(c->title, *row.title);
    EXPECT_EQ(c->progress, row.progress);
    EXPECT_EQ(c->paused, row.paused);
    EXPECT_EQ(c->app, row.app);
    EXPECT_EQ(c->source, "mpc");
  }
  // The last of two equal names wins; values span lines and are trimmed.
  auto c = read_mpc_variables(mpc_page({}) + "<p id=\"file\">x</p><p id=\"filepath\">\n  Other.Show.S03E04.mkv \n</p>");
  ASSERT_TRUE(c);
  // The title and season come from the later filepath paragraph, even though a later file
  // paragraph also appears.
  EXPECT_EQ(c->title, "Other Show");
  EXPECT_EQ(c->season, 3u);
}

// Enabled player settings on a local port. The default password pw is what the Authorization
// checks below expect.
PlayerHttp player_on(std::uint16_t port, std::string password = "pw") {
  PlayerHttp p;
  p.enabled = true;
  p.port = port;
  p.password = std::move(password);
  return p;
}

// Takes the client out of build_http_client's result, which these tests expect to succeed.
http::Client client() { return std::move(*build_http_client()); }

TEST(PlayerQueries, VlcAnswersAndErrors) {
  std::string body;
  int status = 200;
  bool redirect_away = false;
  // A second server that must never receive a request; the redirect case points at it.
  LocalHttpServer other([](const HttpExchange&) { return ScriptedResponse::json("{}"); });
  // The handler reads body, status and redirect_away by reference, so each case changes the answer
  // just by setting them before the query.
  LocalHttpServer server([&](const HttpExchange&) {
    if (redirect_away) return ScriptedResponse::redirect(302, other.base_url() + "/requests/status.json");
    return ScriptedResponse::json(body, status);
  });
  const http::Client c = client();
  struct Row {
    const char* name;
    int status;
    std::string body;
    // Only a prefix is compared, since a decoding error appends the decoder's own message.
    std::string error;  // empty: success
    std::size_t items;
  } rows[] = {
      {"playing", 200, vlc_status("playing", {{"filename", "Show.S01E02.mkv"}}).dump(), "", 1},
      {"stopped", 200, R"({"state":"stopped"})", "", 0},
      {"wrong password", 401, "", "VLC rejected the password", 0},
      {"not found", 404, "", "VLC HTTP 404 Not Found", 0},
      {"odd status", 599, "", "VLC HTTP 599 <unknown status code>", 0},
      {"not JSON", 200, "<html>", "error decoding response body: ", 0},
      // A legacy-encoded file name arrives as raw bytes.
      {"file name not UTF-8", 200,
       R"({"state":"playing","length":100,"time":10,"information":{"category":{"meta":{"filename":"Show.S01E02.)"
       "\xe9t\xe9"
       R"(.mkv"}}}})",
       "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status = row.status;
    body = row.body;
    auto result = query_vlc(c, player_on(server.port()));
    if (row.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->size(), row.items);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
    }
  }
  // The first request shows the status path, the Basic header built from the password pw, and the
  // client's User-Agent.
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].target, "/requests/status.json");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic OnB3");
  EXPECT_EQ(requests[0].header("User-Agent"), "TovikRaridoz/0.1.5");
  status = 200;
  body = R"({"state":"stopped"})";
  // An empty password still sends a Basic header rather than none.
  ASSERT_TRUE(query_vlc(c, player_on(server.port(), "")).has_value());
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic Og==");

  // The password never follows a redirect to another server.
  redirect_away = true;
  // The 302 is not followed: it comes back as an HTTP error, and the other server records nothing,
  // so the credentials never reach it.
  EXPECT_EQ(query_vlc(c, player_on(server.port())).error(), "VLC HTTP 302 Found");
  EXPECT_TRUE(other.requests().empty());

  // A port with nothing listening gives the not-reachable message rather than a raw connection
  // error.
  auto refused = query_vlc(c, player_on(LocalHttpServer::unused_port()));
  EXPECT_EQ(refused.error(), "VLC web interface not reachable (is VLC running with it enabled?)");
}

// A server that never answers must end in the client's time-out error after at least 2.4 s and
// well before 30 s.
TEST(PlayerQueries, VlcThatNeverAnswersIsBoundedByTheTotalTimeOut) {
  LocalHttpServer server([](const HttpExchange&) { return ScriptedResponse::hang(); });
  const auto start = std::chrono::steady_clock::now();
  auto result = query_vlc(client(), player_on(server.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Operation timed out after ")) << result.error();
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 30s) << "the time-out did not end the request";
}

TEST(PlayerQueries, MpcAnswersAndErrors) {
  std::string body;
  int status = 200;
  LocalHttpServer server([&](const HttpExchange&) { return ScriptedResponse::text(status, body, "text/html"); });
  const http::Client c = client();
  // This byte is not valid UTF-8; the reader turns it into U+FFFD rather than failing.
  body = mpc_page({{"filepath", ""}, {"file", "Caf\xE9.S01E02.mkv"}});  // Latin-1 byte
  auto result = query_mpc(c, player_on(server.port()));
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].title, "Caf\uFFFD");
  EXPECT_EQ(server.requests()[0].target, "/variables.html");
  // MPC is queried without credentials even though the settings carry a password.
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));

  status = 401;
  // MPC's 401 is reported as a plain HTTP error, unlike VLC's password message.
  EXPECT_EQ(query_mpc(c, player_on(server.port())).error(), "MPC HTTP 401 Unauthorized");
  EXPECT_EQ(query_mpc(c, player_on(LocalHttpServer::unused_port())).error(),
            "MPC web interface not reachable (is MPC running with it enabled?)");
}

// ---- The real peer: VLC 3's own http interface, run as an unprivileged user. ----

std::optional<std::filesystem::path> find_program(const std::string& name) {
  // Walks PATH in order, using /usr/bin:/bin when PATH is unset, and returns the first entry where
  // name is executable by this process.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it. Without this break, npos + 1 wraps to 0, remove_prefix
    // removes nothing, and the loop never ends.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts `args` with its output appended to `log`.
pid_t start_child(std::vector<std::string> args, const std::filesystem::path& log) {
  // In the child, argv points into the moved-in args, which live until execvp replaces the
  // process. Standard output and error are appended to the log, or stay inherited if it cannot be
  // opened.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::FILE* f = std::fopen(log.c_str(), "a")) {
      ::dup2(::fileno(f), 1);
      ::dup2(::fileno(f), 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent gets the child's id, or -1 if fork failed. Exit code 127 from the child means
  // execvp could not start the program.
  return pid;
}

int run_and_wait(std::vector<std::string> args, const std::filesystem::path& log) {
  const pid_t pid = start_child(std::move(args), log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the exit code, or -1 when the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The player process, ended by its id when the test ends.
class VlcProcess {
 public:
  VlcProcess(std::vector<std::string> args, const std::filesystem::path& log)
      : pid_(start_child(std::move(args), log)) {}
  // Sends SIGTERM first and polls for up to 50 × 100 ms = 5 s, reaping the child so it does not
  // linger. Only after that come SIGKILL and a blocking wait.
  ~VlcProcess() {
    // A failed fork leaves -1, and kill(-1) would signal every process the user may signal, so
    // nothing is sent.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(VlcPeer, ReportsWhatRealVlcPlays) {
  const auto vlc = find_program("vlc");
  const auto ffmpeg = find_program("ffmpeg");
  if (!vlc || !ffmpeg) GTEST_SKIP() << "VLC or ffmpeg is not installed; the real VLC peer test needs both";
  testing::TempDir dir;
  namespace fs = std::filesystem;
  // The temporary folder is opened for reading and traversal by others, so VLC can reach the video
  // when it runs as another user.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path video = dir.path() / "Show.Name.S02E05.Pilot.1080p.WEB-DL.mkv";
  const fs::path log = dir.path() / "peer.log";
  // ffmpeg writes a 120 s black 64×64 video at one frame per second with a 440 Hz tone. Its name
  // carries a show, S02E05 and the Pilot title for the parser.
  ASSERT_EQ(run_and_wait({ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "color=c=black:s=64x64:r=1:d=120", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=8000:duration=120", "-c:v", "libx264",
                          "-preset", "ultrafast", "-c:a", "libopus", "-shortest", video.string()},
                         log),
            0)
      << testing::read_file(log);
  // The video is readable by others for the same reason as the folder.
  fs::permissions(video, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  // A home of its own keeps VLC's configuration inside the temporary folder.
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    // VLC refuses to run as root.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    // setpriv drops the rights before env runs, and the home was handed to that user so VLC can
    // write its configuration.
    args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }
  const std::uint16_t port = LocalHttpServer::unused_port();
  // env points HOME and XDG_CONFIG_HOME at the new home. VLC then starts with only its http
  // interface on loopback, the password pw, no video and a dummy audio output.
  for (std::string a : {std::string("env"), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                        vlc->string(), std::string("--intf"), std::string("http"), std::string("--http-host"),
                        std::string("127.0.0.1"), std::string("--http-port"), std::to_string(port),
                        std::string("--http-password"), std::string("pw"), std::string("--no-video"),
                        std::string("--aout"), std::string("dummy"), video.string()}) {
    args.push_back(std::move(a));
  }
  // From here the destructor ends VLC on any return, including a failed ASSERT.
  VlcProcess process(args, log);

  const http::Client c = client();
  const PlayerHttp settings = player_on(port, "pw");
  // Polls up to 600 times, 100 ms apart, until the first candidate satisfies done. Errors and
  // empty answers while VLC starts up are skipped.
  auto wait_for = [&](auto done) -> std::optional<NowPlaying> {
    for (int i = 0; i < 600; ++i) {
      auto result = query_vlc(c, settings);
      if (result && !result->empty() && done((*result)[0])) return (*result)[0];
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };
  // Progress above 0 while not paused shows the file has really started.
  auto playing = wait_for([](const NowPlaying& n) { return n.progress && *n.progress > 0 && !n.paused; });
  ASSERT_TRUE(playing.has_value()) << "VLC did not report the file in 15 s\n" << testing::read_file(log);
  EXPECT_EQ(playing->title, "Show Name");
  EXPECT_EQ(playing->season, 2u);
  EXPECT_EQ(playing->episode, 5u);
  EXPECT_EQ(playing->episode_title, "Pilot");
  EXPECT_EQ(playing->kind, "tv");
  EXPECT_EQ(playing->source, "vlc");
  EXPECT_EQ(playing->app, vlc_app());

  http::Request pause;
  pause.url = "http://127.0.0.1:" + std::to_string(port) + "/requests/status.json?command=pl_pause";
  // The pause command goes to the same status page, with the Authorization header built by hand.
  pause.headers.push_back({"Authorization", http::basic_authorization("", "pw"), true});
  auto paused_answer = c.send(pause);
  ASSERT_TRUE(paused_answer.has_value()) << paused_answer.error().message;
  EXPECT_EQ(paused_answer->status, 200);
  // The pause may show only in a later status, so this polls again.
  auto paused = wait_for([](const NowPlaying& n) { return n.paused; });
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->title, "Show Name");

  // A wrong password against the real VLC yields the same message as the scripted 401.
  EXPECT_EQ(query_vlc(c, player_on(port, "wrong")).error(), "VLC rejected the password");
}

}  // namespace
}  // namespace tovik::detect
