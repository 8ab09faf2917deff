// The addresses that the HTTP client is handed, read once: by the URL rules (support/url) and
// written back as their serialisation, so that the reading that decides where a credential
// belongs is also the one that the request connects to. libcurl reads addresses by rules of its
// own, so the serialisation is checked against libcurl's URL API as well. Depends on the URL
// module and libcurl only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace tovik::http_address {

// Reads `text` as an absolute http or https address by the URL rules. The address's `href()`
// is then the text to hand libcurl: libcurl reads the same scheme, host, port, user name and
// password from it. The error is a clause that follows the name of what held the text: "is not
// a valid web address (invalid host)", "is not an http or https address", or what libcurl reads
// otherwise.
std::expected<url::Url, std::string> read(std::string_view text);

// What libcurl's URL API reads otherwise than the URL rules from `address.href()`, as such a
// clause; none when both agree.
std::optional<std::string> curl_disagreement(const url::Url& address);

}  // namespace tovik::http_address
