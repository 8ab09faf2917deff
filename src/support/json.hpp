// Reading records from JSON values with the program's one set of rules, and the two writers.
// A record is a JSON object (keys matched exactly, unknown keys skipped, the later of two equal
// keys wins since the parser keeps the last) or an array of its fields in declared order.
// Types are strict: an integer field takes only a JSON integer, a float field only a JSON float.
// Error texts name what was expected ("struct Settings", "u16", ...).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::json {

using Json = nlohmann::json;                // generic value: keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // record written in declared order

template <class T>
using Result = std::expected<T, std::string>;

// Parses JSON text; the error is the parser's description, quoting at most a short prefix of
// the token where it stopped.
Result<Json> parse(std::string_view text);

// Compact text of a value. Invalid UTF-8 inside strings is replaced, never an exception.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// "invalid type: <what the value is>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);
// "integer `5`", "floating point `1.0`", "string \"x\"", "null", "boolean `true`", "map", "sequence"
std::string describe(const Json& value);
std::string missing_field(std::string_view name);  // "missing field `name`"

Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);
Result<std::uint16_t> read_u16(const Json& value);
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
Result<double> read_f64(const Json& value);

// Null (or a missing field) reads as "not given".
template <class T, class Reader>
Result<std::optional<T>> read_optional(const Json* value, Reader reader) {
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto r = reader(*value);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// Splits a record value into its fields: element i of the result is the value of field i, or
// null when the field is absent. The pointers point into `value`, which must outlive them. `record` is the expected record's name ("struct Settings").
Result<void> split_record(const Json& value, std::string_view record,
                          const std::string_view* names, std::size_t count,
                          const Json** fields);

template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& value, std::string_view record,
                                                 const std::array<std::string_view, N>& names) {
  std::array<const Json*, N> fields{};
  auto r = split_record(value, record, names.data(), N, fields.data());
  if (!r) return std::unexpected(std::move(r.error()));
  return fields;
}

// An optional value, or null when it is absent.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Writes a float in shortest round-trip form ("1.0" for whole values), or null when it is not
// finite.
OrderedJson number_or_null(double value);

}  // namespace tovik::json
