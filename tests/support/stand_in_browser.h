#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace zolvik::test {

//! The default web browser of a private HOME, for desktop tests of the real program: a small script
//! registered for http and https links (a .desktop entry and mimeapps.list) that writes every address
//! it is given, and every address it is sent on to, into a file, and fetches them with curl, following
//! redirects by hand. It only ever contacts loopback addresses; any other address is written down and
//! left alone.
class StandInBrowser {
public:
    //! Installs the browser into `home`, whose XDG folders are `home`/.config and `home`/.local/share.
    static Result<StandInBrowser> install(const std::filesystem::path& home);

    //! Every address opened so far, in order: the ones the desktop handed over and the redirects
    //! followed from them.
    std::vector<std::string> visited() const;
    //! The addresses the desktop handed to the browser (redirects left out).
    std::vector<std::string> opened() const;

private:
    explicit StandInBrowser(std::filesystem::path log) : log_(std::move(log)) {}
    std::vector<std::pair<std::string, std::string>> lines() const;
    std::filesystem::path log_;
};

}  // namespace zolvik::test
