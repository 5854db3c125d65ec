/*
 * Tests PageEventScripts by running the scripts it makes in a bare JavaScriptCore context that
 * stands in for a page, then comparing what the page's event function recorded with the event name
 * and payload evaluated directly. listen installs window.__zolvik_event, which appends each call
 * as a JSON string to received, and clear empties that list before each step. One PageEventScripts
 * object serves every step of a test, so whether a script carries a long text whole or much
 * shorter depends on the calls before it. The tests check the script's length against that
 * expectation and check that listeners get the same payload either way.
 */
#include <gtest/gtest.h>

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>

#include "linux/page_event_scripts.h"
#include "runtime/json.h"

namespace zolvik {
namespace {

using platform::PageEventScripts;

// A page's script world without the page: the scripts run as WebKit would run them, and the page's event
// function writes down what its listeners would have been handed.
class Page {
public:
    // Each Page owns its own global context and releases it in the destructor; copying is deleted
    // so that two objects never release the same context.
    Page() : context_(JSGlobalContextCreate(nullptr)) {}
    ~Page() { JSGlobalContextRelease(context_); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    // The generated scripts are run where window is the global object, as in a browser page;
    // received collects one JSON string per call of the event function.
    void listen() {
        run("window = globalThis; received = [];"
            "window.__zolvik_event = (n, p) => received.push(JSON.stringify([n, p]));");
    }
    // Returns nullopt when evaluation throws, otherwise the value as text, so has_value() tells
    // whether the script ran without an exception.
    std::optional<std::string> run(const std::string& script) {
        JSStringRef source = JSStringCreateWithUTF8CString(script.c_str());
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(context_, source, nullptr, nullptr, 1, &exception);
        JSStringRelease(source);
        if (exception) return std::nullopt;
        return text_of(value);
    }
    // Gives empty text when listen was never called, and "?" if this expression itself threw;
    // since each step records one event, a match against one JSON string means exactly one
    // delivery.
    std::string received() { return run("typeof received === 'undefined' ? '' : received.join('\\n')").value_or("?"); }
    // Guarded so it does nothing on a page where listen was never called.
    void clear() { run("if (typeof received !== 'undefined') received = [];"); }

private:
    std::string text_of(JSValueRef value) {
        JSStringRef string = JSValueToStringCopy(context_, value, nullptr);
        if (!string) return "";
        std::string out(JSStringGetMaximumUTF8CStringSize(string), '\0');
        // JSStringGetUTF8CString counts the terminating null among the bytes it writes, hence the
        // - 1; for "ab" it writes 3 bytes and out is cut to 2.
        out.resize(JSStringGetUTF8CString(string, out.data(), out.size()) - 1);
        JSStringRelease(string);
        return out;
    }
    JSGlobalContextRef context_;
};

// The default of 6000 characters is above the 2000-character threshold the first test uses, so a
// text of this default length counts as long.
std::string long_text(char fill, std::size_t size = 6000) { return std::string(size, fill); }

// The steps run in order against one generator and one page, so sent_whole says what the generator
// must do given the steps before it: a repeat of the last long text for the same event comes out
// short even with another event in between, while a new text, another event name, or a short
// payload for that event in between brings the whole text back.
TEST(PageEventScripts, ListenersGetTheSamePayloadWhetherALongTextIsSentOrKept) {
    struct Step {
        const char* what;
        std::string event;
        std::string payload;
        bool sent_whole;
    };
    const std::string a = long_text('A');
    const std::string b = long_text('B');
    // Quotes and backslashes inside the long text, and a short text after it.
    const std::string escaped = "x\\\"y\\\\" + long_text('C') + "\\\"";
    const Step steps[] = {
        {"first grid", "zolvik://grid", R"({"atMs":1,"luma":")" + a + "\"}", true},
        {"same luma", "zolvik://grid", R"({"atMs":2,"luma":")" + a + "\"}", false},
        {"new luma", "zolvik://grid", R"({"atMs":3,"luma":")" + b + "\"}", true},
        {"a short event between", "zolvik://level", "0.5", true},
        {"same luma again", "zolvik://grid", R"({"atMs":4,"luma":")" + b + "\"}", false},
        {"same text, other event", "zolvik://transcript", R"({"atMs":5,"text":")" + b + "\"}", true},
        {"escapes", "zolvik://grid", R"({"atMs":6,"luma":")" + escaped + R"(","note":"short \"one\""})", true},
        {"escapes kept", "zolvik://grid", R"({"atMs":7,"luma":")" + escaped + R"(","note":"short \"one\""})", false},
        {"a bare long text", "zolvik://partial", "\"" + a + "\"", true},
        {"kept bare text", "zolvik://partial", "\"" + a + "\"", false},
        {"short payload", "zolvik://grid", R"({"atMs":8,"luma":"AAAA"})", true},
        {"long again after short", "zolvik://grid",
         R"({"atMs":9,"luma":")" + escaped + R"(","note":"short \"one\""})", true},
        {"null", "zolvik://detector-flush", "", true},
    };
    PageEventScripts scripts;
    Page page;
    page.listen();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto script = scripts.script(step.event, step.payload);
        // For example, the "same luma" step carries over 6000 characters of payload but must give
        // a script of at most 2000.
        EXPECT_EQ(script.size() > 2000, step.payload.size() > 2000 && step.sent_whole);
        page.clear();
        ASSERT_TRUE(page.run(script).has_value()) << script.substr(0, 300);
        // The expected text comes from the page's own JSON.stringify of the payload, as the
        // listener's does; an empty payload stands for null, as in the "null" step.
        const auto expected = page.run("JSON.stringify([" + Json(step.event).dump() + "," +
                                       (step.payload.empty() ? "null" : step.payload) + "])");
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(page.received(), *expected);
    }
}

// The reload is a new Page while the same PageEventScripts still counts the text as kept from the
// first page.
TEST(PageEventScripts, APageLoadedAgainGetsTheWholeTextOnceTheShellKnows) {
    const std::string payload = R"({"atMs":1,"luma":")" + long_text('A') + "\"}";
    PageEventScripts scripts;
    {
        Page first;
        first.listen();
        first.run(scripts.script("zolvik://grid", payload));
        EXPECT_NE(first.received(), "");
    }
    Page reloaded;
    reloaded.listen();
    // Before the shell hears of the load: the event is left out, not handed on without its text.
    ASSERT_TRUE(reloaded.run(scripts.script("zolvik://grid", payload)).has_value());
    EXPECT_EQ(reloaded.received(), "");
    // After forget the generator sends the whole text again, so the next script is longer than
    // kKeptTextMin and reaches the listener.
    scripts.forget();
    const auto whole = scripts.script("zolvik://grid", payload);
    EXPECT_GT(whole.size(), platform::kKeptTextMin);
    reloaded.run(whole);
    EXPECT_NE(reloaded.received(), "");
}

// The first script runs before any event function exists, yet after listen the second script is
// under 400 characters and still delivers the full payload.
TEST(PageEventScripts, APageWithoutListenersYetStillKeepsTheText) {
    const std::string payload = R"({"atMs":1,"luma":")" + long_text('A') + "\"}";
    PageEventScripts scripts;
    Page page;
    page.run("window = globalThis;");
    ASSERT_TRUE(page.run(scripts.script("zolvik://grid", payload)).has_value());
    page.listen();
    const auto kept = scripts.script("zolvik://grid", payload);
    EXPECT_LT(kept.size(), 400u);
    page.run(kept);
    EXPECT_EQ(page.received(), page.run("JSON.stringify([\"zolvik://grid\"," + payload + "])").value());
}

}  // namespace
}  // namespace zolvik
