/*
 * Tests the Linux update service against a local test server. A rig installs a bundle whose
 * shell-script program prints its version, puts signed or damaged gzip tar packages on the feed
 * routes, and builds an updater from the service. Most tests drive that updater through check,
 * download and install in that order, or hand install a package they built themselves. Results are
 * judged by running the bundle's program and listing the bundle's parent folder. The last two
 * tests run the program's own updater loop over the rig and read its log, the controller snapshot
 * and the shell's state payloads.
 */
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "state/controller.h"
#include "app/update_config.h"
#include "app/updater.h"
#include "linux/linux_update_service.h"
#include "support/log_recorder.h"
#include "support/run_task.h"
#include "support/test_app.h"
#include "support/test_server/update_routes.h"

namespace zolvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AvailableUpdate;
using platform::DownloadedPackage;
using test::UpdateSigningKey;

// run_task needs a default-constructible answer.
template <class T>
T run(Task<T> task) {
    // Wrapping the task's result in an optional gives run_task a default-constructible answer even
    // when T has no default; 20s is the wait limit handed to run_task.
    auto wrap = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
    return *testing::run_task(wrap(std::move(task)), 20s);
}

// What this machine reports itself as, in the names the feed uses for its packages.
std::string machine_feed_arch() {
    struct utsname about {};
    // A failed uname yields a text no feed arch name can equal, so comparisons against
    // settings.arch fail instead of matching by accident.
    if (::uname(&about) != 0) return "uname failed";
    const std::string machine = about.machine;
    // Kernel machine names mapped to feed names; several reported names share one feed name, e.g.
    // "amd64" and "x86_64" both give "x86_64".
    const std::pair<std::string_view, std::string_view> feed_names[] = {
        {"x86_64", "x86_64"}, {"amd64", "x86_64"}, {"aarch64", "aarch64"}, {"arm64", "aarch64"},
        {"i386", "i686"},     {"i686", "i686"},    {"armv7l", "armv7"},    {"riscv64", "riscv64"},
    };
    for (auto [reported, feed] : feed_names) {
        if (machine == reported) return std::string(feed);
    }
    // The machine's own name is kept in the text, so a failing comparison shows which machine had
    // no mapping.
    return "unmapped machine " + machine;
}

// A new flag per call, starting false, so no test shares a cancel flag unless it keeps its own
// copy as the cancel test does.
platform::CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The script echoes its version, so running whatever sits at the path afterwards tells which
// package was installed; 0755 lets popen execute it.
void write_program(const fs::path& path, const std::string& version) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    ::chmod(path.c_str(), 0755);
}

