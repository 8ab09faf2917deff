// The title parser against the floor of its own patterns: the regex matches that the parser
// makes for each corpus line are recorded once (pattern, subject, start), then every iteration
// times the parser over the corpus and those matches alone, one after the other on the same
// thread's CPU clock. Counters (per title): parser_ns, floor_ns, ratio (parser / floor),
// matches, allocs (operator new calls of the parser, counted in this program).
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_lines.hpp"
#include "detect/fields.hpp"
#include "detect/parse.hpp"
#include "support/regex.hpp"
#include "support/work_meter.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counted replacements of the global allocation functions. GCC sees the free() of a pointer that
// came from operator new once both are inlined and warns of a mismatch, which it is not here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using tovik::bench::corpus;

// One match call as the parser made it.
struct Call {
  const tovik::Regex* regex;
  std::string subject;
  std::size_t start;
  bool checked;
  bool anchored;
};

void replay(const Call& call) {
  if (call.anchored) {
    benchmark::DoNotOptimize(call.regex->full_match(call.subject));
  } else if (call.checked) {
    benchmark::DoNotOptimize(call.regex->find(tovik::ValidUtf8{call.subject}, call.start));
  } else {
    benchmark::DoNotOptimize(call.regex->find(call.subject, call.start));
  }
}

// One pass of the parser and one of its matches alone; kept out of line so that a profiler
// (valgrind's callgrind counts instructions) can tell the two apart.
template <class Item, class Parse>
[[gnu::noinline]] void parser_pass(const std::vector<Item>& lines, Parse& parse) {
  for (const Item& line : lines) parse(line);
}

[[gnu::noinline]] void floor_pass(const std::vector<Call>& calls) {
  for (const Call& call : calls) replay(call);
}

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

template <class Item, class Parse>
void run_over_floor(benchmark::State& state, const std::vector<Item>& lines, Parse parse) {
  for (const Item& line : lines) parse(line);  // every pattern compiled before recording
  std::vector<Call> calls;
  tovik::WorkMeter meter;
  meter.on_match = [&](const tovik::Regex& re, std::string_view subject, std::size_t start, bool checked,
                       bool anchored) { calls.push_back({&re, std::string(subject), start, checked, anchored}); };
  {
    tovik::ScopedWorkMeter scope(meter);
    for (const Item& line : lines) parse(line);
  }
  const std::size_t before = g_allocations.load();
  for (const Item& line : lines) parse(line);
  const std::size_t allocations = g_allocations.load() - before;

  double parser_ns = 0;
  double floor_ns = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    parser_pass(lines, parse);
    const double t1 = thread_cpu_ns();
    floor_pass(calls);
    const double t2 = thread_cpu_ns();
    parser_ns += t1 - t0;
    floor_ns += t2 - t1;
  }
  const double titles = static_cast<double>(state.iterations()) * static_cast<double>(lines.size());
  state.counters["parser_ns"] = parser_ns / titles;
  state.counters["floor_ns"] = floor_ns / titles;
  state.counters["ratio"] = parser_ns / floor_ns;
  state.counters["matches"] = static_cast<double>(calls.size()) / static_cast<double>(lines.size());
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(lines.size());
}

void BM_ParseMediaPathOverFloor(benchmark::State& state) {
  run_over_floor(state, corpus(),
                 [](const std::string& line) { benchmark::DoNotOptimize(tovik::detect::parse_media_path(line)); });
}
BENCHMARK(BM_ParseMediaPathOverFloor);

void BM_ParseReleaseNameOverFloor(benchmark::State& state) {
  run_over_floor(state, corpus(),
                 [](const std::string& line) { benchmark::DoNotOptimize(tovik::detect::parse_release_name(line)); });
}
BENCHMARK(BM_ParseReleaseNameOverFloor);

// Each line as a window's title: the title clean-up and the media-field parser.
void BM_ParseMediaFieldsOverFloor(benchmark::State& state) {
  std::vector<tovik::detect::SessionFields> rows;
  for (const std::string& line : corpus()) rows.push_back({line, "", "", "", ""});
  run_over_floor(state, rows, [](const tovik::detect::SessionFields& fields) {
    benchmark::DoNotOptimize(tovik::detect::parse_media_fields(fields));
  });
}
BENCHMARK(BM_ParseMediaFieldsOverFloor);

}  // namespace
