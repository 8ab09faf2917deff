/*
 * Checks relay keys and tags, maps one of the program's own origin texts to a page address, and
 * keeps the list of attached documents. The list holds at most kMaxDocuments entries in the order
 * they attached, and serials come from a counter that only grows. The waiting flag set by
 * navigation_started blocks attach until load_finished clears it.
 */
#include "app/ipc_documents.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Both keys are well-formed and of the same length here; the comparison takes the same time
// whatever they hold, so a page cannot find a key out byte by byte.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// For example, 32 digits from 0-9 and a-f pass, while the same key with one upper-case letter or
// only 31 digits fails.
bool is_document_key(std::string_view key) { return key.size() == 32 && is_lower_hex(key); }

bool is_document_tag(std::string_view tag) { return !tag.empty() && tag.size() <= 32 && is_lower_hex(tag); }

std::optional<PageAddress> own_origin_address(std::string_view origin) {
  constexpr std::array<std::string_view, 4> kOwn = {config::kLocalOrigin, config::kProductionOrigin,
                                                    config::kBareOrigin, config::kDevelopmentOrigin};
  // Only an exact match with one of the four configured origins counts, so a trailing slash or a
  // change of case fails here before any parsing.
  if (std::find(kOwn.begin(), kOwn.end(), origin) == kOwn.end()) return std::nullopt;
  auto parsed = url::parse(origin);
  if (!parsed) return std::nullopt;
  return PageAddress{parsed->scheme(), parsed->hostname(), parsed->port(), false};
}

void IpcDocuments::navigation_started() {
  entries_.clear();
  waiting_for_load_ = true;
}

bool IpcDocuments::load_finished() {
  waiting_for_load_ = false;
  return entries_.empty();
}

std::optional<AttachedDocument> IpcDocuments::attach(std::string_view key, std::string_view tag,
                                                     std::string_view stated_origin, const PageAddress& current) {
  if (waiting_for_load_ || !is_document_key(key) || !is_document_tag(tag)) return std::nullopt;
  const std::optional<PageAddress> stated = own_origin_address(stated_origin);
  // The port is compared as well, so an own origin on a port other than the one the page shows is
  // refused.
  if (!stated || stated->scheme != current.scheme || stated->host != current.host || stated->port != current.port) {
    return std::nullopt;
  }
  // A key that is already attached returns its stored document with its old serial and tag, and
  // the tag sent now is ignored.
  if (auto known = find(key)) return known;
  // Eviction drops the front entry, the oldest attachment: with four attached, a fifth key pushes
  // out the first.
  if (entries_.size() >= kMaxDocuments) entries_.erase(entries_.begin());
  entries_.push_back({std::string(key), AttachedDocument{next_serial_++, std::string(tag), current}});
  return entries_.back().document;
}

std::optional<AttachedDocument> IpcDocuments::find(std::string_view key) const {
  if (!is_document_key(key)) return std::nullopt;
  std::optional<AttachedDocument> found;
  // Every entry is compared, so that the time taken does not tell which one matched.
  for (const Entry& entry : entries_) {
    // The found check keeps the first match while the loop still compares every remaining key.
    if (same_key(entry.key, key) && !found) found = entry.document;
  }
  return found;
}

bool IpcDocuments::is_attached(std::uint64_t serial) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.document.serial == serial; });
}

std::vector<AttachedDocument> IpcDocuments::attached() const {
  std::vector<AttachedDocument> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.document);
  return out;
}

}  // namespace tovik
