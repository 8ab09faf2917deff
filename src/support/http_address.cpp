/*
 * Checks web addresses with two readers. The URL rules (url::parse) read the text first. Then
 * libcurl's URL API reads the serialised form again, and the scheme, host, port, user name and
 * password are compared. read accepts only http and https addresses on which both readers agree,
 * and it returns the parsed Url. curl_disagreement does the comparison and words each difference
 * as a clause.
 */
#include "support/http_address.hpp"

#include <curl/curl.h>

#include <memory>

namespace tovik::http_address {
namespace {

// Owns the CURLU handle, so each early return in curl_disagreement frees it.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

// A part as libcurl gives it; none when the address has no such part.
std::optional<std::string> curl_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  // A failed call and an absent part both give none. Callers turn none into the empty string, so
  // an absent part compares equal to an empty one.
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Lowers only the ASCII letters A to Z, byte by byte. The scheme libcurl reports can then be
// compared with address.scheme().
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<std::string> curl_disagreement(const url::Url& address) {
  const std::string href = address.href();
  CurlUrl u(curl_url());
  if (!u) return std::string("cannot be read by the HTTP client (out of memory)");
  // The flags with which libcurl itself reads the address of a request (CURLOPT_URL).
  const CURLUcode set = curl_url_set(u.get(), CURLUPART_URL, href.c_str(),
                                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (set != CURLUE_OK) {
    return "cannot be read by the HTTP client (" + std::string(curl_url_strerror(set)) + ")";
  }
  const std::string scheme = lower_ascii(curl_part(u.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = curl_part(u.get(), CURLUPART_HOST).value_or("");
  const std::string port = curl_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const std::optional<std::uint16_t> own_port =
      address.port() ? address.port() : url::default_port(address.scheme());
  // With no port from either source, wanted_port is empty and agrees only when libcurl also
  // reports no port.
  const std::string wanted_port = own_port ? std::to_string(*own_port) : "";
  if (scheme != address.scheme() || host != address.hostname() || port != wanted_port) {
    return "names host " + address.hostname() + " and port " + wanted_port +
           ", which the HTTP client reads as host " + host + " and port " + port;
  }
  if (curl_part(u.get(), CURLUPART_USER).value_or("") != address.username() ||
      curl_part(u.get(), CURLUPART_PASSWORD).value_or("") != address.password()) {
    return std::string("holds a user name or a password that the HTTP client reads otherwise");
  }
  return std::nullopt;
}

std::expected<url::Url, std::string> read(std::string_view text) {
  auto parsed = url::parse(text);
  // The URL rules are checked first and the scheme second, so the libcurl comparison only ever
  // sees http and https addresses.
  if (!parsed) return std::unexpected("is not a valid web address (" + parsed.error() + ")");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return std::unexpected(std::string("is not an http or https address"));
  }
  if (auto differs = curl_disagreement(*parsed)) return std::unexpected(std::move(*differs));
  return std::move(*parsed);
}

}  // namespace tovik::http_address
