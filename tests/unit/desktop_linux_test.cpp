// The desktop of the build's backend (Linux here): windows and accessibility trees are not
// available, and every query says so instead of answering with an empty desktop.
#include <gtest/gtest.h>

#include "platform/desktop.hpp"

namespace tovik::platform {
namespace {

const std::string kNotAvailable(kNotAvailableText);

TEST(LinuxDesktop, AnswersWindowAndAccessibilityQueriesWithNotAvailable) {
  Desktop d = make_desktop();
  ASSERT_TRUE(d.media_sessions && d.windows && d.accessibility);
  EXPECT_EQ(d.windows->top_level_windows(), std::unexpected(kNotAvailable));
  EXPECT_EQ(d.windows->child_windows(1), std::unexpected(kNotAvailable));
  EXPECT_EQ(d.windows->window_title(1), std::unexpected(kNotAvailable));
  EXPECT_EQ(d.windows->process_image_path(1), std::unexpected(kNotAvailable));
  EXPECT_EQ(d.windows->foreground_window(), std::nullopt);
  EXPECT_FALSE(d.windows->is_visible(1));
  EXPECT_EQ(d.windows->process_id(1), 0u);
  auto automation = d.accessibility->create_automation();
  ASSERT_FALSE(automation);
  EXPECT_EQ(automation.error(), kNotAvailable);
  EXPECT_EQ(d.accessibility->accessible_object_from_window(1), std::unexpected(kNotAvailable));
}

}  // namespace
}  // namespace tovik::platform
