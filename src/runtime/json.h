#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.h"

namespace zolvik {

//! Hand-built objects: keys come out in ascending byte order.
using Json = nlohmann::json;
//! Records with a fixed layout: keys come out in the order they were added.
using OrderedJson = nlohmann::ordered_json;

//! Parses exactly one JSON value (white space around it allowed). Refuses trailing text and invalid
//! UTF-8. An object that holds a key twice keeps the last value; `read_record` refuses such a key when
//! it is one of the record's fields, and nothing else minds.
Result<Json> parse_strict(std::string_view text);

//! Compact text of a value.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

//! What a record field accepts.
enum class FieldKind { Bool, String, Unsigned, Number, Object, Array, Any };

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    bool required = false;
    bool nullable = false;
};

//! Reads a record from a parsed value: an object (unknown keys skipped with their values, a field's key
//! given twice refused, required keys present, null only where allowed, types exact: an unsigned field
//! refuses negatives and fractions) or an array read positionally in field order (too few elements
//! refused). The answer holds one value per field, in
//! field order; absent and null fields are null.
Result<std::vector<Json>> read_record(const Json& value, std::span<const FieldSpec> fields);

//! True when `value` is a JSON integer from 0 up (not a float, not negative).
bool is_unsigned_integer(const Json& value);

}  // namespace zolvik
