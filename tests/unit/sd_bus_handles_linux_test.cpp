// The error texts of the D-Bus backends: what a peer wrote into its error reply is shown by
// its first characters only, since it ends up in the diagnostics rows.
#include "platform/linux/sd_bus_handles.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/text.hpp"

namespace tovik::platform::sdbus {
namespace {

TEST(BusError, QuotesAShortPrefixOfThePeersMessage) {
  BusError none;
  EXPECT_EQ(none.text(-ETIMEDOUT), "Connection timed out");

  BusError short_message;
  sd_bus_error_set(short_message.get(), "org.example.Error.Failed", "the player is busy");
  EXPECT_EQ(short_message.text(-EIO), "the player is busy");

  const std::string huge(1'000'000, 'e');
  BusError long_message;
  sd_bus_error_set(long_message.get(), "org.example.Error.Failed", huge.c_str());
  EXPECT_EQ(long_message.text(-EIO), std::string(text::kPeerTextChars, 'e') + "\u2026");
}

}  // namespace
}  // namespace tovik::platform::sdbus
