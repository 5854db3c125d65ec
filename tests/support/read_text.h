#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zolvik::test {

//! The whole file as text; empty when it cannot be read (a log the program has not written yet).
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace zolvik::test
