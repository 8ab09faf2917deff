// Parse throughput of the URL module over the inputs of the web-platform-tests URL data (failures and
// relative references against their bases included), and over one typical page address.
#include "support/json.hpp"
#include "support/url.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::optional<tovik::url::Url> base;
};

const std::vector<Case>& fixture_cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream in(std::string(TOVIK_TEST_FIXTURES) + "/wpt-url/urltestdata.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto data = tovik::json::Json::parse(text.str(), nullptr, false);
    if (!data.is_array()) return out;
    for (const auto& test : data) {
      if (!test.is_object()) continue;
      Case c{test.at("input").get<std::string>(), std::nullopt};
      if (test.contains("base") && test.at("base").is_string()) {
        auto base = tovik::url::parse(test.at("base").get<std::string>());
        if (!base) continue;
        c.base = std::move(*base);
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

void BM_ParseFixtureInputs(benchmark::State& state) {
  const auto& cases = fixture_cases();
  if (cases.empty()) {
    state.SkipWithError("wpt-url/urltestdata.json not found in tests/fixtures");
    return;
  }
  std::size_t bytes = 0;
  for (const Case& c : cases) bytes += c.input.size();
  for (auto _ : state) {
    for (const Case& c : cases) {
      auto url = tovik::url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseFixtureInputs);

void BM_ParsePageAddress(benchmark::State& state) {
  for (auto _ : state) {
    auto url = tovik::url::parse("https://www.tovik.example/mini?view=up-next#top");
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePageAddress);

void BM_ParseAndSerialise(benchmark::State& state) {
  for (auto _ : state) {
    auto url = tovik::url::parse("  HTTPS://Accounts.Example.com:443/a/./b/../c?x=1 2  ");
    if (url) benchmark::DoNotOptimize(url->href());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndSerialise);

}  // namespace
