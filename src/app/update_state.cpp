/*
 * Turns the update status record into its JSON payload and keeps the shared update state, where
 * each of four parts (status, pending release, downloaded package, installing flag) has its own
 * mutex held only while that part is read, replaced or taken. Each part can thus be read or
 * changed without waiting on the others.
 */
#include "app/update_state.hpp"

#include <utility>

namespace tovik {

// Every key is always written, with an absent optional becoming null, so the payload has the same
// six keys in the same order for every status.
json::OrderedJson update_status_json(const UpdateStatus& s) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
  };
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = s.status;
  out["version"] = text_or_null(s.version);
  out["notes"] = text_or_null(s.notes);
  out["error"] = text_or_null(s.error);
  out["progress"] = s.progress ? json::number_or_null(*s.progress) : json::OrderedJson(nullptr);
  out["checkedAt"] = s.checked_at ? json::OrderedJson(*s.checked_at) : json::OrderedJson(nullptr);
  return out;
}

std::string update_status_to_json(const UpdateStatus& status) {
  return json::dump(update_status_json(status));
}

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_record_;
}

std::optional<UpdateRelease> UpdateState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void UpdateState::set_pending(UpdateRelease release) {
  std::optional<UpdateRelease> previous(std::move(release));
  {
    std::lock_guard lock(pending_mutex_);
    // The new release is swapped in under the lock; the old one, now in `previous`, is destroyed
    // only after the lock is released.
    std::swap(pending_, previous);
  }
}

bool UpdateState::holds_package_for(const std::string& version) const {
  std::lock_guard lock(downloaded_mutex_);
  return downloaded_ && downloaded_->version == version;
}

void UpdateState::set_downloaded(DownloadedPackage package) {
  std::optional<DownloadedPackage> previous(std::move(package));
  {
    std::lock_guard lock(downloaded_mutex_);
    std::swap(downloaded_, previous);
  }
}

std::optional<DownloadedPackage> UpdateState::take_downloaded() {
  std::lock_guard lock(downloaded_mutex_);
  // Leaves the slot empty, so only the first of two takers gets the package; a later
  // `holds_package_for` answers false.
  return std::exchange(downloaded_, std::nullopt);
}

void UpdateState::discard_downloaded() { (void)take_downloaded(); }

// Test and set happen under one lock, so of two concurrent callers only one gets true until
// `end_install`.
bool UpdateState::begin_install() {
  std::lock_guard lock(installing_mutex_);
  if (installing_flag_) return false;
  installing_flag_ = true;
  return true;
}

void UpdateState::end_install() {
  std::lock_guard lock(installing_mutex_);
  installing_flag_ = false;
}

}  // namespace tovik
