/*
 * Tests the updater's version and install helpers. split_version breaks a release text into three
 * numbers and a pre-release flag, parse_version_number reads one number, and is_newer_version
 * compares two texts, answering false when either cannot be read. is_install_location_writable and
 * find_install_bundle check folders by access rights, so AsUnprivilegedUser drops a root process's
 * real user id for those checks. UpdaterTimings defaults are pinned to fixed values.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/updater.h"
#include "support/test_app.h"

namespace zolvik {
namespace {

using testing::TempDir;

TEST(UpdaterVersion, SplitsVersionTexts) {
    struct Case {
        const char* text;
        std::optional<VersionParts> expected;
    };
    // Surrounding white space is trimmed, Unicode spaces too. There must be exactly three parts,
    // of plain numbers without leading zeros or a "v". A "+" part does not make a pre-release, and
    // each number may go up to UINT64_MAX.
    const Case cases[] = {
        {"1.2.0", VersionParts{1, 2, 0, false}},
        {"0.1.4", VersionParts{0, 1, 4, false}},
        {"  1.2.0\n", VersionParts{1, 2, 0, false}},
        // No-break space and ideographic space are trimmed like ASCII white space.
        {"\u00a01.2.0\u3000", VersionParts{1, 2, 0, false}},
        {"1.2.0-beta.1", VersionParts{1, 2, 0, true}},
        {"1.2.0+build.5", VersionParts{1, 2, 0, false}},
        // The "-" is looked for in the whole text, build metadata included.
        {"1.2.0+build-5", VersionParts{1, 2, 0, true}},
        {"1.2.0-rc.1+build.7", VersionParts{1, 2, 0, true}},
        {"18446744073709551615.0.0", VersionParts{UINT64_MAX, 0, 0, false}},
        {"1.02.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.0.1", std::nullopt},
        {"v1.2.0", std::nullopt},
        {"", std::nullopt},
        {"1..0", std::nullopt},
        {"1.2.", std::nullopt},
        {"-1.2.0", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2. 0", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(UpdaterVersion, ReadsVersionNumbers) {
    struct Case {
        const char* part;
        std::optional<std::uint64_t> expected;
    };
    // Plain ASCII digits only, with no sign, no space and no leading zero ("0" alone is fine);
    // 2^64, one more than UINT64_MAX, is refused as an overflow.
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"120", 120},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"00", std::nullopt},
        {"01", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"1a", std::nullopt},
        {" 1", std::nullopt},
        {"\u0661", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version_number(c.part), c.expected) << '"' << c.part << '"';
}

TEST(UpdaterVersion, AcceptsOnlyNewerReleases) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Numbers compare numerically (1.10 beats 1.9), and a release beats a pre-release of the same
    // numbers. Two pre-releases of the same numbers are not ordered, build text adds nothing, and
    // a text that does not parse on either side gives false.
    const Case cases[] = {
        {"1.2.0", "1.1.9", true},
        {"1.1.9", "1.2.0", false},
        {"1.2.0", "1.2.0", false},
        {"1.2.0", "1.2.0-beta.1", true},
        {"1.2.0-beta.2", "1.2.0-beta.1", false},
        {"1.2.0-beta.1", "1.2.0", false},
        {"1.2.0+build.5", "1.2.0", false},
        {"1.2.0+build-5", "1.2.0-beta.1", false},
        {"2.0.0", "1.99.99", true},
        {"1.10.0", "1.9.0", true},
        {"1.2.1", "1.2.0", true},
        {"1.02.0", "1.1.0", false},
        {"1.2", "1.1.0", false},
        {"1.2.0.1", "1.1.0", false},
        {"v1.2.0", "1.1.0", false},
        {"1.2.0", "garbage", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.offered, c.running), c.newer) << c.offered << " over " << c.running;
}

// access() answers for the real user id, so a root test process looks through the eyes of "nobody"
// while it checks folders that are not writable by mode.
class AsUnprivilegedUser {
public:
    // Only the real user id changes (the -1 arguments leave the effective and saved ids), so the
    // process keeps root rights and the destructor can switch back to 0.
    AsUnprivilegedUser() : was_root_(::getuid() == 0) {
        if (was_root_) {
            EXPECT_EQ(::setresuid(65534, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
        }
    }
    ~AsUnprivilegedUser() {
        if (was_root_) {
            EXPECT_EQ(::setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1)), 0);
        }
    }

private:
    bool was_root_;
};

// Parent folders are created first, and owner_all makes the file mode 0700.
void make_executable(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(UpdaterInstallLocation, TellsWritableFolders) {
    TempDir dir;
    auto open = dir.path() / "open";
    auto closed = dir.path() / "closed";
    std::filesystem::create_directories(open);
    std::filesystem::create_directories(closed);
    ::chmod(open.c_str(), 0777);
    ::chmod(closed.c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);

    AsUnprivilegedUser nobody;
    EXPECT_TRUE(is_install_location_writable(open));
    EXPECT_FALSE(is_install_location_writable(closed));
    EXPECT_FALSE(is_install_location_writable(dir.path() / "missing"));
    // The embedded NUL makes a path that no system call can take as written.
    EXPECT_FALSE(is_install_location_writable(std::filesystem::path(std::string("/tmp\0x", 6))));
}

TEST(UpdaterInstallLocation, FindsTheNearestBundle) {
    TempDir dir;
    const auto& root = dir.path();
    // The layouts: a bundle under Apps, a bundle nested in another, an executable that is itself a
    // bundle, no bundle, an upper-case suffix, and a bundle in a folder that becomes read-only.
    make_executable(root / "Apps/Zolvik.app/bin/zolvik");
    make_executable(root / "Outer.app/Inner.app/bin/zolvik");
    make_executable(root / "Self.app");
    make_executable(root / "plain/bin/zolvik");
    make_executable(root / "Upper.APP/bin/zolvik");
    make_executable(root / "Locked/Zolvik.app/bin/zolvik");
    ::chmod((root / "Locked").c_str(), 0555);
    // Made writable for "nobody": the root, Apps, and the bundle folders and their parents.
    for (auto folder : {root, root / "Apps", root / "Apps/Zolvik.app", root / "Outer.app", root / "Outer.app/Inner.app",
                        root / "Self.app"})
        ::chmod(folder.c_str(), 0777);

    struct Case {
        std::filesystem::path executable;
        std::optional<std::filesystem::path> bundle;
    };
    // The answer is the closest ancestor ending in lower-case ".app", or the executable itself if
    // it ends so. A missing path, an upper-case suffix or a bundle whose parent folder is not
    // writable gives none.
    const Case cases[] = {
        {root / "Apps/Zolvik.app/bin/zolvik", root / "Apps/Zolvik.app"},
        {root / "Outer.app/Inner.app/bin/zolvik", root / "Outer.app/Inner.app"},
        {root / "Self.app", root / "Self.app"},
        {root / "plain/bin/zolvik", std::nullopt},
        {root / "Upper.APP/bin/zolvik", std::nullopt},
        {root / "Gone.app/bin/zolvik", std::nullopt},
        // The bundle itself is fine but its folder is not writable.
        {root / "Locked/Zolvik.app/bin/zolvik", std::nullopt},
    };
    AsUnprivilegedUser nobody;
    for (const auto& c : cases) EXPECT_EQ(find_install_bundle(c.executable), c.bundle) << c.executable;
}

TEST(UpdaterTimingsPinned, DefaultsAreTheProductValues) {
    UpdaterTimings timings;
    // First check 30 s after start, then every 6 hours; busy retry 60 s, watch step 500 ms, check
    // limit 60 s, request timeout 600 s.
    EXPECT_EQ(timings.first_check, std::chrono::seconds(30));
    EXPECT_EQ(timings.period, std::chrono::hours(6));
    EXPECT_EQ(timings.busy_step, std::chrono::seconds(60));
    EXPECT_EQ(timings.watch_step, std::chrono::milliseconds(500));
    EXPECT_EQ(timings.check_limit, std::chrono::seconds(60));
    EXPECT_EQ(timings.request_timeout, std::chrono::seconds(600));
}

}  // namespace
}  // namespace zolvik
