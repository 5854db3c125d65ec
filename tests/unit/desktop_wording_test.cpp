#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_text.h"

namespace zolvik {
namespace {

namespace fs = std::filesystem;

// Places and names that exist only on another desktop; a person on Linux who reads them is sent nowhere.
constexpr std::string_view kForeignPhrases[] = {
    "System Settings", "System Preferences", "Privacy & Security", "for Mac", "menu bar", "macOS",
};

bool is_source(const fs::path& path) {
    const auto ext = path.extension();
    if (ext != ".cpp" && ext != ".h" && ext != ".ts" && ext != ".tsx" && ext != ".html") return false;
    const auto name = path.filename().string();
    return name.find(".test.") == std::string::npos;
}

// Comments are for the program's developers; everything else in the program's and the pages' sources
// (sentences, page text, labels) may reach the person.
bool is_comment(std::string_view line) {
    auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return true;
    line.remove_prefix(first);
    return line.starts_with("//") || line.starts_with("/*") || line.starts_with("*");
}

TEST(DesktopWording, NoSentenceNamesAnotherDesktopsPlaces) {
    const fs::path root = ZOLVIK_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const auto* tree : {"src", "web/src"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / tree)) {
            if (entry.is_regular_file() && is_source(entry.path())) files.push_back(entry.path());
        }
    }
    for (const auto* page : {"web/popover.html", "web/onboarding.html", "web/island.html"}) files.push_back(root / page);
    ASSERT_GT(files.size(), 50u) << "the source trees were not found under " << root;

    for (auto phrase : kForeignPhrases) {
        SCOPED_TRACE(std::string(phrase));
        for (const auto& file : files) {
            std::istringstream text(test::read_text(file));
            std::string line;
            for (int number = 1; std::getline(text, line); ++number) {
                if (is_comment(line)) continue;
                EXPECT_EQ(line.find(phrase), std::string::npos)
                    << fs::relative(file, root).string() << ":" << number << ": " << line;
            }
        }
    }
}

}  // namespace
}  // namespace zolvik
