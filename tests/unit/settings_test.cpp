/*
 * Tests the settings store. parse_settings turns JSON text into Settings, but any shape it does
 * not accept yields all the defaults rather than a partly filled value. format_settings writes one
 * fixed form. load_settings and save_settings work on the file settings_path finds under the
 * TestApp's config folder. A save that is stopped part way must leave the previous file readable.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

#include "state/settings.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

TEST(Settings, ParsingRules) {
    struct Case {
        const char* name;
        std::string text;
        Settings expected;
    };
    const Settings defaults;
    Settings only_mic;
    only_mic.mic = "USB Mic";
    // The two strings are the server and the mic; all three flags are true.
    Settings full{std::string("https://s.example"), std::string("Mic"), true, true, true};
    Settings nulls;
    nulls.onboarded = true;
    // Accepted: nulls for text fields and unknown keys, even nested ones. A duplicate key, a wrong
    // type, a null flag, trailing text, a non-object, bad UTF-8 or empty input each discard the
    // whole text, the valid mic included.
    const Case cases[] = {
        {"only mic", R"({"mic":"USB Mic"})", only_mic},
        {"every key", R"({"server":"https://s.example","mic":"Mic","onboarded":true,"screen_requested":true,"hotkey_off":true})", full},
        {"nulls for texts", R"({"server":null,"mic":null,"onboarded":true})", nulls},
        {"unknown key skipped", R"({"colour":{"a":[1,2]},"onboarded":true})", nulls},
        {"white space and trailing newline", " \n{\"onboarded\": true}\n", nulls},
        {"duplicate key", R"({"onboarded":true,"mic":"Mic","onboarded":true})", defaults},
        {"boolean as text", R"({"mic":"Mic","onboarded":"true"})", defaults},
        {"null for a boolean", R"({"mic":"Mic","hotkey_off":null})", defaults},
        {"trailing text", R"({"mic":"Mic"} x)", defaults},
        {"not an object", R"(["Mic"])", defaults},
        {"not JSON", "mic = Mic", defaults},
        {"invalid UTF-8", "{\"mic\":\"\xff\"}", defaults},
        {"empty", "", defaults},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
}

TEST(Settings, WritesTheExactForm) {
    Settings s;
    s.mic = "Mic \"A\"";
    s.onboarded = true;
    // Every key is written, in a fixed order, with two-space indent and no final newline; an unset
    // server is written as null, and quotes inside values are escaped.
    EXPECT_EQ(format_settings(s),
              "{\n  \"server\": null,\n  \"mic\": \"Mic \\\"A\\\"\",\n  \"onboarded\": true,\n"
              "  \"screen_requested\": false,\n  \"hotkey_off\": false\n}");
}

TEST(Settings, MissingFileGivesDefaultsAndSaveCreatesFolders) {
    testing::TestApp t;
    EXPECT_EQ(load_settings(*t.app), Settings{});
    Settings s;
    s.hotkey_off = true;
    save_settings(*t.app, s);
    EXPECT_EQ(load_settings(*t.app), s);
    // The folders under config are created by the save itself.
    EXPECT_TRUE(std::filesystem::exists(t.dir.path() / "config" / "io.zolvik.desktop" / "settings.json"));
}

TEST(Settings, UnknownKeysAreDroppedAndHandWrittenServerSurvivesAReloadingSave) {
    testing::TestApp t;
    auto path = *settings_path(*t.app);
    std::filesystem::create_directories(path.parent_path());
    // A hand-written file with an extra key, whose server has a loopback address.
    std::ofstream(path) << R"({"server":"http://127.0.0.1:9","extra":1})";
    auto s = load_settings(*t.app);
    s.onboarded = true;
    save_settings(*t.app, s);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The rewrite keeps only the known keys.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(load_settings(*t.app).server, "http://127.0.0.1:9");
}

// A save that stops part-way, as on a full disk or when the program is killed, leaves the settings on disk
// as they were rather than a torn file that reads as the defaults (another server included).
TEST(Settings, ASaveThatStopsPartWayKeepsTheFileWhole) {
    testing::TestApp t;
    Settings before;
    before.server = "https://own.example";
    before.onboarded = true;
    save_settings(*t.app, before);
    Settings after = before;
    after.mic = "Desk Mic";
    {
        // The file-size limit stops every write after the first 16 bytes of a file.
        struct FileSizeLimit {
            rlimit old{};
            // SIGXFSZ is ignored first so that going over the limit turns into a failing write
            // instead of ending the process; this member is set before the constructor body runs.
            void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
            FileSizeLimit() {
                ::getrlimit(RLIMIT_FSIZE, &old);
                // Only the soft limit drops to 16 bytes and the hard limit stays, so the
                // destructor can put the old limit back.
                rlimit small{16, old.rlim_max};
                ::setrlimit(RLIMIT_FSIZE, &small);
            }
            ~FileSizeLimit() {
                ::setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, old_handler);
            }
        } limit;
        // Runs while the limit is in force; the block's end restores the limit and the signal
        // handler.
        save_settings(*t.app, after);
    }
    auto kept = load_settings(*t.app);
    EXPECT_EQ(kept.server, before.server);
    // The whole earlier file survives, not only the server.
    EXPECT_EQ(kept, before);
    // Without the limit the same save goes through.
    save_settings(*t.app, after);
    EXPECT_EQ(load_settings(*t.app), after);
}

TEST(Settings, NoConfigFolderMeansDefaultsAndNoWrite) {
    testing::TestApp t;
    // With no config folder there is no path, so saving writes nothing and loading gives the
    // defaults.
    t.host.config.reset();
    EXPECT_FALSE(settings_path(*t.app).has_value());
    Settings s;
    s.onboarded = true;
    save_settings(*t.app, s);
    EXPECT_EQ(load_settings(*t.app), Settings{});
}

}  // namespace
}  // namespace zolvik
