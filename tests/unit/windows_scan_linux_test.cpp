// The desktop scan over this platform's real backends: mpv with its MPRIS plugin on a private
// session bus gives the episode candidate; the window part says that it is not available here.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "detect/windows_scan.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/mpv_peer.hpp"
#include "support/test_paths.hpp"

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFileName = "Show.Name.S02E05.1080p.WEB-DL.mkv";

const MediaSessionRow* mpv_row(const ScanSnapshot& snap) {
  if (!snap.media_sessions) return nullptr;
  for (const MediaSessionRow& r : *snap.media_sessions) {
    if (r.aumid == "mpv") return &r;
  }
  return nullptr;
}

TEST(ScanWindowsBlocking, GivesTheEpisodeOfMpvPlayingAReleaseFile) {
  testing::TempDir dir;
  auto peer = testing::MpvPeer::start(dir.path(), kFileName);
  if (!peer) {
    if (peer.error().ends_with(" is not installed")) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  // Real media sessions; the window part is not asked for.
  platform::SimDesktop sim(platform::SimScene{});
  platform::Desktop desktop = sim.desktop();
  desktop.media_sessions = platform::make_mpris_media_session_source(peer->bus_address());
  const ScanEnv env{desktop, SystemClock::instance()};
  const std::uint32_t options = ScanOptions{true, false, false, false}.word();

  std::optional<MediaSessionRow> row;
  for (int i = 0; i < 600 && peer->running(); ++i) {
    const ScanSnapshot snap = scan_windows_blocking(env, options);
    ASSERT_TRUE(snap.media_sessions) << snap.media_sessions.error();
    if (const MediaSessionRow* r = mpv_row(snap); r && r->status == "Playing" && r->title == kFileName && r->timeline &&
                                                  r->timeline->end > 0) {
      row = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row) << "mpv never played on the bus: " << testing::read_file(peer->log());

  EXPECT_EQ(row->app_kind, "video");
  EXPECT_EQ(row->source, "mpv");
  EXPECT_EQ(row->playback_type, "(not published)");
  EXPECT_EQ(row->timeline->start, 0.0);
  EXPECT_NEAR(row->timeline->end, 30.0, 0.5);
  // A 30 s file is below the minute that a progress needs.
  EXPECT_EQ(row->progress, std::nullopt);
  EXPECT_EQ(row->decision, "candidate");
  ASSERT_TRUE(row->candidate);
  EXPECT_EQ(row->candidate->title, "Show Name");
  EXPECT_EQ(row->candidate->season, 2u);
  EXPECT_EQ(row->candidate->episode, 5u);
  EXPECT_EQ(row->candidate->kind, "tv");
  EXPECT_FALSE(row->candidate->paused);
  EXPECT_EQ(row->candidate->source, "mpv");
  EXPECT_EQ(row->candidate->app, "mpv");
  EXPECT_EQ(row->candidate->detector, DetectorKind::MediaSession);
}

TEST(ScanWindowsBlocking, WindowPartIsNotAvailableOnThisPlatform) {
  const ScanSnapshot snap = scan_windows_blocking(ScanOptions{false, false, false, true}.word());
  ASSERT_FALSE(snap.windows);
  EXPECT_EQ(snap.windows.error(), "window titles: not available on this platform");
  ASSERT_TRUE(snap.media_sessions);
  EXPECT_TRUE(snap.media_sessions->empty());
}

}  // namespace
}  // namespace tovik::detect
