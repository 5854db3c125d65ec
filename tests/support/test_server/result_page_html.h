#pragma once

#include <string>
#include <string_view>

namespace zolvik::test {

struct FakeRecording;

//! `text` made safe as HTML text and as a quoted attribute value.
std::string html_escape(std::string_view text);

//! The result page of one recording: the video (its address "/r/{id}/video.mp4"), the facts of its
//! stop call, the relay audio, and the screen-change signals and frames on a time line. One file with
//! its own styles and nothing fetched from elsewhere; every text the program sent is escaped.
std::string result_page_html(const FakeRecording& recording);

}  // namespace zolvik::test
