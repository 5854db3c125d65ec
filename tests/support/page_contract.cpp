/*
 * Checks a JSON value against a type from the page contract and lists every mismatch with a path
 * such as snapshot.items[2].name. check recurses through string kind names, oneOf, list, nullable
 * and record forms, and collects problems instead of stopping at the first. page_contract loads
 * the contract once and also supplies the snapshot type that the kind name snapshot refers to.
 */
#include "support/page_contract.h"

#include <algorithm>

#include "support/read_text.h"

namespace zolvik::test {
namespace {

// A string type is a kind name, optionally ending in '?' to accept null as well; an unknown name
// matches nothing and so is always reported. Example: number? accepts null and 3 but reports "3".
void check(const OrderedJson& type, const OrderedJson& value, const std::string& where, std::vector<std::string>& problems) {
    if (type.is_string()) {
        auto name = type.get<std::string>();
        const bool nullable = name.ends_with('?');
        if (nullable) name.pop_back();
        if (nullable && value.is_null()) return;
        // A named reference to the contract's own snapshot type, checked in place.
        if (name == "snapshot") return check(page_contract()["snapshot"], value, where, problems);
        bool fits = false;
        if (name == "text") fits = value.is_string();
        else if (name == "boolean") fits = value.is_boolean();
        else if (name == "number") fits = value.is_number();
        else if (name == "unsigned") fits = value.is_number_unsigned();
        else if (name == "any") fits = true;
        if (!fits) problems.push_back(where + ": " + value.dump() + " is not " + type.get<std::string>());
        return;
    }
    // The value must equal one of the listed JSON values exactly.
    if (type.contains("oneOf")) {
        const auto& names = type["oneOf"];
        if (std::find(names.begin(), names.end(), value) == names.end())
            problems.push_back(where + ": " + value.dump() + " is none of " + names.dump());
        return;
    }
    if (type.contains("list")) {
        if (!value.is_array()) return problems.push_back(where + ": " + value.dump() + " is not a list");
        for (std::size_t i = 0; i < value.size(); ++i) check(type["list"], value[i], where + "[" + std::to_string(i) + "]", problems);
        return;
    }
    if (type.contains("nullable")) {
        if (!value.is_null()) check(type["nullable"], value, where, problems);
        return;
    }
    // Any other type object describes a record: the same keys in the same order, then each field
    // checked against its own type.
    if (!value.is_object()) return problems.push_back(where + ": " + value.dump() + " is not an object");
    // The program writes its records' keys in a fixed order; the contract states them in that order.
    std::vector<std::string> stated, written;
    for (const auto& [key, field] : type.items()) stated.push_back(key);
    for (const auto& [key, field] : value.items()) written.push_back(key);
    // A key mismatch counts as one problem for the whole record, and its fields are then left
    // unchecked.
    if (stated != written) {
        problems.push_back(where + ": keys " + OrderedJson(written).dump() + " where the contract states " + OrderedJson(stated).dump());
        return;
    }
    for (const auto& [key, field] : type.items()) check(field, value[key], where + "." + key, problems);
}

}  // namespace

// Parsed on the first call and kept for the life of the process; the path is built from a
// compile-time macro.
const OrderedJson& page_contract() {
    static const OrderedJson stated = OrderedJson::parse(read_text(ZOLVIK_SOURCE_DIR "/web/src/shared/contract.json"));
    return stated;
}

// Empty when the value fits.
std::vector<std::string> contract_problems(const OrderedJson& type, const OrderedJson& value, const std::string& where) {
    std::vector<std::string> problems;
    check(type, value, where, problems);
    return problems;
}

}  // namespace zolvik::test
