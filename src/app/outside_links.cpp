#include "app/outside_links.hpp"

namespace tovik {

bool OutsideLinkGate::admit(std::string_view label, bool user_gesture, MonoTime now) {
  std::lock_guard lock(mutex_);
  // Windows whose interval is over need no entry: pop-ups come and go under new labels.
  std::erase_if(last_open_, [&](const auto& entry) { return now - entry.second >= interval_; });
  const auto it = last_open_.find(label);
  if (!user_gesture && it != last_open_.end()) return false;
  last_open_.insert_or_assign(std::string(label), now);
  return true;
}

}  // namespace tovik
