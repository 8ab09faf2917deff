// Which documents of one web page may use the IPC bridge. The web engine delivers every message
// of a page through one transport, whichever document sent it, and answers to whatever document
// shows when the answer leaves; so the bridge's relay script in each document of an allowed
// origin attaches itself with a secret key of its own and the origin it runs in, every call
// carries that key, and rights follow the attached document, never the page's address at the
// moment of a call. A navigation lets every document go; attaching waits until its load ends.
// No Qt: the shell feeds in the engine's events and the page's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"

namespace tovik {

// A page address as the capability check reads it: scheme, lower-case host, the port unless it
// is the scheme's default, and whether it carries a user name or password.
struct PageAddress {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  bool credentials = false;
  config::CallerPage page() const { return {scheme, host, port, credentials}; }
  bool operator==(const PageAddress&) const = default;
};

struct AttachedDocument {
  std::uint64_t serial = 0;  // never reused within one page
  std::string tag;           // the document's public name: events and acknowledgements carry it
  PageAddress address;       // where the document runs, fixed when it attached
};

// The relay's key: 32 lower-case hexadecimal digits (128 random bits).
bool is_document_key(std::string_view key);
// The relay's public tag: 1 to 32 lower-case hexadecimal digits.
bool is_document_tag(std::string_view tag);

class IpcDocuments {
 public:
  static constexpr std::size_t kMaxDocuments = 4;

  // A main-frame navigation was accepted or the program starts one: every attached document is
  // let go, and no document attaches until the load that follows has ended.
  void navigation_started();
  // The page's load ended (done, failed or abandoned). True when no document is attached, so
  // that the shell asks the page that now shows to attach.
  bool load_finished();

  // A relay asks to attach. `stated_origin` is the origin that the relay reads from its own
  // document, `current` the page's address as the web engine reports it now. Refused (none)
  // while a load is under way, for a malformed key or tag, for an origin that is not one of
  // the program's own, and when the stated origin is not the one that the page shows. A key
  // that is attached already gives its document again. The oldest document goes when more
  // than `kMaxDocuments` would be attached.
  std::optional<AttachedDocument> attach(std::string_view key, std::string_view tag,
                                         std::string_view stated_origin, const PageAddress& current);

  // The attached document that holds `key` (compared in constant time), or none.
  std::optional<AttachedDocument> find(std::string_view key) const;
  bool is_attached(std::uint64_t serial) const;
  std::vector<AttachedDocument> attached() const;
  bool waiting_for_load() const { return waiting_for_load_; }

 private:
  struct Entry {
    std::string key;
    AttachedDocument document;
  };
  std::vector<Entry> entries_;
  std::uint64_t next_serial_ = 1;
  bool waiting_for_load_ = false;
};

// The address of one of the program's own origins ("tovik://localhost", the three service
// origins), or none for any other text.
std::optional<PageAddress> own_origin_address(std::string_view origin);

}  // namespace tovik
