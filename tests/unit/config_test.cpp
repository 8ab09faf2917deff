#include "config/config.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tovik::config {
namespace {

TEST(LocalPagesPolicy, AddsTheScriptHashesAndAllowsTheServiceOrigins) {
  const std::array<std::string_view, 2> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(local_pages_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' https://www.tovik.example https://tovik.example "
            "https://dev.tovik.example");
  EXPECT_EQ(local_pages_policy({}).substr(0, 40), "default-src 'self'; script-src 'self'; s");
}

}  // namespace
}  // namespace tovik::config
