// Corpus runner of the title parser: reads one input a line (from a file or standard input) and
// writes one JSON line per input, the parsed title in the diagnostics' form or null.
//   parse_corpus [--path | --name | --fields] [FILE]
// --path (the default) runs parse_media_path, --name parse_release_name, --fields
// parse_media_fields on a JSON object of the five fields (`title`, `subtitle`, `artist`,
// `albumTitle`, `albumArtist`; missing ones are empty). Depends on detect/ and support/ only.
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "detect/fields.hpp"
#include "detect/parse.hpp"
#include "detect/report_rows.hpp"
#include "support/json.hpp"

namespace {

using tovik::detect::ParsedTitle;

std::optional<tovik::detect::SessionFields> read_fields(std::string_view line, std::string& error) {
  auto value = tovik::json::parse(line);
  if (!value) {
    error = value.error();
    return std::nullopt;
  }
  if (!value->is_object()) {
    error = "expected a JSON object of the five fields";
    return std::nullopt;
  }
  tovik::detect::SessionFields fields;
  const std::pair<const char*, std::string*> keys[] = {{"title", &fields.title},
                                                        {"subtitle", &fields.subtitle},
                                                        {"artist", &fields.artist},
                                                        {"albumTitle", &fields.album_title},
                                                        {"albumArtist", &fields.album_artist}};
  for (const auto& [key, target] : keys) {
    const auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) {
      error = std::string("field `") + key + "` is not a string";
      return std::nullopt;
    }
    *target = it->get<std::string>();
  }
  return fields;
}

int usage() {
  std::cerr << "usage: parse_corpus [--path | --name | --fields] [FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Mode { Path, Name, Fields } mode = Mode::Path;
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--path") {
      mode = Mode::Path;
    } else if (arg == "--name") {
      mode = Mode::Name;
    } else if (arg == "--fields") {
      mode = Mode::Fields;
    } else if (arg.starts_with("--") || file) {
      return usage();
    } else {
      file = std::string(arg);
    }
  }
  std::ifstream in_file;
  if (file) {
    in_file.open(*file, std::ios::binary);
    if (!in_file) {
      std::cerr << "parse_corpus: cannot read " << *file << "\n";
      return 1;
    }
  }
  std::istream& in = file ? static_cast<std::istream&>(in_file) : std::cin;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.ends_with('\r')) line.pop_back();
    std::optional<ParsedTitle> parsed;
    switch (mode) {
      case Mode::Path: parsed = tovik::detect::parse_media_path(line); break;
      case Mode::Name: parsed = tovik::detect::parse_release_name(line); break;
      case Mode::Fields: {
        std::string error;
        if (const auto fields = read_fields(line, error)) {
          parsed = tovik::detect::parse_media_fields(*fields);
        } else {
          std::cerr << "parse_corpus: line " << number << ": " << error << "\n";
        }
        break;
      }
    }
    std::cout << tovik::json::dump(tovik::detect::parsed_title_to_json(parsed)) << '\n';
  }
  return 0;
}
