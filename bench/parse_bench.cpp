// Throughput of the title parser over the corpus that the build assembles (our examples and the
// guessit fixture inputs): parse_media_path and parse_release_name per line, parse_media_fields
// with each line as a window title and over the media-session examples.
#include <benchmark/benchmark.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_lines.hpp"
#include "detect/fields.hpp"
#include "detect/parse.hpp"
#include "support/json.hpp"

namespace {

using tovik::bench::corpus;
using tovik::bench::read_lines;

// The media-session examples as SessionFields, read once on the first call and kept for every
// later benchmark run.
const std::vector<tovik::detect::SessionFields>& session_examples() {
  static const std::vector<tovik::detect::SessionFields> rows = [] {
    std::vector<tovik::detect::SessionFields> out;
    // Each kept line of the examples file is one JSON object; read_lines has already dropped empty
    // lines and lines starting with #.
    for (const std::string& line : read_lines(TOVIK_PARSE_FIELDS_EXAMPLES)) {
      const auto value = tovik::json::parse(line);
      // Lines that fail to parse or are not objects are skipped silently, so the benchmark runs
      // over fewer rows instead of failing.
      if (!value || !value->is_object()) continue;
      // Reads a key as a string, with an empty string as the fallback.
      auto text = [&](const char* key) { return value->value(key, std::string()); };
      // The order matches SessionFields: title, subtitle, artist, album title, album artist.
      out.push_back({text("title"), text("subtitle"), text("artist"), text("albumTitle"), text("albumArtist")});
    }
    return out;
  }();
  return rows;
}

void BM_ParseMediaPath(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    // DoNotOptimize keeps each parse result alive, so the call cannot be dropped.
    for (const std::string& line : lines) benchmark::DoNotOptimize(tovik::detect::parse_media_path(line));
  }
  // Items are titles, so throughput reads per line: 50 iterations over 1000 lines report 50000
  // items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseMediaPath);

void BM_ParseReleaseName(benchmark::State& state) {
  const auto& lines = corpus();
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(tovik::detect::parse_release_name(line));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseReleaseName);

void BM_ParseMediaFieldsWindowTitles(benchmark::State& state) {
  std::vector<tovik::detect::SessionFields> rows;
  // Built before the timed loop, so only parse_media_fields is measured; the other four fields
  // stay empty.
  for (const std::string& line : corpus()) rows.push_back({line, "", "", "", ""});
  for (auto _ : state) {
    for (const auto& row : rows) benchmark::DoNotOptimize(tovik::detect::parse_media_fields(row));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_ParseMediaFieldsWindowTitles);

void BM_ParseMediaFieldsSessions(benchmark::State& state) {
  const auto& rows = session_examples();
  for (auto _ : state) {
    for (const auto& row : rows) benchmark::DoNotOptimize(tovik::detect::parse_media_fields(row));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_ParseMediaFieldsSessions);

}  // namespace
