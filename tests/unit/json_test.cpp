/*
 * Checks the JSON helpers against error texts in a fixed form. The strict scalar readers name the
 * type they found and the one they expected. record_fields reads an object by name or an array by
 * position. The writers keep insertion order and number forms. Parse errors cut their quoted token
 * to a short prefix with an ellipsis. parsed unwraps a parse the test expects to succeed.
 */
#include "support/json.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::json {
namespace {

// value() throws on a failed parse, so a broken fixture shows up as an exception in the test
// instead of a wrong value.
Json parsed(std::string_view text) { return parse(text).value(); }

TEST(Json, ScalarReadersAreStrict) {
  struct Row {
    const char* text;
    std::string u16;  // "ok:<v>" or the error
  };
  // The rows cover the u16 range bounds, where 65535 fits and 65536 and -1 do not. An
  // integer-valued float and a numeric string are refused by their type, never converted.
  const std::vector<Row> rows = {
      {"8080", "ok:8080"},
      {"0", "ok:0"},
      {"65535", "ok:65535"},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"1.0", "invalid type: floating point `1.0`, expected u16"},
      {"\"8080\"", "invalid type: string \"8080\", expected u16"},
      {"null", "invalid type: null, expected u16"},
      {"true", "invalid type: boolean `true`, expected u16"},
      {"[]", "invalid type: sequence, expected u16"},
      {"{}", "invalid type: map, expected u16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = read_u16(parsed(row.text));
    EXPECT_EQ(r ? "ok:" + std::to_string(*r) : r.error(), row.u16);
  }
  EXPECT_EQ(read_u32(parsed("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_u32(parsed("4294967296")).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_bool(parsed("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(parsed("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_f64(parsed("2")).error(), "invalid type: integer `2`, expected f64");
}

TEST(Json, RecordFieldsFromObjectArrayAndDuplicates) {
  // The names fix positions: slot i holds the value under names[i], or null when it is missing.
  // Keys not in names, such as "x", are ignored.
  constexpr std::array<std::string_view, 2> names = {"a", "b"};
  const Json o1 = parsed(R"({"b":1,"x":2})");
  auto obj = record_fields(o1, "struct R", names).value();
  EXPECT_EQ(obj[0], nullptr);
  EXPECT_EQ(*obj[1], 1);
  const Json o2 = parsed(R"({"a":1,"a":2})");
  auto dup = record_fields(o2, "struct R", names).value();
  EXPECT_EQ(*dup[0], 2) << "the later of two equal keys wins";
  const Json o3 = parsed("[true]");
  // An array fills slots by position, so a shorter one leaves the rest null. A longer one, 3
  // elements against 2 names, is an error.
  auto arr = record_fields(o3, "struct R", names).value();
  EXPECT_EQ(*arr[0], true);
  EXPECT_EQ(arr[1], nullptr);
  EXPECT_EQ(record_fields(parsed("[1,2,3]"), "struct R", names).error(),
            "invalid length 3, expected struct R with 2 elements");
  EXPECT_EQ(record_fields(parsed("\"x\""), "struct R", names).error(),
            "invalid type: string \"x\", expected struct R");
  const Json o4 = parsed(R"({"A":1})");
  auto keys = record_fields(o4, "struct R", names).value();
  EXPECT_EQ(keys[0], nullptr) << "keys match case-sensitively";
}

TEST(Json, WritersKeepOrderAndNumberForms) {
  OrderedJson o;
  o["z"] = 1;
  // number_or_null keeps a double's fractional form, so 1.0 is written as 1.0, not 1. NaN has no
  // JSON form and becomes null. 0.1 + 0.2 is written in the shortest form that reads back to the
  // same double.
  o["a"] = number_or_null(1.0);
  o["m"] = number_or_null(std::nan(""));
  o["p"] = number_or_null(0.1 + 0.2);
  EXPECT_EQ(dump(o), R"({"z":1,"a":1.0,"m":null,"p":0.30000000000000004})");
  // Parsing back into Json sorts the keys, so only OrderedJson keeps insertion order.
  Json sorted = parse(dump(o)).value();
  EXPECT_EQ(dump(sorted), R"({"a":1.0,"m":null,"p":0.30000000000000004,"z":1})");
  // The invalid byte 0xFF is written as the replacement character U+FFFD, encoded in UTF-8 as EF
  // BF BD.
  EXPECT_EQ(dump(Json(std::string("bad\xff"))), "\"bad\xEF\xBF\xBD\"");
}

TEST(Json, ErrorsQuoteAShortPrefixOfALongString) {
  const std::string expected = "invalid type: string \"" + std::string(text::kQuotedPrefixChars, 'x') +
                               "\u2026\", expected a boolean";
  EXPECT_EQ(read_bool(Json(std::string(1'000'000, 'x'))).error(), expected);
}

TEST(Json, ParseErrorsAreTexts) {
  EXPECT_FALSE(parse("{").has_value());
  EXPECT_FALSE(parse("").has_value());
  // Text left over after a complete value is an error too.
  EXPECT_FALSE(parse("{\"a\":1} x").has_value());
}

// The parser's own message quotes the whole token where it stopped; what reaches a status or
// a page quotes a short prefix of it, and short tokens stay whole.
TEST(Json, ParseErrorsQuoteAShortPrefixOfTheToken) {
  const std::string megabyte(1'000'000, '7');
  struct Row {
    std::string name, input, expected;
  };
  // The prefix counts the opening quote, so kQuotedPrefixChars - 1 characters of the token follow
  // it. Column 1000003 is one past the bracket, the quote and the million characters. In the "no
  // token" row nothing is quoted, so the message has no last-read part.
  const std::vector<Row> rows = {
      {"unterminated string", "[\"" + megabyte,
       "[json.exception.parse_error.101] parse error at line 1, column 1000003: syntax error while parsing value - "
       "invalid string: missing closing quote; last read: '\"" + std::string(text::kQuotedPrefixChars - 1, '7') +
           "\u2026'"},
      {"number that overflows", "[1" + megabyte + "e99999]",
       "[json.exception.out_of_range.406] number overflow parsing '1" +
           std::string(text::kQuotedPrefixChars - 1, '7') + "\u2026'"},
      {"quote inside a short token", "[\"it's",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing value - "
       "invalid string: missing closing quote; last read: '\"it's'"},
      {"unterminated key", "{\"" + megabyte,
       "[json.exception.parse_error.101] parse error at line 1, column 1000003: syntax error while parsing object key - "
       "invalid string: missing closing quote; last read: '\"" + std::string(text::kQuotedPrefixChars - 1, '7') +
           "\u2026'; expected string literal"},
      {"short token", "tru",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: 'tru'"},
      {"no token", "{1:2}",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - "
       "unexpected number literal; expected string literal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = parse(row.input);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), row.expected);
  }
}

}  // namespace
}  // namespace tovik::json