// What running the program at `path` prints.
std::string run_program(const fs::path& path) {
    // All output is collected, then trailing newlines are dropped so echo's "1.2.0\n" compares
    // equal to "1.2.0"; if popen fails the result is empty.
    std::string out;
    // The path is single-quoted for the shell, and stderr is folded in so a shell error lands in
    // the compared text.
    if (FILE* pipe = ::popen(("'" + path.string() + "' 2>&1").c_str(), "r")) {
        char buffer[256];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An ELF program: a copy of /bin/true, or just its header with another machine's number in e_machine.
void write_elf_program(const fs::path& path, bool other_machine) {
    fs::create_directories(path.parent_path());
    // /bin/true is an executable built for this machine, so the native case produces a program the
    // service should accept.
    auto bytes = read_file("/bin/true");
    ASSERT_GT(bytes.size(), 20u);
    if (other_machine) {
        // Only the first 64 bytes are kept, the size of a 64-bit ELF header.
        bytes.resize(64);
        // Byte 5 is EI_DATA; 2 means big-endian, which decides the order of the two e_machine
        // bytes at offsets 18 and 19. On little-endian x86-64 they are 62, 0, giving 62, so 183 is
        // written back as 183, 0.
        bool big_endian = bytes[5] == 2;
        auto machine = static_cast<std::uint16_t>(big_endian ? (static_cast<unsigned char>(bytes[18]) << 8) | static_cast<unsigned char>(bytes[19])
                                                             : static_cast<unsigned char>(bytes[18]) | (static_cast<unsigned char>(bytes[19]) << 8));
        // x86-64 (62) and AArch64 (183): whichever this machine is not.
        std::uint16_t other = machine == 62 ? 183 : 62;
        bytes[big_endian ? 18 : 19] = static_cast<char>(other >> 8);
        bytes[big_endian ? 19 : 18] = static_cast<char>(other & 0xff);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0755);
}

// A gzip-compressed tar of `folder`'s contents plus any extra members named relative to it.
std::string tar_of(const fs::path& folder, const std::string& members = ".") {
    // The archive lands beside the folder, e.g. dir/build-1.2.0-1 gives dir/build-1.2.0-1.tar.gz.
    auto out = folder.parent_path() / (folder.filename().string() + ".tar.gz");
    // -P keeps leading "../" in member names, so a case can place ../outside/evil in the archive;
    // members is pasted unquoted, so space-separated names become separate arguments, archived in
    // the order given.
    auto command = "cd '" + folder.string() + "' && tar -czPf '" + out.string() + "' " + members + " 2>/dev/null";
    // tar's stderr is discarded, so a failure shows only the command that was run.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(out);
}

// The feed, the key, an installed bundle whose program prints its version, and the service under test.
struct UpdateRig {
    // The old program must exist before the service is made with its path; the settings come from
    // update_feed_settings, and the built-in key is swapped for the rig's key so packages it signs
    // verify.
    UpdateRig() {
        write_program(executable, "0.1.4");
        settings = update_feed_settings(server.base_url());
        settings.public_key = key.public_key_text();
        service = platform::make_linux_update_service(settings, executable);
    }

    std::string package(const std::string& version) {
        // ++builds gives every package its own folder and archive, so two packages of one version
        // (build-1.2.0-1, build-1.2.0-2) never overwrite each other.
        auto folder = dir.path() / ("build-" + version + "-" + std::to_string(++builds));
        write_program(folder / "bin" / "zolvik", version);
        return tar_of(folder);
    }
    void offer(const std::string& version, std::string package_bytes, std::string signature) {
        // The feed state is shared with the routes installed on the server, so the offered release
        // is replaced under its mutex.
        std::lock_guard lock(feed->mutex);
        feed->release = test::OfferedRelease{version, std::move(package_bytes), std::move(signature)};
    }
    void offer_signed(const std::string& version) {
        auto bytes = package(version);
        // The signature covers both bytes and version; the same bytes offered under another
        // version fail in the tests below.
        auto signature = key.sign(bytes, version);
        offer(version, std::move(bytes), std::move(signature));
    }
    std::unique_ptr<platform::Updater> updater() {
        auto built = service->build(600s);
        EXPECT_TRUE(built) << built.error();
        return std::move(built.value());
    }
    // Everything beside the bundle: after any install, only the bundle itself.
    std::vector<std::string> beside_bundle() {
        std::vector<std::string> names;
        // Names are sorted before comparison; any staging or backup folder left by an install
        // shows up as an extra name.
        for (const auto& entry : fs::directory_iterator(bundle.parent_path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Member order matters: server exists before its routes are installed, dir before the paths
    // under it, and settings before the service built from them.
    test::TestServer server;
    std::shared_ptr<test::UpdateFeedState> feed = test::install_update_routes(server);
    UpdateSigningKey key = UpdateSigningKey::generate();
    testing::TempDir dir;
    // The bundle sits alone under Apps, so its parent lists only "Zolvik.app" and a member
    // escaping to "../outside" would appear as Apps/outside.
    fs::path bundle = dir.path() / "Apps" / "Zolvik.app";
    fs::path executable = bundle / "bin" / "zolvik";
    platform::UpdateFeedSettings settings;
    std::unique_ptr<platform::UpdateService> service;
    int builds = 0;
};

TEST(UpdateFeedConfig, PointsAtTheDefaultServersFeedWithTheBuiltInKey) {
    auto settings = update_feed_settings("https://app.zolvik.dev");
    // The endpoint keeps its {{...}} placeholders; the query values are filled in per request, as
    // the next test reads them back from the server.
    EXPECT_EQ(settings.endpoint, "https://app.zolvik.dev/api/desktop/update?target={{target}}&arch={{arch}}"
                                 "&current_version={{current_version}}");
    EXPECT_EQ(settings.target, "linux");
    EXPECT_EQ(settings.arch, machine_feed_arch());
    EXPECT_EQ(settings.current_version, "0.1.4");
    EXPECT_TRUE(settings.require_signed_version);
    EXPECT_EQ(settings.public_key.size(), 152u);
    // Parsing shows the built-in key is usable, not merely of the expected length.
    auto key = platform::parse_update_public_key(settings.public_key);
    EXPECT_TRUE(key) << key.error();
}

TEST(UpdateService, AsksTheFeedWithTargetArchAndVersion) {
    UpdateRig rig;
    auto updater = rig.updater();
    // With nothing offered the check succeeds with an empty answer: no update, and not an error.
    auto nothing = run(updater->check(no_cancel()));
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing.value());
    // Exactly one request is recorded, so a check makes a single feed request.
    auto asked = rig.server.received("GET /api/desktop/update");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query_value("target"), "linux");
    EXPECT_EQ(asked[0].query_value("arch"), machine_feed_arch());
    EXPECT_EQ(asked[0].query_value("current_version"), "0.1.4");

    rig.offer_signed("1.2.0");
    auto offered = run(updater->check(no_cancel()));
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered.value());
    EXPECT_EQ(offered.value()->version, "1.2.0");
    EXPECT_EQ(offered.value()->current_version, "0.1.4");
    // The download URL is the server's downloads route named after the offered version.
    EXPECT_EQ(offered.value()->url, rig.server.base_url() + "/downloads/zolvik-1.2.0.tar.gz");
}

TEST(UpdateService, ReportsAFeedItCannotRead) {
    struct Case {
        const char* name;
        test::Fault fault;
        const char* error;
    };
    // Each case replaces the fault on the feed route; the check must fail with a message
    // containing its phrase. The "no signature" body has a version and URL but no signature, so it
    // is not a release.
    const Case cases[] = {
        {"server error", test::Fault::answer(500, "{}"), "the feed answered 500"},
        {"not json", test::Fault::answer(200, "<html>", "text/html"), "the feed's answer is not JSON"},
        {"no signature", test::Fault::answer(200, R"({"version":"1.2.0","url":"http://127.0.0.1:1/p"})"),
         "the feed's answer is not a release"},
        {"dropped", test::Fault::dropped(), "cannot read the feed"},
    };
    UpdateRig rig;
    auto updater = rig.updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.server.set_fault("GET /api/desktop/update", c.fault);
        auto checked = run(updater->check(no_cancel()));
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
}

TEST(UpdateService, RefusesToBuildWithoutAUsableKey) {
    struct Case {
        const char* name;
        std::string key;
    };
    auto good = UpdateSigningKey::generate().public_key_text();
    // "one line" is valid base64 of a line of text rather than a key; "cut short" keeps 148
    // characters of a real key.
    const Case cases[] = {
        {"empty", ""},
        {"not base64", "not a key!"},
        {"one line", platform::encode_base64("zolvik update signing public key, key id 0011223344556677")},
        {"cut short", good.substr(0, 148)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case; the service is rebuilt with the bad key, and build itself must fail.
        UpdateRig rig;
        rig.settings.public_key = c.key;
        auto service = platform::make_linux_update_service(rig.settings, rig.executable);
        EXPECT_FALSE(service->build(600s));
    }
}

TEST(UpdateService, RefusesAPackageThatDoesNotVerifyAndUnpacksNothing) {
    UpdateRig rig;
    auto good = rig.package("1.2.0");
    auto flipped = good;
    // Flipping the low bit of the middle byte changes the package after good was signed.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    auto stranger = UpdateSigningKey::generate();
    struct Case {
        const char* name;
        std::string package;
        std::string signature;
        const char* error;
    };
    // "another key claiming ours" carries the rig key's id with the stranger's signature, so it
    // gets past the id test and fails the match instead.
    const Case cases[] = {
        {"flipped byte", flipped, rig.key.sign(good, "1.2.0"), "does not match"},
        {"another key", good, stranger.sign(good, "1.2.0"), "signed by another key"},
        {"another key claiming ours", good, stranger.sign_as(rig.key.id(), good, "1.2.0"), "does not match"},
        {"another version", good, rig.key.sign(good, "1.1.0"), "made for version 1.1.0, not 1.2.0"},
        {"no version stated", good, rig.key.sign(good, std::nullopt), "does not state the version"},
        {"not a signature", good, platform::encode_base64("hello"), "not a signature text"},
    };
    auto updater = rig.updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check still offers each bad release; refusal comes only at download, where the error
        // must name the reason.
        rig.offer("1.2.0", c.package, c.signature);
        auto offer = run(updater->check(no_cancel()));
        ASSERT_TRUE(offer && offer.value());
        auto downloaded = run(updater->download(*offer.value(), no_cancel()));
        ASSERT_FALSE(downloaded);
        EXPECT_NE(downloaded.error().find(c.error), std::string::npos) << downloaded.error();

        // Handed to the install anyway, it is refused before anything reaches the disk.
        auto forced = updater->install(DownloadedPackage{"1.2.0", c.signature, c.package}, rig.bundle);
        EXPECT_FALSE(forced);
        EXPECT_EQ(run_program(rig.executable), "0.1.4");
        EXPECT_EQ(rig.beside_bundle(), std::vector<std::string>{"Zolvik.app"});
    }
}

TEST(UpdateService, InstallsBesideTheBundleAndSwapsItIn) {
    UpdateRig rig;
    rig.offer_signed("1.2.0");
    auto updater = rig.updater();
    auto offer = run(updater->check(no_cancel()));
    ASSERT_TRUE(offer && offer.value());
    auto package = run(updater->download(*offer.value(), no_cancel()));
    ASSERT_TRUE(package) << package.error();
    auto installed = updater->install(package.value(), rig.bundle);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(run_program(rig.executable), "1.2.0");
    EXPECT_EQ(rig.beside_bundle(), std::vector<std::string>{"Zolvik.app"});
}

TEST(UpdateService, AProgramBuiltForThisMachineIsSwappedIn) {
    UpdateRig rig;
    auto folder = rig.dir.path() / "native-build";
    // A real native ELF, not a script, must be accepted and installed byte for byte.
    write_elf_program(folder / "bin" / "zolvik", false);
    auto bytes = tar_of(folder);
    auto installed = rig.updater()->install(DownloadedPackage{"1.2.0", rig.key.sign(bytes, "1.2.0"), bytes}, rig.bundle);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(rig.executable), read_file("/bin/true"));
}

TEST(UpdateService, LinksThatStayInsideTheBundleAreKept) {
    UpdateRig rig;
    auto folder = rig.dir.path() / "linked-build";
    write_program(folder / "bin" / "zolvik", "1.2.0");
    fs::create_directories(folder / "lib");
    std::ofstream(folder / "lib" / "libz.so.1.2") << "library";
    // Every link resolves inside the package: lib/tools follows lib/here to lib, then ".." to the
    // root, then bin, so lib/tools/zolvik is bin/zolvik.
    fs::create_symlink("libz.so.1.2", folder / "lib" / "libz.so.1");
    fs::create_symlink("libz.so.1", folder / "lib" / "libz.so");
    fs::create_symlink("../lib/libz.so", folder / "bin" / "libz");
    fs::create_symlink(".", folder / "lib" / "here");
    fs::create_symlink("here/../bin", folder / "lib" / "tools");
    auto bytes = tar_of(folder);
    auto installed = rig.updater()->install(DownloadedPackage{"1.2.0", rig.key.sign(bytes, "1.2.0"), bytes}, rig.bundle);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(run_program(rig.executable), "1.2.0");
    EXPECT_EQ(read_file(rig.bundle / "bin" / "libz"), "library");
    EXPECT_EQ(run_program(rig.bundle / "lib" / "tools" / "zolvik"), "1.2.0");
}

TEST(UpdateService, APackageLargerThanTheLimitIsNotDownloaded) {
    // 256 << 20 is 268435456 bytes, 256 MiB.
    EXPECT_EQ(platform::UpdateFeedSettings::kPackageByteLimit, 256u << 20);
    UpdateRig rig;
    auto bytes = rig.package("1.2.0");
    rig.offer("1.2.0", bytes, rig.key.sign(bytes, "1.2.0"));
    struct Case {
        std::size_t limit;
        bool downloads;
    } cases[] = {{bytes.size(), true}, {bytes.size() - 1, false}};
    for (const auto& c : cases) {
        auto settings = rig.settings;
        settings.package_byte_limit = c.limit;
        auto built = platform::make_linux_update_service(settings, rig.executable)->build(600s);
        ASSERT_TRUE(built) << built.error();
        auto updater = std::move(built.value());
        auto offer = run(updater->check(no_cancel()));
        ASSERT_TRUE(offer && offer.value()) << c.limit;
        auto package = run(updater->download(*offer.value(), no_cancel()));
        EXPECT_EQ(package.ok(), c.downloads) << c.limit;
        if (!c.downloads)
            EXPECT_NE(package.error().find("larger than " + std::to_string(c.limit) + " bytes"), std::string::npos)
                << package.error();
    }
}

TEST(UpdateService, AFailedInstallLeavesTheOldBundleWorking) {
    UpdateRig rig;
    auto outside = rig.dir.path() / "outside";
    struct Case {
        const char* name;
        std::function<std::string()> make;
        const char* error;
    };
    const Case cases[] = {
        {"not an archive", [] { return std::string("plain bytes, not a tar"); }, "cannot be read"},
        {"no program",
         [&] {
             auto folder = rig.dir.path() / "empty-build";
             fs::create_directories(folder / "share");
             std::ofstream(folder / "share" / "readme") << "hi";
             return tar_of(folder);
         },
         "holds no program at bin/zolvik"},
        {"climbs out",
         [&] {
             auto folder = rig.dir.path() / "climbing-build";
             write_program(folder / "bin" / "zolvik", "6.6.6");
             fs::create_directories(outside);
             std::ofstream(outside / "evil") << "x";
             // Archived from inside the folder with -P, "../outside/evil" would land in
             // Apps/outside relative to the bundle, which the loop checks never appears.
             return tar_of(folder, "bin ../outside/evil");
         },
         "outside the bundle"},
        {"links out",
         [&] {
             auto folder = rig.dir.path() / "linking-build";
             write_program(folder / "bin" / "zolvik", "6.6.6");
             // An absolute link to /etc points out of the bundle.
             fs::create_symlink("/etc", folder / "bin" / "etc");
             return tar_of(folder);
         },
         "link out of the bundle"},
        {"another machine's program",
         [&] {
             auto folder = rig.dir.path() / "foreign-build";
             write_elf_program(folder / "bin" / "zolvik", true);
             return tar_of(folder);
         },
         "not for this machine"},
        // Each link alone stays inside; followed as the kernel follows them, "f" is the bundle's parent.
        {"a chain of links climbs out",
         [&] {
             auto folder = rig.dir.path() / "chain-build";
             write_program(folder / "bin" / "zolvik", "6.6.6");
             fs::create_symlink(".", folder / "e");
             // f is "e/..", and following e (".") makes it "./..", the bundle's parent.
             fs::create_symlink("e/..", folder / "f");
             return tar_of(folder, "bin e f");
         },
         "link out of the bundle"},
        {"a chain of links climbs out, the link it passes written last",
         [&] {
             auto folder = rig.dir.path() / "late-chain-build";
             write_program(folder / "bin" / "zolvik", "6.6.6");
             // Lexically bin/e/../.. is the bundle root, but bin/e is "..", the root, so following
             // it goes root, Apps, then Apps' parent; f is archived before e, so e does not yet
             // exist when f is written.
             fs::create_symlink("e/../..", folder / "bin" / "f");
             fs::create_symlink("..", folder / "bin" / "e");
             return tar_of(folder, "bin/zolvik bin/f bin/e");
         },
         "link out of the bundle"},
        {"through a link",
         [&] {
             auto folder = rig.dir.path() / "chained-build";
             write_program(folder / "bin" / "zolvik", "6.6.6");
             fs::create_directories(folder / "real");
             fs::create_symlink("real", folder / "alias");
             std::ofstream(folder / "real" / "file") << "x";
             // alias is archived as a link to real, then alias/file is a member beneath it, so
             // extracting it would write into real through the link.
             return tar_of(folder, "bin real alias alias/file");
         },
         "writes through a link"},
    };
    auto updater = rig.updater();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.make();
        auto installed = updater->install(DownloadedPackage{"1.2.0", rig.key.sign(bytes, "1.2.0"), bytes}, rig.bundle);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        // Every failure, whatever its cause, must leave the old program running, nothing beside
        // the bundle, and nothing in Apps/outside.
        EXPECT_EQ(run_program(rig.executable), "0.1.4");
        EXPECT_EQ(rig.beside_bundle(), std::vector<std::string>{"Zolvik.app"});
        EXPECT_FALSE(fs::exists(rig.dir.path() / "Apps" / "outside"));
    }
}

TEST(UpdateService, ACancelledCheckEndsWithoutWaitingForTheServer) {
    UpdateRig rig;
    // The server would hold the answer for 10s; the flag is raised after 100ms, so a check ending
    // in under 3s did not wait for the server.
    rig.server.set_fault("GET /api/desktop/update", test::Fault::delayed(10s));
    auto updater = rig.updater();
    auto cancel = no_cancel();
    auto started = std::chrono::steady_clock::now();
    std::thread raiser([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel->store(true);
    });
    auto checked = run(updater->check(cancel));
    raiser.join();
    EXPECT_FALSE(checked);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The program's updater loop over a rig whose running version is 1.1.9; each test puts its offer on the
// feed, then starts the loop.
class UpdaterEndToEnd : public ::testing::Test {
protected:
    UpdaterEndToEnd() {
        // 1.1.9 makes the offered 1.2.0 newer; the service is rebuilt because the rig made its own
        // from the old settings.
        rig.settings.current_version = "1.1.9";
        rig.service = platform::make_linux_update_service(rig.settings, rig.executable);
        // The app keeps a raw pointer; rig is declared before t, so the service is destroyed after
        // the app.
        t.app->updates = rig.service.get();
        ctl = Controller::create(t.app, Snapshot{}, std::nullopt, std::nullopt);
    }

    void start_loop() {
        // A 1ms first check starts the loop at once, and an hour-long period keeps a second
        // periodic check out of the test.
        UpdaterTimings timings{.first_check = 1ms, .period = 1h, .busy_step = 10ms, .watch_step = 50ms,
                               .check_limit = 5s, .request_timeout = 10s};
        // The handle is kept so each test can wait for the loop to finish or abort it.
        task = spawn_abortable(kUpdaterTarget, run_updater(ctl, timings));
    }

    UpdateRig rig;
    testing::TestApp t;
    std::shared_ptr<Controller> ctl;
    testing::LogRecorder logs;
    AbortHandle task;
};

// The whole road: the loop finds 1.2.0 on the feed, downloads and verifies it, replaces the running
// bundle, publishes `update`, and the program's path now starts the new version.
TEST_F(UpdaterEndToEnd, ReplacesTheRunningBundleAndPublishesTheVersion) {
    rig.offer_signed("1.2.0");
    start_loop();

    // Up to 20s for the loop to check, download, verify and install.
    EXPECT_TRUE(logs.wait_for("[zolvik/update] 1.2.0 is installed; waiting for the person to restart", 20s))
        << logs.text();
    // After installing, the loop ends by itself; only then are the snapshot and the last state
    // payload read.
    EXPECT_TRUE(testing::eventually([&] { return task.finished(); }));
    EXPECT_EQ(ctl->snapshot_locked().update_version, std::optional<std::string>("1.2.0"));
    auto states = t.shell.payloads_of("zolvik://state");
    ASSERT_FALSE(states.empty());
    EXPECT_NE(states.back().find(R"("update":{"version":"1.2.0"})"), std::string::npos);
    EXPECT_EQ(run_program(rig.executable), "1.2.0");
    EXPECT_EQ(rig.beside_bundle(), std::vector<std::string>{"Zolvik.app"});
    task.abort();
}

TEST_F(UpdaterEndToEnd, ATamperedPackageIsRefusedAndTheBundleStays) {
    auto bytes = rig.package("1.2.0");
    auto signature = rig.key.sign(bytes, "1.2.0");
    // The high bit at one third is flipped after signing, so the signature no longer matches.
    bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x80);
    rig.offer("1.2.0", bytes, signature);
    start_loop();

    EXPECT_TRUE(logs.wait_for("[zolvik/update] 1.2.0: the download failed: the signature does not match the package", 20s))
        << logs.text();
    // The loop is aborted after the failure is logged, and the bundle is examined only once it has
    // finished.
    task.abort();
    EXPECT_TRUE(testing::eventually([&] { return task.finished(); }));
    EXPECT_EQ(run_program(rig.executable), "0.1.4");
    EXPECT_EQ(rig.beside_bundle(), std::vector<std::string>{"Zolvik.app"});
    // A refused package publishes no update version.
    EXPECT_EQ(ctl->snapshot_locked().update_version, std::nullopt);
}

}  // namespace
}  // namespace zolvik
