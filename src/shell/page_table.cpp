// Reading the compiled-in page table: look-up, brotli decompression and the content security
// policy that goes into every served HTML page. No Qt here.
#include "shell/page_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "config/config.hpp"

namespace tovik::shell {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The offset just after the '>' of the first tag whose name is `name`, or npos.
std::size_t after_tag(const std::string& lower_html, std::string_view name) {
  std::size_t at = 0;
  while ((at = lower_html.find(name, at)) != std::string::npos) {
    const std::size_t end = at + name.size();
    if (end < lower_html.size() && (lower_html[end] == '>' || std::isspace(static_cast<unsigned char>(lower_html[end])))) {
      const std::size_t close = lower_html.find('>', end);
      return close == std::string::npos ? std::string::npos : close + 1;
    }
    at = end;
  }
  return std::string::npos;
}

}  // namespace

std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

const PageFile* find_page(const PageTable& table, std::string_view path) {
  auto it = std::find_if(table.files.begin(), table.files.end(), [&](const PageFile& f) { return f.path == path; });
  return it == table.files.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decompress_page(const PageFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.compressed.size(), file.compressed.data(), &size, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return std::unexpected("page " + std::string(file.path) + " cannot be decompressed");
  }
  return out;
}

std::string content_security_policy(const PageTable& table) {
  return config::local_pages_policy(table.script_hashes);
}

// A policy in a meta element covers only what follows it, and a meta element ahead of the
// doctype would switch the page to quirks mode: so it goes right after "<head>", or after the
// doctype or "<html>" when the page has no head tag.
std::string with_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_escaped(policy) + "\">";
  const std::string lower = lower_ascii(html);
  std::size_t at = after_tag(lower, "<head");
  if (at == std::string::npos) at = after_tag(lower, "<html");
  if (at == std::string::npos) at = after_tag(lower, "<!doctype");
  if (at == std::string::npos) at = 0;
  std::string out(html.substr(0, at));
  out += meta;
  out += html.substr(at);
  return out;
}

std::expected<ServedPage, std::string> serve_page(const PageTable& table, std::string_view path) {
  const PageFile* file = find_page(table, path);
  if (!file) return std::unexpected("not found: " + std::string(path));
  auto body = decompress_page(*file);
  if (!body) return std::unexpected(body.error());
  ServedPage page{std::string(file->mime), std::move(*body)};
  if (page.mime == "text/html") page.body = with_policy_meta(page.body, content_security_policy(table));
  return page;
}

}  // namespace tovik::shell
