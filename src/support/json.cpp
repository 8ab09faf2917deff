/*
 * Reads and writes JSON values for the program's records. parse wraps the nlohmann parser and
 * turns its exception into an error text that quotes only the start of the offending token. The
 * read_* functions check a value's JSON type and range, and word each failure through describe and
 * invalid_type. split_record maps an object or an array onto a fixed list of field slots. dump and
 * number_or_null write values; no function here throws to its caller.
 */
#include "support/json.hpp"

#include <cmath>
#include <limits>

#include "support/text.hpp"

namespace tovik::json {
namespace {

// Only an unsigned JSON number passes. For example, 70000 read as u16 gives "invalid value:
// integer `70000`, expected u16". A negative integer is reported with its value, and any other
// type as an invalid type.
template <class T>
Result<T> read_unsigned(const Json& value, std::string_view name, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) {
      return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                             std::string(name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                           "`, expected " + std::string(name));
  }
  return std::unexpected(invalid_type(value, name));
}

// The parser's message quotes the whole token that it read last ("last read: '...'", "number
// overflow parsing '...'"), which for an unterminated string is the rest of the input: a
// megabyte of a peer's answer would become a megabyte of error text. Only the token's start
// is kept. What may follow the token ("'; expected ..." or the closing quote) names no input.
std::string bounded_parse_message(std::string_view what) {
  std::size_t begin = std::string_view::npos;
  // The markers are tried in order, and the first one found sets where the token starts.
  for (std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    if (auto at = what.find(marker); at != std::string_view::npos) {
      begin = at + marker.size();
      break;
    }
  }
  // A message without a marker is handed to text::peer_text whole.
  if (begin == std::string_view::npos) return text::peer_text(what);
  // The end of the token is the start of "'; expected " if there is one, otherwise the last quote.
  // When the token has no closing quote, rfind finds the marker's own opening quote, which lies
  // before begin, so the end of the message is taken instead.
  std::size_t end = what.rfind("'; expected ");
  if (end == std::string_view::npos || end < begin) end = what.rfind('\'');
  if (end == std::string_view::npos || end < begin) end = what.size();
  std::string out(what.substr(0, begin));
  out += text::quoted_prefix(what.substr(begin, end - begin));
  out += text::peer_text(what.substr(end));
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) {
  try {
    // nlohmann reports every parse failure as a Json::exception.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(bounded_parse_message(e.what()));
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // The string is shortened by quoted_prefix and then written as JSON, so the quotes and
      // escapes in the text are JSON's.
      return "string " + dump(Json(text::quoted_prefix(value.get_ref<const std::string&>())));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      // Reached for the library's remaining value types, such as binary or discarded values.
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::uint16_t> read_u16(const Json& value) {
  return read_unsigned<std::uint16_t>(value, "u16", std::numeric_limits<std::uint16_t>::max());
}

Result<std::uint32_t> read_u32(const Json& value) {
  return read_unsigned<std::uint32_t>(value, "u32", std::numeric_limits<std::uint32_t>::max());
}

Result<std::uint64_t> read_u64(const Json& value) {
  return read_unsigned<std::uint64_t>(value, "u64", std::numeric_limits<std::uint64_t>::max());
}

Result<std::int64_t> read_i64(const Json& value) {
  // nlohmann stores a non-negative integer as unsigned. A value such as 9223372036854775808 fits
  // u64 but not i64, and is refused with its number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected i64");
    }
    return static_cast<std::int64_t>(v);
  }
  // Only negative integers reach this line, since unsigned values were handled above.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

Result<double> read_f64(const Json& value) {
  // Strict typing: the integer 1 is refused as f64; only a JSON float is accepted.
  if (!value.is_number_float()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<void> split_record(const Json& value, std::string_view record,
                          const std::string_view* names, std::size_t count,
                          const Json** fields) {
  // Every slot is cleared first, so a field that is never found stays a null pointer.
  for (std::size_t i = 0; i < count; ++i) fields[i] = nullptr;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < count; ++i) {
        // If names holds a duplicate, only the first matching slot is filled.
        if (it.key() == names[i]) {
          fields[i] = &it.value();
          break;
        }
      }
    }
    return {};
  }
  if (value.is_array()) {
    // A shorter array leaves the trailing slots null. A longer one fails: 3 elements for 2 fields
    // gives "invalid length 3, expected struct X with 2 elements".
    if (value.size() > count) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::string(record) + " with " + std::to_string(count) +
                             (count == 1 ? " element" : " elements"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return {};
  }
  return std::unexpected(invalid_type(value, record));
}

OrderedJson number_or_null(double value) {
  // JSON has no form for NaN or infinity, so these become null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace tovik::json
