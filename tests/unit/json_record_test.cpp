/*
 * Checks strict JSON parsing and read_record, which reads a record against a FieldSpec table.
 * read_record accepts an object, matched by key, or an array, matched by position. It checks each
 * value's kind and whether it may be null, and answers the values in table order. The last test
 * checks compact output: plain Json sorts keys, while OrderedJson keeps insertion order.
 */
#include <gtest/gtest.h>

#include "runtime/json.h"

namespace zolvik {
namespace {

// Per the cases, the third flag marks fields whose absence rejects an object, and the fourth lets
// relayOwner alone be null.
constexpr FieldSpec kCreated[] = {
    {"id", FieldKind::String, true, false},
    {"capMs", FieldKind::Unsigned, true, false},
    {"wsAudioPath", FieldKind::String, true, false},
    {"relayOwner", FieldKind::String, false, true},
};

TEST(StrictRecord, ReadsObjectsAndArrays) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    // Per the cases, repeated known keys are rejected, while repeated unknown keys and duplicates
    // inside skipped values pass. capMs must be a non-negative integer literal with no fraction or
    // exponent. An array must hold every field, the optional one included.
    const Case cases[] = {
        {"object", R"({"id":"a","capMs":5,"wsAudioPath":"/ws","relayOwner":null})", true},
        {"owner absent", R"({"id":"a","capMs":5,"wsAudioPath":"/ws"})", true},
        {"unknown keys skipped", R"({"x":[{}],"id":"a","capMs":5,"wsAudioPath":"/ws"})", true},
        {"array in order", R"(["a",5,"/ws",null])", true},
        {"array without the optional tail is too short", R"(["a",5,"/ws"])", false},
        {"short array", R"(["a",5])", false},
        {"missing required", R"({"id":"a","capMs":5})", false},
        {"duplicate key", R"({"id":"a","id":"b","capMs":5,"wsAudioPath":"/ws"})", false},
        {"duplicate unknown key", R"({"x":1,"id":"a","x":2,"capMs":5,"wsAudioPath":"/ws"})", true},
        {"duplicate inside a skipped value", R"({"x":{"a":1,"a":[{"b":1,"b":2}]},"id":"a","capMs":5,"wsAudioPath":"/ws"})", true},
        {"negative cap", R"({"id":"a","capMs":-1,"wsAudioPath":"/ws"})", false},
        {"float cap", R"({"id":"a","capMs":1.0,"wsAudioPath":"/ws"})", false},
        {"exponent cap", R"({"id":"a","capMs":1e3,"wsAudioPath":"/ws"})", false},
        {"null where not allowed", R"({"id":null,"capMs":5,"wsAudioPath":"/ws"})", false},
        {"string for number", R"({"id":"a","capMs":"5","wsAudioPath":"/ws"})", false},
        {"trailing text", R"({"id":"a","capMs":5,"wsAudioPath":"/ws"} {})", false},
        {"white space around", " \n{\"id\":\"a\",\"capMs\":5,\"wsAudioPath\":\"/ws\"}\n ", true},
        {"a bare string", R"("a")", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict(c.text);
        // A parse failure and a field failure both count as not ok.
        bool ok = parsed.ok() && read_record(parsed.value(), kCreated).ok();
        EXPECT_EQ(ok, c.ok) << c.name;
    }
}

TEST(StrictRecord, AnswersValuesInFieldOrder) {
    // Keys arrive out of table order, and relayOwner is absent; the answer is still id, capMs,
    // wsAudioPath and then null.
    auto parsed = parse_strict(R"({"wsAudioPath":"/ws","capMs":120000,"id":"abc"})");
    ASSERT_TRUE(parsed.ok());
    auto values = read_record(parsed.value(), kCreated);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(values.value()[0], "abc");
    EXPECT_EQ(values.value()[1], 120000);
    EXPECT_EQ(values.value()[2], "/ws");
    EXPECT_TRUE(values.value()[3].is_null());
}

TEST(StrictJson, HandBuiltObjectsSortKeysAndFixedRecordsKeepOrder) {
    Json sorted = {{"tMs", 1}, {"kind", "x"}, {"tEndMs", 2}, {"payload", nullptr}};
    EXPECT_EQ(to_compact(sorted), R"({"kind":"x","payload":null,"tEndMs":2,"tMs":1})");
    // OrderedJson keeps insertion order, so reason stays before durationMs.
    OrderedJson fixed;
    fixed["reason"] = "user";
    fixed["durationMs"] = 5;
    EXPECT_EQ(to_compact(fixed), R"({"reason":"user","durationMs":5})");
}

}  // namespace
}  // namespace zolvik
