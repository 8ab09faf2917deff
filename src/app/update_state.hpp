// The self-update's status record and its JSON form, and the shared update state: four parts
// (status record, pending update, downloaded package file, installing flag), each behind its own
// lock that is held only to copy or change that part. Plain data; no network, no shell.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/update_install.hpp"
#include "app/update_manifest.hpp"
#include "support/json.hpp"

namespace tovik {

// `status` is "checking", "up-to-date", "available", "downloading", "ready", "installing" or
// "error"; empty before the first change, which snapshots report as "idle".
struct UpdateStatus {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  std::optional<double> progress;  // 0..1 while downloading
  std::optional<std::uint64_t> checked_at;  // end of the last finished check, ms since 1970
  bool operator==(const UpdateStatus&) const = default;
};

json::OrderedJson update_status_json(const UpdateStatus& status);
std::string update_status_to_json(const UpdateStatus& status);  // payload of "update-status"

// The checked package in its file beside the program, with the version it was fetched for.
struct DownloadedPackage {
  std::string version;
  PackageFile file;
};

class UpdateState {
 public:
  UpdateStatus status() const;
  // Changes the record under its lock and gives a copy of the result.
  template <class F>
  UpdateStatus change_status(F&& change) {
    std::lock_guard lock(status_mutex_);
    change(status_record_);
    return status_record_;
  }
  std::optional<UpdateRelease> pending() const;
  void set_pending(UpdateRelease release);
  bool holds_package_for(const std::string& version) const;
  void set_downloaded(DownloadedPackage package);
  std::optional<DownloadedPackage> take_downloaded();
  void discard_downloaded();
  bool begin_install();  // false when an installation is already under way
  void end_install();

 private:
  mutable std::mutex status_mutex_;
  UpdateStatus status_record_;
  mutable std::mutex pending_mutex_;
  std::optional<UpdateRelease> pending_;
  mutable std::mutex downloaded_mutex_;
  std::optional<DownloadedPackage> downloaded_;
  mutable std::mutex installing_mutex_;
  bool installing_flag_ = false;
};

}  // namespace tovik
