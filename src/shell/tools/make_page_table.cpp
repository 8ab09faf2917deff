// Build-time generator of the page table: reads the page files of a folder, fills in the
// configuration values that the pages name ("{{name}}"), compresses each file with brotli and
// writes a C++ file that defines the table, the SHA-256 hashes of the filled scripts (CR LF
// turned into LF first, as the browser hashes what it parses) and the images of the window
// icon. It also writes the values it filled in, for the page tests that load the page files
// themselves. Runs on the build machine only; the program never reads these files at run time.
// The icon file is read here rather than through a library: it is a few fixed little-endian
// headers in front of PNG images, and only PNG entries are accepted.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "shell/page_table.hpp"

namespace {

using Values = nlohmann::ordered_json;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ends_with(const std::string& name, std::string_view suffix) { return name.ends_with(suffix); }

std::string mime_of(const std::string& name) {
  if (ends_with(name, ".html")) return "text/html";
  if (ends_with(name, ".js")) return "text/javascript";
  if (ends_with(name, ".css")) return "text/css";
  if (ends_with(name, ".png")) return "image/png";
  if (ends_with(name, ".svg")) return "image/svg+xml";
  if (ends_with(name, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string script_hash(std::string text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(lf.data()), lf.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// --- Configuration values of the pages ---------------------------------------------------------

// What the pages may name. Scripts get the values as JSON; HTML gets the texts, escaped.
Values page_values() {
  namespace config = tovik::config;
  Values values = Values::object();
  values["os"] = std::string(config::kOsFamily);
  values["serviceDomain"] = std::string(config::kServiceDomain);
  values["productionHost"] = std::string(config::kProductionHost);
  values["productionOrigin"] = std::string(config::kProductionOrigin);
  values["developmentOrigin"] = std::string(config::kDevelopmentOrigin);
  values["plexDefaultUrl"] = std::string(config::kPlexDefaultUrl);
  values["jellyfinDefaultUrl"] = std::string(config::kJellyfinDefaultUrl);
  Values every = Values::object();
  for (const config::PlatformWords* words : config::kAllPlatformWords) {
    Values set = Values::object();
    for (const auto& [key, member] : config::kPageWordKeys) set[std::string(key)] = std::string(words->*member);
    every[std::string(words->os)] = std::move(set);
  }
  values["platformWords"] = std::move(every);
  for (const auto& [key, member] : config::kPageWordKeys) {
    values["words." + std::string(key)] = std::string(config::kPlatformWords.*member);
  }
  return values;
}

// Replaces every "{{name}}" of a page file by its value. A name that the table does not know,
// or an object where HTML wants a text, stops the build, so that a typo never ships.
std::expected<std::string, std::string> fill_values(const std::string& text, bool script, const Values& values) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return std::unexpected("an unclosed {{");
    const std::string name = text.substr(open + 2, close - open - 2);
    const auto value = values.find(name);
    if (value == values.end()) return std::unexpected("unknown value {{" + name + "}}");
    out.append(text, at, open - at);
    if (script) out += value->dump();
    else if (value->is_string()) out += tovik::shell::html_escaped(value->get<std::string>());
    else return std::unexpected("{{" + name + "}} is no text");
    at = close + 2;
  }
  out.append(text, at);
  return out;
}

// --- Icon images --------------------------------------------------------------------------------

struct IconImage {
  int size = 0;
  std::string png;
};

std::uint32_t read_le(std::string_view data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

std::uint32_t read_be32(std::string_view data, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// The side of a square PNG image.
std::expected<int, std::string> png_side(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
    return std::unexpected("not a PNG image");
  }
  const std::uint32_t width = read_be32(png, 16), height = read_be32(png, 20);
  if (width != height || width == 0 || width > 1024) return std::unexpected("not a square icon image");
  return static_cast<int>(width);
}

// A PNG file gives itself; an icon file gives each of its entries, which must be PNG images.
std::expected<std::vector<IconImage>, std::string> icon_images(const std::filesystem::path& path) {
  const std::string data = read_file(path);
  std::vector<std::string> pngs;
  if (path.extension() == ".ico") {
    if (data.size() < 6 || read_le(data, 0, 2) != 0 || read_le(data, 2, 2) != 1) {
      return std::unexpected("not an icon file");
    }
    const std::uint32_t count = read_le(data, 4, 2);
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::size_t entry = 6 + 16 * static_cast<std::size_t>(n);
      if (entry + 16 > data.size()) return std::unexpected("a cut icon directory");
      const std::uint32_t length = read_le(data, entry + 8, 4), offset = read_le(data, entry + 12, 4);
      if (offset > data.size() || length > data.size() - offset) return std::unexpected("an entry outside the file");
      pngs.push_back(data.substr(offset, length));
    }
  } else {
    pngs.push_back(data);
  }
  std::vector<IconImage> images;
  for (std::string& png : pngs) {
    auto side = png_side(png);
    if (!side) return std::unexpected(side.error());
    images.push_back({*side, std::move(png)});
  }
  return images;
}

void write_bytes(std::ostringstream& out, std::string_view name, const unsigned char* data, std::size_t size) {
  out << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < size; ++i) out << (i % 20 == 0 ? "\n    " : "") << static_cast<unsigned>(data[i]) << ",";
  out << "\n};\n\n";
}

int fail(const std::string& text) {
  std::cerr << "make_page_table: " << text << "\n";
  return 1;
}

}  // namespace

// make_page_table --output FILE --function NAME --folder DIR [--values FILE] [--icon FILE]... FILE...
int main(int argc, char** argv) {
  std::string output, values_output, function = "app_page_table";
  std::filesystem::path folder;
  std::vector<std::string> names;
  std::vector<std::filesystem::path> icon_files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--output" && i + 1 < argc) output = argv[++i];
    else if (arg == "--function" && i + 1 < argc) function = argv[++i];
    else if (arg == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (arg == "--values" && i + 1 < argc) values_output = argv[++i];
    else if (arg == "--icon" && i + 1 < argc) icon_files.emplace_back(argv[++i]);
    else names.push_back(arg);
  }
  if (output.empty() || folder.empty() || names.empty() || sodium_init() < 0) {
    std::cerr << "usage: make_page_table --output FILE --function NAME --folder DIR [--values FILE] "
                 "[--icon FILE]... FILE...\n";
    return 2;
  }

  const Values values = page_values();
  std::ostringstream out;
  out << "// Generated by make_page_table from " << folder.string() << "; do not edit.\n"
      << "#include \"shell/page_table.hpp\"\n\nnamespace tovik::shell {\nnamespace {\n\n";
  std::vector<std::string> hashes;
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::filesystem::path path = folder / names[n];
    if (!std::filesystem::is_regular_file(path)) return fail("missing page file " + path.string());
    std::string content = read_file(path);
    const std::string mime = mime_of(names[n]);
    if (mime == "text/html" || mime == "text/javascript") {
      auto filled = fill_values(content, mime == "text/javascript", values);
      if (!filled) return fail(path.string() + ": " + filled.error());
      content = std::move(*filled);
    }
    if (mime == "text/javascript") hashes.push_back(script_hash(content));
    std::vector<unsigned char> compressed(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t compressed_size = compressed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const uint8_t*>(content.data()), &compressed_size,
                               compressed.data())) {
      return fail("cannot compress " + path.string());
    }
    sizes.push_back(content.size());
    write_bytes(out, "kFile" + std::to_string(n), compressed.data(), compressed_size);
  }

  std::vector<IconImage> icons;
  for (const std::filesystem::path& path : icon_files) {
    auto images = icon_images(path);
    if (!images) return fail(path.string() + ": " + images.error());
    for (IconImage& image : *images) icons.push_back(std::move(image));
  }
  std::stable_sort(icons.begin(), icons.end(), [](const IconImage& a, const IconImage& b) { return a.size < b.size; });
  for (std::size_t n = 1; n < icons.size(); ++n) {
    if (icons[n].size == icons[n - 1].size) return fail("two icon images of " + std::to_string(icons[n].size) + " px");
  }
  for (std::size_t n = 0; n < icons.size(); ++n) {
    write_bytes(out, "kIcon" + std::to_string(n), reinterpret_cast<const unsigned char*>(icons[n].png.data()),
                icons[n].png.size());
  }

  out << "const PageFile kFiles[] = {\n";
  for (std::size_t n = 0; n < names.size(); ++n) {
    out << "    {" << quoted("/" + names[n]) << ", " << quoted(mime_of(names[n])) << ", kFile" << n << ", "
        << sizes[n] << "},\n";
  }
  out << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const std::string& hash : hashes) out << "    " << quoted(hash) << ",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\nconst PageIcon kIcons[] = {\n";
  for (std::size_t n = 0; n < icons.size(); ++n) out << "    {" << icons[n].size << ", kIcon" << n << "},\n";
  if (icons.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\nconst PageTable& " << function << "() {\n"
      << "  static const PageTable table{kFiles, std::span<const std::string_view>(kScriptHashes, " << hashes.size()
      << "),\n                                std::span<const PageIcon>(kIcons, " << icons.size()
      << ")};\n  return table;\n}\n\n}  // namespace tovik::shell\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) return fail("cannot write " + output);

  if (!values_output.empty()) {
    Values record = Values::object();
    record["contentSecurityPolicy"] = tovik::config::local_pages_policy({});
    record["values"] = values;
    std::ofstream values_file(values_output, std::ios::binary | std::ios::trunc);
    values_file << record.dump(2) << "\n";
    if (!values_file) return fail("cannot write " + values_output);
  }
  return 0;
}
