// The desktop of the build's backend (Linux here): windows come from the X display of the
// environment, and without one every window query says why. The accessibility trees come from
// AT-SPI2 (tests: atspi_accessibility_linux_test, on a private session; asking the user's
// session here would switch accessibility on for it).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop.hpp"

namespace tovik::platform {
namespace {

const std::string kNoDisplay("no X11 display: windows of a Wayland session cannot be listed");

TEST(LinuxDesktop, WithoutAnXDisplayTheWindowQueriesSaySo) {
  ::unsetenv("DISPLAY");
  Desktop d = make_desktop();
  ASSERT_TRUE(d.media_sessions && d.windows && d.accessibility);
  EXPECT_EQ(d.windows->top_level_windows(), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->child_windows(1), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->window_title(1), std::unexpected(kNoDisplay));
  EXPECT_EQ(d.windows->foreground_window(), std::nullopt);
  EXPECT_FALSE(d.windows->is_visible(1));
  EXPECT_EQ(d.windows->process_id(1), 0u);
}

}  // namespace
}  // namespace tovik::platform
