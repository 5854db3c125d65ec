// The desktop entries that start the program: the open-at-login entry and the bundle's entry that
// handles zolvik links, read and launched by GLib as a desktop does.
#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/bundle_install.h"
#include "linux/desktop_entry.h"
#include "support/desktop_session.h"

namespace zolvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program that writes its tag and then its arguments, one a line, into `marker`. It writes them beside
// it first and renames the whole into place, so once `marker` is there it is complete.
void write_recorder(const fs::path& program, const fs::path& marker, const std::string& tag) {
    fs::create_directories(program.parent_path());
    const auto part = marker.string() + ".part";
    std::ofstream(program) << "#!/bin/sh\nprintf '" << tag << "\\n' > '" << part
                           << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << part << "'; done\n"
                           << "mv -f '" << part << "' '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
}

// Launches the entry as a desktop does and answers what the started program wrote.
std::string launch(const std::string& entry, const fs::path& marker, const char* uri = nullptr) {
    GKeyFile* keys = g_key_file_new();
    if (!g_key_file_load_from_data(keys, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        g_key_file_unref(keys);
        return "(not a key file)";
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(keys);
    g_key_file_unref(keys);
    if (!info) return "(not an entry)";
    GList* uris = uri ? g_list_append(nullptr, const_cast<char*>(uri)) : nullptr;
    GError* error = nullptr;
    const bool started = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
    g_list_free(uris);
    g_object_unref(info);
    if (!started) {
        std::string text = error ? error->message : "launch failed";
        g_clear_error(&error);
        return "(" + text + ")";
    }
    test::wait_for([&] { return fs::exists(marker); }, 30s);
    return read_file(marker);
}

class DesktopEntry : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zolvik-entry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(DesktopEntry, TheOpenAtLoginEntryStartsTheProgramWhateverItsPathHolds) {
    const std::string folders[] = {"plain", "My Apps", "dollar $HOME", "back`tick`", "say \"hi\"", "back\\slash",
                                   "it's"};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const auto program = dir / folder / "Zolvik.app" / "bin" / "zolvik";
        const auto marker = dir / "started";
        fs::remove(marker);
        write_recorder(program, marker, "started");
        auto entry = autostart_entry(program);
        ASSERT_TRUE(entry.ok()) << entry.error();
        EXPECT_NE(entry->find("\nExec=\""), std::string::npos) << *entry;
        EXPECT_EQ(launch(*entry, marker), "started\n");
    }
    EXPECT_FALSE(autostart_entry("/opt/two\nlines/zolvik").ok());
    EXPECT_FALSE(desktop_exec_argument("tab\there").ok());
}

TEST_F(DesktopEntry, HiddenTrueMarksTheEntryDeletedAsKeyFilesReadIt) {
    struct Case {
        std::string entry;
        bool hidden;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nName=Zolvik\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\n", true},
        {"[Desktop Entry]\nHidden=1\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        {"[Desktop Entry]\nName=Zolvik\n", false},
        {"[Desktop Entry]\n#Hidden=true\n", false},
        {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nName=Zolvik\n", false},
        {"[Desktop Entry]\nHidden=true\nHidden=false\n", false},
        {"[Desktop Entry]\nX-Hidden=true\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(desktop_entry_hidden(c.entry), c.hidden);
        // GLib reads the same file the same way (the last of repeated keys is the one it keeps).
        GKeyFile* keys = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(keys, c.entry.data(), c.entry.size(), G_KEY_FILE_NONE, nullptr));
        EXPECT_EQ(bool(g_key_file_get_boolean(keys, "Desktop Entry", "Hidden", nullptr)), c.hidden);
        g_key_file_unref(keys);
    }
}

TEST_F(DesktopEntry, TheOpenAtLoginEntryStartsTheNewProgramAfterAnUpdate) {
    const auto bundle = dir / "Apps here" / "Zolvik.app";
    const auto marker = dir / "started";
    write_recorder(bundle / kBundleExecutable, marker, "old");
    auto entry = autostart_entry(bundle / kBundleExecutable);
    ASSERT_TRUE(entry.ok());

    const auto staging = dir / "release";
    write_recorder(staging / kBundleExecutable, marker, "new");
    const auto package = dir / "release.tar.gz";
    const std::string pack = "tar -czf '" + package.string() + "' -C '" + staging.string() + "' .";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    ASSERT_TRUE(install_bundle(read_file(package), bundle, kBundleExecutable).ok());
    EXPECT_EQ(launch(*entry, marker), "new\n");
}

TEST_F(DesktopEntry, TheBundleBecomesTheHandlerOfZolvikLinksInItsOwnHome) {
    const auto home = dir / "home";
    const auto bundle = dir / "My Apps" / "Zolvik.app";
    const auto marker = dir / "opened";
    write_recorder(bundle / kBundleExecutable, marker, "opened");
    fs::create_directories(home);
    // Only HOME says where things go, as in a fresh login.
    const std::string env = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS -u XDG_CURRENT_DESKTOP HOME='" + home.string() + "' ";
    const std::string install = env + "bash -c '. \"$0\"; install_bundle_entry \"$1\" \"$2\"' '" ZOLVIK_SOURCE_DIR
                                      "/scripts/desktop-entry.sh' '" + bundle.string() + "' '" ZOLVIK_SOURCE_DIR "/data/icons/zolvik.svg'";
    ASSERT_EQ(std::system(install.c_str()), 0);

    const auto apps = home / ".local/share/applications";
    const auto entry = read_file(apps / "zolvik.desktop");
    const std::vector<std::string> lines = {"Name=Zolvik\n", "Icon=zolvik\n", "MimeType=x-scheme-handler/zolvik;\n",
                                            "Exec=\"" + fs::weakly_canonical(bundle / kBundleExecutable).string() + "\" %u\n"};
    for (const auto& line : lines)
        EXPECT_NE(entry.find(line), std::string::npos) << line << "in\n" << entry;
    EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/scalable/apps/zolvik.svg"));

    const std::string query = env + "xdg-mime query default x-scheme-handler/zolvik > '" + (dir / "handler").string() + "'";
    ASSERT_EQ(std::system(query.c_str()), 0);
    EXPECT_EQ(read_file(dir / "handler"), "zolvik.desktop\n");
    EXPECT_NE(read_file(home / ".config/mimeapps.list").find("x-scheme-handler/zolvik=zolvik.desktop"), std::string::npos);

    // A desktop opening a link starts the bundle's program with it.
    EXPECT_EQ(launch(entry, marker, "zolvik://record?request=abcDEF123_-x"), "opened\nzolvik://record?request=abcDEF123_-x\n");
}

// The README's command, as a newcomer runs it in a fresh home: the built program lands in the bundle and
// the bundle's entry handles zolvik links.
TEST_F(DesktopEntry, TheBundleCommandInstallsTheBuiltProgram) {
    const auto home = dir / "home";
    const auto apps = dir / "My Apps";
    const auto stubs = dir / "stubs";
    fs::create_directories(home);
    fs::create_directories(stubs);
    // The tests run from a tree that is built already; building it again from inside a test would rewrite
    // the pages and relink programs that other tests are running, and a test must never install packages
    // on the machine it runs on. So the build tools and the package manager answer at once, and the
    // package list says nothing is installed, so that the installer's whole road runs against the stub;
    // every other command is the real one.
    const auto asked = dir / "package-manager-calls";
    for (const char* tool : {"cmake", "ninja", "npm"}) {
        std::ofstream(stubs / tool) << "#!/bin/sh\nexit 0\n";
        fs::permissions(stubs / tool, fs::perms::owner_all);
    }
    std::ofstream(stubs / "apt-get") << "#!/bin/sh\necho \"apt-get $*\" >> '" << asked.string() << "'\n";
    std::ofstream(stubs / "dpkg-query") << "#!/bin/sh\nexit 1\n";
    for (const char* tool : {"apt-get", "dpkg-query"}) fs::permissions(stubs / tool, fs::perms::owner_all);
    std::ofstream(stubs / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(stubs / "sudo", fs::perms::owner_all);

    const auto output = dir / "output";
    const std::string command = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS -u XDG_CURRENT_DESKTOP HOME='" +
                                home.string() + "' PATH='" + stubs.string() + "':\"$PATH\" ZOLVIK_BUILD_DIR='" ZOLVIK_BINARY_DIR
                                "' '" ZOLVIK_SOURCE_DIR "/scripts/zolvik' bundle '" + apps.string() + "' > '" +
                                output.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(output);
    EXPECT_NE(read_file(asked).find("apt-get install"), std::string::npos)
        << "the installer did not reach the stand-in package manager:\n" << read_file(asked) << read_file(output);

    const auto program = apps / "Zolvik.app" / kBundleExecutable;
    ASSERT_TRUE(fs::exists(program)) << read_file(output);
    EXPECT_TRUE(read_file(program) == read_file(ZOLVIK_BINARY_DIR "/src/zolvik")) << "not the built program";
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(apps / "Zolvik.app/bin/zolvik.new"));
    const auto entry = read_file(home / ".local/share/applications/zolvik.desktop");
    EXPECT_NE(entry.find("Exec=\"" + fs::weakly_canonical(program).string() + "\" %u\n"), std::string::npos) << entry;
    EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/scalable/apps/zolvik.svg"));
}

// `scripts/zolvik run` points zolvik links at the program it starts for one run; once the run is over
// a link must not start a program bound to a server that is gone: the handler from before comes back,
// or none is left.
TEST_F(DesktopEntry, TheRunsLinkHandlerIsTakenDownWhenTheRunEnds) {
    struct Case {
        const char* name;
        const char* before;  // the handler registered before the run, if any
        const char* after;   // what `xdg-mime query default` answers once the run is over
    } cases[] = {
        {"an installed bundle's handler comes back", "zolvik.desktop", "zolvik.desktop\n"},
        {"no handler before, none after", "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto home = dir / ("home" + std::to_string(n++));
        fs::create_directories(home);
        const std::string env = "env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS -u XDG_CURRENT_DESKTOP HOME='" +
                                home.string() + "' ";
        const std::string script = env + "bash -c '. \"$0\"; set -e; "
                                         "if [ -n \"$1\" ]; then register_link_handler_entry \"$1\" /bin/true; fi; "
                                         "previous=$(link_handler_now); "
                                         "register_link_handler_entry zolvik-local-run.desktop /bin/true; "
                                         "take_down_link_handler_entry zolvik-local-run.desktop \"$previous\"' '" ZOLVIK_SOURCE_DIR
                                         "/scripts/desktop-entry.sh' '" + std::string(c.before) + "'";
        ASSERT_EQ(std::system(script.c_str()), 0);
        EXPECT_FALSE(fs::exists(home / ".local/share/applications/zolvik-local-run.desktop"));
        const std::string query = env + "xdg-mime query default x-scheme-handler/zolvik > '" + (dir / "handler").string() + "'";
        std::system(query.c_str());
        EXPECT_EQ(read_file(dir / "handler"), c.after);
    }
}

}  // namespace
}  // namespace zolvik::platform
