#include "support/http_address.hpp"

#include <gtest/gtest.h>

namespace tovik::http_address {
namespace {

TEST(HttpAddress, ReadsTheSerialisationThatLibcurlReadsAlike) {
  struct Row {
    const char* name;
    std::string text;
    std::string href;   // empty: refused
    std::string error;  // for a refused text
  };
  const std::vector<Row> rows = {
      {"plain", "http://nas:32400", "http://nas:32400/", ""},
      {"backslash before the at sign", "http://127.0.0.1:5000\\@127.0.0.2:6000", "http://127.0.0.1:5000/@127.0.0.2:6000",
       ""},
      {"user info stays, the caller decides", "http://u:p@127.0.0.2:6000", "http://u:p@127.0.0.2:6000/", ""},
      {"upper case", "HTTPS://NAS.example:443/A", "https://nas.example/A", ""},
      {"IPv4 notations", "http://0x7f.1:80", "http://127.0.0.1/", ""},
      {"IPv6", "http://[0::1]:8096", "http://[::1]:8096/", ""},
      {"IPv4 inside IPv6", "http://[::1.2.3.4]", "http://[::102:304]/", ""},
      {"international name", "http://b\u00fccher.example", "http://xn--bcher-kva.example/", ""},
      {"blank in the path", "http://nas/a b", "http://nas/a%20b", ""},
      {"query and fragment stay, the caller decides", "http://nas?a#b", "http://nas/?a#b", ""},
      {"host that libcurl cannot read", "http://a;b:5000", "", "cannot be read by the HTTP client (Bad hostname)"},
      {"other host that libcurl cannot read", "http://nas{1}", "", "cannot be read by the HTTP client (Bad hostname)"},
      {"not an address", "nas", "", "is not a valid web address (relative URL without a base)"},
      {"invalid host", "http://1.2.3.09", "", "is not a valid web address (invalid IPv4 address)"},
      {"other scheme", "ftp://nas", "", "is not an http or https address"},
      {"no host", "file:///etc/passwd", "", "is not an http or https address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read_back = read(row.text);
    if (row.href.empty()) {
      ASSERT_FALSE(read_back.has_value()) << read_back->href();
      EXPECT_EQ(read_back.error(), row.error);
    } else {
      ASSERT_TRUE(read_back.has_value()) << read_back.error();
      EXPECT_EQ(read_back->href(), row.href);
      EXPECT_EQ(curl_disagreement(*read_back), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tovik::http_address
