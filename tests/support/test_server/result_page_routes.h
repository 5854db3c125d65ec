#pragma once

#include <memory>

#include "support/test_server/api_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik::test {

//! Adds the result page the program opens in the browser after a recording, from what `state` holds:
//! - GET /r/{id}: the page (404 for an unknown id).
//! - GET /r/{id}/video.mp4: the initialization segment and the media segments joined in order as one
//!   fragmented MPEG-4 file, with range requests so a player can seek.
//! - GET /r/{id}/audio.wav: the relay's audio.
//! - GET /r/{id}/frames/{n}.jpg: the n-th picture posted.
//! The server only listens on loopback, so the page is only ever seen on this machine.
void install_result_page_routes(TestServer& server, std::shared_ptr<ApiServerState> state);

}  // namespace zolvik::test
