// How often a page may start the system's browser or mail program without a click. Every
// outside address that a page opens starts a program on the desktop, and the main window and
// its pop-ups may show anyone's page (outside hosting domains are internal), so a page that
// loops would start one program after another. Without a user gesture, a window opens at most
// one outside address per interval and the rest are dropped; an address that the user clicked
// always opens. No Qt: the shell only says whether a request came with a gesture.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/clock.hpp"

namespace tovik {

inline constexpr std::chrono::milliseconds kOutsideLinkInterval{5'000};

class OutsideLinkGate {
 public:
  explicit OutsideLinkGate(std::chrono::milliseconds interval = kOutsideLinkInterval) : interval_(interval) {}

  // Whether window `label` may hand an outside address to the system's handler at `now`. An
  // address that is let through, with or without a gesture, starts the window's interval anew.
  bool admit(std::string_view label, bool user_gesture, MonoTime now);

 private:
  std::mutex mutex_;
  std::chrono::milliseconds interval_;
  std::map<std::string, MonoTime, std::less<>> last_open_;  // only windows inside their interval
};

}  // namespace tovik
