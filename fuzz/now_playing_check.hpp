// What every detection source's reader promises about the items it returns: a title that is
// not blank, valid UTF-8 in the texts, progress within 0..1 (or NaN, written as null), and a
// JSON form that parses.
#pragma once

#include <cmath>
#include <string>

#include "detect/now_playing.hpp"
#include "input.hpp"
#include "support/text.hpp"

namespace tovik::fuzz {

inline void check_now_playing(const detect::NowPlaying& item, std::string_view input) {
  check(!text::trim_white_space(item.title).empty(), "title is not blank", input);
  check(text::is_valid_utf8(item.title), "title is valid UTF-8", input);
  if (item.episode_title) {
    check(text::is_valid_utf8(*item.episode_title), "episode title is valid UTF-8", input);
  }
  if (item.progress && !std::isnan(*item.progress)) {
    check(*item.progress >= 0.0 && *item.progress <= 1.0, "progress within 0..1", input);
  }
  const std::string text = detect::now_playing_to_json(item);
  check(json::parse(text).has_value(), "the item's JSON form parses", text);
}

}  // namespace tovik::fuzz
