#include "runtime/json.h"

#include <algorithm>
#include <set>

namespace zolvik {

namespace {

// Set on an object whose text held some key more than once, listing those keys (the last value of each
// is kept). Whether a repeat matters depends on the reader: a record refuses a repeated key it reads, and
// a value it skips may repeat what it likes. No parsed text can hold this key: the parser refuses bytes
// that are not UTF-8.
const std::string kRepeatedKeys = "\xff" "repeated";

bool holds_repeated(const Json& object, std::string_view key) {
    auto it = object.find(kRepeatedKeys);
    if (it == object.end()) return false;
    return std::find(it->begin(), it->end(), Json(key)) != it->end();
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    // Each open object keeps the keys seen so far and the ones seen again.
    struct Open {
        std::set<std::string> seen;
        std::set<std::string> repeated;
    };
    std::vector<Open> open_objects;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (open_objects.empty()) break;
                if (!open_objects.back().repeated.empty())
                    parsed[kRepeatedKeys] = Json(open_objects.back().repeated);
                open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty()) {
                    auto key = parsed.get<std::string>();
                    if (!open_objects.back().seen.insert(key).second) open_objects.back().repeated.insert(key);
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::exception& e) {
        return make_error(e.what());
    }
}

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool is_unsigned_integer(const Json& value) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

namespace {

bool kind_matches(const Json& value, FieldKind kind) {
    switch (kind) {
        case FieldKind::Bool: return value.is_boolean();
        case FieldKind::String: return value.is_string();
        case FieldKind::Unsigned: return is_unsigned_integer(value);
        case FieldKind::Number: return value.is_number();
        case FieldKind::Object: return value.is_object();
        case FieldKind::Array: return value.is_array();
        case FieldKind::Any: return true;
    }
    return false;
}

Result<Json> check_field(const FieldSpec& field, const Json* found) {
    if (!found) {
        if (field.required) return make_error(std::string("missing field `") + std::string(field.key) + "`");
        return Json(nullptr);
    }
    if (found->is_null() && field.kind != FieldKind::Any) {
        if (field.nullable) return Json(nullptr);
        return make_error(std::string("invalid type: null for `") + std::string(field.key) + "`");
    }
    if (!kind_matches(*found, field.kind))
        return make_error(std::string("invalid type for `") + std::string(field.key) + "`");
    return *found;
}

}  // namespace

Result<std::vector<Json>> read_record(const Json& value, std::span<const FieldSpec> fields) {
    std::vector<Json> out;
    out.reserve(fields.size());
    if (value.is_object()) {
        for (const auto& field : fields) {
            if (holds_repeated(value, field.key))
                return make_error(std::string("duplicate field `") + std::string(field.key) + "`");
            auto it = value.find(field.key);
            auto checked = check_field(field, it == value.end() ? nullptr : &*it);
            if (!checked) return std::move(checked).take_error();
            out.push_back(std::move(checked.value()));
        }
        return out;
    }
    if (value.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= value.size()) {
                // An array shorter than the record names every missing field, optional ones included.
                return make_error("invalid length " + std::to_string(value.size()));
            }
            auto checked = check_field(fields[i], &value[i]);
            if (!checked) return std::move(checked).take_error();
            out.push_back(std::move(checked.value()));
        }
        return out;
    }
    return make_error("invalid type: expected a record");
}

}  // namespace zolvik
