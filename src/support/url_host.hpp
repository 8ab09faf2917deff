// Inside the URL module: percent-encode sets and the host parser (domains through UTS 46,
// IPv4 in its decimal, octal and hex forms, IPv6, opaque hosts). Only url.cpp uses it.
// Depends on the standard library and ICU.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovik::url::detail {

// Each set contains the previous one, except that the special-query set adds only ' ' to the
// query set and the fragment set is a branch of its own.
enum class EncodeSet {
  kC0Control,     // C0 controls and every byte above '~'
  kFragment,      // C0 control set and space " < > `
  kQuery,         // C0 control set and space " # < >
  kSpecialQuery,  // query set and '
  kPath,          // query set and ? ^ ` { }
  kUserinfo,      // path set and / : ; = @ [ \ ] |
};

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends `bytes` (UTF-8) with every byte of `set` written as %XX.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// Parses a host and returns its serialisation; `is_opaque` for the hosts of non-special
// schemes. The error is the parser's short English text.
std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace tovik::url::detail
