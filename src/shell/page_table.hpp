// The page files compiled into the program: each brotli-compressed, looked up by "/" and its
// file name, with the content-security hashes of the scripts, and beside them the images of the
// window icon (not served). The table itself is generated at build time by
// tools/make_page_table.cpp; this header and its reader use no Qt, so that they can be tested
// without a display.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovik::shell {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html"
  std::span<const unsigned char> compressed;  // brotli
  std::size_t size = 0;  // decompressed size
};

// One image of the icon set: a square PNG of `size` pixels.
struct PageIcon {
  int size = 0;
  std::span<const unsigned char> png;
};

struct PageTable {
  std::span<const PageFile> files;
  // "'sha256-...'" of each script, CR LF turned into LF, in the table's script order.
  std::span<const std::string_view> script_hashes;
  // The window icon's images, smallest first; empty for a table built without an icon set.
  std::span<const PageIcon> icons;
};

// The program's own pages (the web/ folder of the build).
const PageTable& app_page_table();

const PageFile* find_page(const PageTable& table, std::string_view path);
std::expected<std::string, std::string> decompress_page(const PageFile& file);

// `text` as HTML text or a quoted attribute value: & < > " and ' escaped.
std::string html_escaped(std::string_view text);

// The policy of the local pages with the table's script hashes added to "script-src".
std::string content_security_policy(const PageTable& table);
// `html` with the policy as a meta element at the top of its head, before anything that the
// policy must cover.
std::string with_policy_meta(std::string_view html, std::string_view policy);

// What the scheme handler answers for `path`: the decompressed body with its type, the policy
// inserted into HTML; an error for unknown paths.
struct ServedPage {
  std::string mime;
  std::string body;
};
std::expected<ServedPage, std::string> serve_page(const PageTable& table, std::string_view path);

}  // namespace tovik::shell
