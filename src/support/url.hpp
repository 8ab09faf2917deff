// Web addresses read the way the web view reads them (the WHATWG URL rules), so that the
// navigation policy and the link commands judge a link exactly as the page will load it.
// Hand-written: the C++ URL libraries at hand follow RFC 3986, which differs on hosts,
// backslashes, default ports, IDNA and percent-encoding. Depends on the standard library and
// ICU (UTS 46 for international domain names) only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::url {

// The origin of a URL. Special schemes other than "file" have a tuple origin (scheme, host,
// port); every other URL has an opaque origin, which is the same as no other origin.
struct Origin {
  bool opaque = true;
  std::string scheme;                 // lower case, without ':'
  std::string host;                   // serialised host
  std::optional<std::uint16_t> port;  // none when the scheme's default port applies
  std::string serialize() const;      // "https://host:8443", or "null" for an opaque origin
};

// True when both are the same tuple origin; an opaque origin is never the same as anything.
bool same_origin(const Origin& a, const Origin& b);

// A parsed URL. Components follow the URL API of web pages: search and hash carry their
// leading '?' and '#' and are "" when absent or empty.
class Url {
 public:
  std::string href() const;
  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  // The serialised host without the port ("[::1]" for IPv6); "" when there is none.
  const std::string& hostname() const;
  // The hostname followed by ":" and the port when a port is written, as the URL API's `host`.
  std::string host() const;
  std::optional<std::uint16_t> port() const { return port_; }
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  std::string origin() const { return structured_origin().serialize(); }
  Origin structured_origin() const;

  // Replace the query or the fragment as the URL API's setters do: a leading '?' or '#' is
  // dropped, tabs and newlines are removed, the rest is percent-encoded; "" removes it.
  void set_search(std::string_view value);
  void set_hash(std::string_view value);
  // Drop the user name and the password, as setting both to "" through the URL API does.
  void clear_credentials() {
    username_.clear();
    password_.clear();
  }

 private:
  friend class Parser;
  friend std::expected<Url, std::string> parse(std::string_view, const Url*);
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one item holding the whole path when it is opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input`, relative to `base` when one is given. The error is a short English text
// ("invalid host", "relative URL without a base", ...).
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
// Parses `base` first; a base that does not parse fails the whole call.
std::expected<Url, std::string> parse(std::string_view input, std::string_view base);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tovik::url
