/*
 * Reads and writes the data folder's record that this program switched desktop accessibility on,
 * and runs the start step that decides whether to switch it now. read_accessibility_memory turns
 * the file into an AccessibilityMemory, and accessibility_step_at_start chooses the step from that
 * record, the live status and the detect_media_sessions setting. settle_accessibility_at_start
 * writes the record before switching and removes it again when the switch fails.
 * start_desktop_accessibility posts that blocking work to the Cycle lane.
 */
#include "app/accessibility_start.hpp"

#include <fstream>
#include <sstream>

#include "app/context.hpp"
#include "app/file_replace.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace tovik {
namespace {

// A record larger than 64 KiB is not read at all and counts as unreadable, which means "switched
// on".
constexpr std::uintmax_t kMaxMemoryBytes = 64 * 1024;
constexpr std::string_view kAtKey = "switchedOnAt";

}  // namespace

AccessibilityMemory read_accessibility_memory(const std::filesystem::path& folder) {
  const auto path = folder / kAccessibilityMemoryFile;
  std::error_code ec;
  // Only a clean "does not exist" means nothing is remembered; an error while checking falls
  // through to the unreadable paths.
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  const AccessibilityMemory unreadable{true, std::nullopt};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxMemoryBytes) return unreadable;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The stream's state after copying tells whether the read failed; a failed read counts as
  // unreadable rather than empty.
  if (!in) return unreadable;
  auto value = json::parse(text.str());
  if (!value || !value->is_object()) return unreadable;
  const auto it = value->find(kAtKey);
  // An object without "switchedOnAt", or with a value read_i64 rejects, is also {true, nullopt},
  // so any damage blocks a second switch.
  if (it == value->end()) return unreadable;
  auto at = json::read_i64(*it);
  if (!at) return unreadable;
  return {true, *at};
}

std::expected<void, std::string> write_accessibility_memory(const std::filesystem::path& folder,
                                                            const AccessibilityMemory& memory) {
  std::error_code ec;
  const auto target = folder / kAccessibilityMemoryFile;
  if (!memory.switched_on) {
    // Removing a file that is already gone is not an error for std::filesystem::remove, so
    // forgetting twice succeeds.
    std::filesystem::remove(target, ec);
    if (ec) return std::unexpected("cannot remove " + target.string() + ": " + ec.message());
    return {};
  }
  json::Json value = json::Json::object();
  // A record with no time is written as 0, so it reads back as {true, 0} rather than {true,
  // nullopt}.
  value[std::string(kAtKey)] = memory.at.value_or(0);
  return replace_file_atomically(folder, target, json::dump(value) + "\n", {"the data folder", "the accessibility record"});
}

AccessibilityStep accessibility_step_at_start(const AccessibilityMemory& memory,
                                              const platform::AccessibilityStatus& status, bool readers_on) {
  // For example, a record {true, 1700} with status Off still gives LeaveAlone, because the user
  // switched it off after us.
  if (memory.switched_on || !readers_on) return AccessibilityStep::LeaveAlone;
  return status.state == platform::AccessibilityStatus::State::Off ? AccessibilityStep::SwitchOn
                                                                   : AccessibilityStep::LeaveAlone;
}

void settle_accessibility_at_start(platform::DesktopAccessibility& accessibility, const std::filesystem::path& folder,
                                   bool readers_on, const Clock& clock) {
  const AccessibilityMemory memory = read_accessibility_memory(folder);
  // The remembered time is passed on even when nothing is switched now.
  if (memory.at) accessibility.note_switched_on(*memory.at);
  if (accessibility_step_at_start(memory, accessibility.status(), readers_on) != AccessibilityStep::SwitchOn) return;
  // Remembered before it is done: a program that stops in between must not switch again.
  const std::int64_t now = clock.epoch_millis();
  // If the record cannot be written, nothing is switched, so a switch never happens without its
  // record.
  if (!write_accessibility_memory(folder, AccessibilityMemory{true, now})) return;
  if (!accessibility.switch_on()) {
    (void)write_accessibility_memory(folder, AccessibilityMemory{});
    return;
  }
  accessibility.note_switched_on(now);
}

void start_desktop_accessibility(AppContext& app) {
  if (app.accessibility == nullptr) return;
  const bool readers_on = app.settings_state().get().detect_media_sessions;
  // The setting is read here on the caller's thread; the task keeps only the folder, the flag and
  // pointers, so the context's clock and accessibility must outlive the posted work.
  asio::post(app.runtime.blocking_executor(Lane::Cycle),
             [accessibility = app.accessibility, folder = app.store.path().parent_path(), readers_on,
              clock = &app.clock] { settle_accessibility_at_start(*accessibility, folder, readers_on, *clock); });
}

}  // namespace tovik
