// The URL parser against the web-platform-tests URL data (every case of urltestdata.json and
// the search and hash cases of setters_tests.json), then the uses the program relies on.
#include "support/url.hpp"

#include "support/json.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using tovik::json::Json;
using tovik::url::parse;
using tovik::url::Url;

// Cases of the web-platform-tests URL data that are known to fail, with the reason. Empty: every case passes
// with ICU 72. A case may only be listed here when no host or origin rule of the navigation
// policy depends on it.
struct KnownFailure {
  std::string_view input;
  std::string_view reason;
};
const std::vector<KnownFailure> kKnownFailures = {};

Json read_fixture(const std::string& name) {
  return Json::parse(tovik::testing::read_file(tovik::testing::test_fixture(name)));
}

// A text as a JSON string, for messages; bytes that are not UTF-8 show as U+FFFD.
std::string quoted(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string port_text(const Url& url) {
  return url.port() ? std::to_string(*url.port()) : std::string();
}

// The component of `url` that the data names `key`, in the URL API's form.
std::string component(const Url& url, const std::string& key) {
  if (key == "href") return url.href();
  if (key == "origin") return url.origin();
  if (key == "protocol") return url.scheme() + ":";
  if (key == "username") return url.username();
  if (key == "password") return url.password();
  if (key == "host") return url.host();
  if (key == "hostname") return url.hostname();
  if (key == "port") return port_text(url);
  if (key == "pathname") return url.pathname();
  if (key == "search") return url.search();
  if (key == "hash") return url.hash();
  return "<no component " + key + ">";
}

// Checks one parsing case; returns what is wrong, or "" when it passes.
std::string check_parse_case(const Json& test) {
  const std::string input = test.at("input").get<std::string>();
  std::expected<Url, std::string> url = std::unexpected(std::string("not run"));
  if (test.contains("base") && test.at("base").is_string()) {
    const auto base = parse(test.at("base").get<std::string>());
    if (!base) return "the base does not parse: " + base.error();
    url = parse(input, &*base);
  } else {
    url = parse(input);
  }
  if (test.value("failure", false)) {
    return url ? "parsed as " + url->href() + " but must fail" : std::string();
  }
  if (!url) return "failed with \"" + url.error() + "\"";
  std::string problems;
  for (const char* key : {"href", "origin", "protocol", "username", "password", "host",
                          "hostname", "port", "pathname", "search", "hash"}) {
    if (!test.contains(key)) continue;
    const std::string expected = test.at(key).get<std::string>();
    const std::string actual = component(*url, key);
    if (actual != expected) {
      problems += std::string(key) + " is \"" + actual + "\", expected \"" + expected + "\"; ";
    }
  }
  return problems;
}

TEST(UrlConformance, PassesEveryParsingCaseOfTheWebPlatformTests) {
  const Json data = read_fixture("wpt-url/urltestdata.json");
  std::size_t cases = 0;
  std::size_t passed = 0;
  std::vector<std::string> unexpected_failures;
  std::vector<std::string> failing_inputs;
  for (const Json& test : data) {
    if (!test.is_object()) continue;  // a comment line
    ++cases;
    const std::string input = test.at("input").get<std::string>();
    const std::string problem = check_parse_case(test);
    if (problem.empty()) {
      ++passed;
      continue;
    }
    failing_inputs.push_back(input);
    const bool known = std::any_of(kKnownFailures.begin(), kKnownFailures.end(),
                                   [&](const KnownFailure& k) { return k.input == input; });
    if (!known) {
      const std::string base = test.contains("base") && test.at("base").is_string()
                                   ? test.at("base").get<std::string>()
                                   : std::string("(none)");
      unexpected_failures.push_back("input " + quoted(input) + " base " + quoted(base) +
                                    ": " + problem);
    }
  }
  std::printf("urltestdata.json: %zu of %zu cases pass\n", passed, cases);
  RecordProperty("passed", static_cast<int>(passed));
  RecordProperty("cases", static_cast<int>(cases));
  EXPECT_EQ(cases, 869u) << "the web-platform-tests data changed";
  for (const std::string& failure : unexpected_failures) ADD_FAILURE() << failure;
  for (const KnownFailure& known : kKnownFailures) {
    EXPECT_NE(std::find(failing_inputs.begin(), failing_inputs.end(), known.input),
              failing_inputs.end())
        << "passes now, take it off the known failures: " << known.input;
  }
}

TEST(UrlConformance, PassesTheSearchAndHashSetterCases) {
  const Json data = read_fixture("wpt-url/setters_tests.json");
  std::size_t cases = 0;
  std::size_t passed = 0;
  for (const char* setter : {"search", "hash"}) {
    for (const Json& test : data.at(setter)) {
      ++cases;
      const std::string href = test.at("href").get<std::string>();
      const std::string value = test.at("new_value").get<std::string>();
      SCOPED_TRACE(std::string(setter) + " of " + quoted(href) + " to " + quoted(value));
      auto url = parse(href);
      ASSERT_TRUE(url) << url.error();
      if (std::string(setter) == "search") {
        url->set_search(value);
      } else {
        url->set_hash(value);
      }
      bool ok = true;
      for (const auto& [key, expected] : test.at("expected").items()) {
        const std::string actual = component(*url, key);
        EXPECT_EQ(actual, expected.get<std::string>()) << key;
        ok = ok && actual == expected.get<std::string>();
      }
      passed += ok ? 1 : 0;
    }
  }
  std::printf("setters_tests.json (search, hash): %zu of %zu cases pass\n", passed, cases);
  RecordProperty("passed", static_cast<int>(passed));
  EXPECT_EQ(cases, 38u) << "the web-platform-tests data changed";
}

TEST(Url, ReadsTheComponentsOfAnAddress) {
  const auto url = parse("HTTPS://User:Pa%20ss@WWW.Tovik.Example:8443/a/./b/../c?q=1#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_EQ(url->hostname(), "www.tovik.example");
  EXPECT_EQ(url->host(), "www.tovik.example:8443");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/a/c");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@www.tovik.example:8443/a/c?q=1#frag");
  EXPECT_EQ(url->origin(), "https://www.tovik.example:8443");
}

TEST(Url, HostsComeOutInTheFormThePolicyCompares) {
  struct Row {
    std::string name;
    std::string input;
    std::string hostname;
  };
  const std::vector<Row> rows = {
      {"letter case is folded", "https://WWW.TOVIK.EXAMPLE/", "www.tovik.example"},
      {"a full stop at the end is kept", "https://tovik.example./", "tovik.example."},
      {"backslashes separate like slashes", "https:\\\\dev.tovik.example\\x", "dev.tovik.example"},
      {"international names become punycode", "https://b\xC3\xBC""cher.example/", "xn--bcher-kva.example"},
      {"full-width letters are mapped", "https://\xEF\xBD\x94ovik.example/", "tovik.example"},
      {"percent-encoded letters are decoded", "https://%74ovik.example/", "tovik.example"},
      {"loopback in hex and short form", "http://0x7f.1/", "127.0.0.1"},
      {"loopback as one number", "http://2130706433/", "127.0.0.1"},
      {"IPv6 is compressed", "http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"IPv6 with embedded IPv4", "http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"the local asset host", "http://tovik.localhost/index.html", "tovik.localhost"},
      {"an opaque host keeps its case", "tovik://LocalHost/index.html", "LocalHost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto url = parse(row.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->hostname(), row.hostname);
  }
}

TEST(Url, RefusesBadAddressesWithAReason) {
  struct Row {
    std::string input;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"index.html", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "missing host"},
      {"https://user@/", "invalid credentials"},
      {"https://exa mple.com/", "invalid host"},
      {"https://exa%2Fmple.com/", "invalid host"},
      {"https://tovik.example:65536/", "invalid port"},
      {"https://tovik.example:44a/", "invalid port"},
      {"https://256.0.0.1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"https://xn--a.example/", "invalid international domain name"},
      {"https://\xE2\x80\x8D.example/", "invalid international domain name"},
      {"https://ex\xFF""ample.com/", "invalid international domain name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(quoted(row.input));
    const auto url = parse(row.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error(), row.error);
  }
  const auto opaque_base = parse("mailto:someone@tovik.example");
  ASSERT_TRUE(opaque_base);
  EXPECT_EQ(parse("index.html", &*opaque_base).error(), "relative URL against an opaque base");
  EXPECT_EQ(parse("index.html", std::string_view("no base")).error(),
            "invalid base URL: relative URL without a base");
}

TEST(Url, ResolvesTheOfflinePageAndPercentEncodesItsQuery) {
  const auto local = parse("tovik://localhost/index.html?offline=1&host=old#top");
  ASSERT_TRUE(local);
  auto page = parse("index.html", &*local);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->href(), "tovik://localhost/index.html");
  page->set_search("offline=1&host=www.tovik.example");
  EXPECT_EQ(page->href(), "tovik://localhost/index.html?offline=1&host=www.tovik.example");
  page->set_search("offline=1&host=a b\"#<>'\xC3\xA9");
  EXPECT_EQ(page->search(), "?offline=1&host=a%20b%22%23%3C%3E'%C3%A9");
  // Special schemes encode the apostrophe as well.
  auto special = parse("http://tovik.localhost/index.html");
  ASSERT_TRUE(special);
  special->set_search("host='x'");
  EXPECT_EQ(special->href(), "http://tovik.localhost/index.html?host=%27x%27");
}

TEST(Url, DropsQueryAndFragmentForTheShownAddress) {
  auto url = parse("https://www.tovik.example/mini?token=abc#section");
  ASSERT_TRUE(url);
  url->set_search("");
  url->set_hash("");
  EXPECT_EQ(url->href(), "https://www.tovik.example/mini");
}

TEST(Url, SerialisesTrimmedAndNormalisedLinks) {
  struct Row {
    std::string input;
    std::string href;
  };
  const std::vector<Row> rows = {
      {"  https://Tovik.Example/a b?c d#e f \n", "https://tovik.example/a%20b?c%20d#e%20f"},
      {"https://tovik.example:443", "https://tovik.example/"},
      {"HTTP://tovik.example:80/../x", "http://tovik.example/x"},
      {"mailto:Someone@Tovik.Example?subject=Hi there", "mailto:Someone@Tovik.Example?subject=Hi%20there"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"file:///C|/Users/x", "file:///C:/Users/x"},
      {"https://tovik.example/\xFF", "https://tovik.example/%EF%BF%BD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(quoted(row.input));
    const auto url = parse(row.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), row.href);
  }
}

TEST(Url, ComparesTupleOriginsOnly) {
  const auto prod = parse("https://www.tovik.example");
  const auto page = parse("https://WWW.tovik.example:443/mini?x#y");
  const auto other_port = parse("https://www.tovik.example:8443/mini");
  const auto plain_http = parse("http://www.tovik.example/mini");
  const auto blank = parse("about:blank");
  const auto blob = parse("blob:https://www.tovik.example/1234");
  const auto data = parse("data:text/html,hi");
  ASSERT_TRUE(prod && page && other_port && plain_http && blank && blob && data);
  EXPECT_TRUE(same_origin(prod->structured_origin(), page->structured_origin()));
  EXPECT_FALSE(same_origin(prod->structured_origin(), other_port->structured_origin()));
  EXPECT_FALSE(same_origin(prod->structured_origin(), plain_http->structured_origin()));
  EXPECT_FALSE(same_origin(blank->structured_origin(), blank->structured_origin()));
  EXPECT_EQ(blank->origin(), "null");
  EXPECT_EQ(data->origin(), "null");
  // A blob URL carries its maker's origin; the page check still refuses blob: by scheme.
  EXPECT_TRUE(same_origin(prod->structured_origin(), blob->structured_origin()));
}

TEST(Url, SurvivesHostileInput) {
  std::string long_input = "http://" + std::string(100000, 'a') + "/" + std::string(100000, '.');
  EXPECT_TRUE(parse(long_input).has_value());
  EXPECT_FALSE(parse("http://" + std::string(50000, '[')).has_value());
  EXPECT_FALSE(parse("http://1.2.3.4444444444444444444444444444444/").has_value());
  EXPECT_FALSE(parse("http://a:" + std::string(1000, '9') + "/").has_value());
  const std::string nul_inside("http://a/\0b", 11);
  const auto url = parse(nul_inside);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/%00b");
}

}  // namespace
