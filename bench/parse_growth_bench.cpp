// How the title parser's cost grows with a title's length, for each shape of title: the shape's
// piece is repeated to 100, 1,000, 10,000 and 100,000 bytes (the last beyond what the parser
// reads) and each title goes through parse_media_path (`Path/`) and, as a window's title,
// through parse_media_fields (`Window/`). Counters: ns_100 .. ns_100k (CPU time per call),
// x10 (ns_10k / ns_1k; about 10 when the cost is linear), and work_x10, the same ratio of the
// work meter's counts (regex engine steps and bytes, hand-written scans), which does not
// depend on the machine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <string>
#include <string_view>

#include "detect/fields.hpp"
#include "detect/parse.hpp"
#include "support/work_meter.hpp"

namespace {

struct Shape {
  const char* name;
  std::string_view head;  // written once, before the repeated piece
  std::string_view piece;
};

// Years (each a candidate film year), markers of every kind, dates, brackets open and closed,
// separators and window-title suffixes, dotted and underscored names, long words, one endless
// word, tags, quotes, white space that the parser collapses and white space it does not, digits,
// invalid UTF-8.
constexpr std::array kShapes = {
    Shape{"years", "Film ", "1999 "},
    Shape{"years_and_tags", "Film ", "2001 1080p "},
    Shape{"dotted_years", "Film.", "1999."},
    Shape{"sxxeyy", "Show ", "S01E02 "},
    Shape{"sxxeyy_chained", "Show S01", "E02-"},
    Shape{"nxnn", "Show ", "1x02 "},
    Shape{"season_words", "Show ", "Season 1 Episode 2 "},
    Shape{"season_word_no_episode", "Show ", "Season 1 - "},
    Shape{"episode_only", "Show ", "Episode 3 "},
    Shape{"dates", "News ", "2020-01-02 "},
    Shape{"bracket_groups", "Show ", "[1080p] (2010) {x} "},
    Shape{"open_brackets", "Show ", "[({"},
    Shape{"close_brackets", "Show ", "])}"},
    Shape{"bracket_year_spaced", "Show ", "( 1999 ) "},
    Shape{"dash_number", "Show", " - 12"},
    Shape{"separators", "Show", " - "},
    Shape{"browser_suffixes", "Show", " - Profile 2"},
    Shape{"more_pages", "Show", " - Profile 1 and 3 more pages"},
    Shape{"site_prefixes", "", "Netflix: "},
    Shape{"dotted_name", "", "Show.Name."},
    Shape{"underscored_name", "", "Show_Name_"},
    Shape{"plain_words", "", "word "},
    Shape{"one_word", "", "a"},
    Shape{"release_tags", "Film ", "1080p x264 "},
    Shape{"quotes", "", "\u00ABShow\u00BB \""},
    Shape{"collapsed_spaces", "Show", " \u2003\t "},
    Shape{"uncollapsed_spaces", "Show ", "\u180E"},
    Shape{"dash_number_uncollapsed_spaces", "Show - 12 ", "\u180E"},
    Shape{"season_word_uncollapsed_spaces", "Show Season 1", "\u180E"},
    Shape{"digits", "Show ", "9"},
    Shape{"paths", "", "Show/Season 1/"},
    Shape{"invalid_utf8", "Show ", "\xff"},
};

constexpr std::array<std::size_t, 4> kLengths = {100, 1'000, 10'000, 100'000};

// The shape's title of about `length` bytes, cut where a character begins.
std::string title_of(const Shape& shape, std::size_t length) {
  std::string out(shape.head);
  while (out.size() < length) out.append(shape.piece);
  std::size_t cut = length;
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class Parse>
void run_growth(benchmark::State& state, const Shape& shape, Parse parse) {
  std::array<std::string, kLengths.size()> titles;
  std::array<double, kLengths.size()> work{};
  for (std::size_t i = 0; i < kLengths.size(); ++i) {
    titles[i] = title_of(shape, kLengths[i]);
    tovik::WorkMeter meter;
    meter.count_steps = true;
    tovik::ScopedWorkMeter scope(meter);
    parse(titles[i]);
    work[i] = static_cast<double>(meter.total());
  }
  std::array<double, kLengths.size()> ns{};
  std::array<double, kLengths.size()> calls{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < kLengths.size(); ++i) {
      // Each length for at least a millisecond of CPU time.
      const double start = thread_cpu_ns();
      double now = start;
      do {
        parse(titles[i]);
        calls[i] += 1;
        now = thread_cpu_ns();
      } while (now - start < 1e6);
      ns[i] += now - start;
    }
  }
  const char* names[] = {"ns_100", "ns_1k", "ns_10k", "ns_100k"};
  for (std::size_t i = 0; i < kLengths.size(); ++i) state.counters[names[i]] = ns[i] / calls[i];
  state.counters["x10"] = (ns[2] / calls[2]) / (ns[1] / calls[1]);
  state.counters["work_x10"] = work[2] / work[1];
}

void path_growth(benchmark::State& state, const Shape& shape) {
  run_growth(state, shape, [](const std::string& title) { benchmark::DoNotOptimize(tovik::detect::parse_media_path(title)); });
}

void window_growth(benchmark::State& state, const Shape& shape) {
  run_growth(state, shape, [](const std::string& title) {
    tovik::detect::SessionFields fields;
    fields.title = title;
    benchmark::DoNotOptimize(tovik::detect::parse_media_fields(fields));
  });
}

const bool registered = [] {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark((std::string("Path/") + shape.name).c_str(), path_growth, shape)->Iterations(1);
  }
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark((std::string("Window/") + shape.name).c_str(), window_growth, shape)->Iterations(1);
  }
  return true;
}();

}  // namespace
