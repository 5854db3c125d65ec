/*
 * Serves the result page and its media from the shared API state. Each route looks up its
 * recording by the {id} path part while holding the state's mutex. The media routes copy what they
 * need under the lock and build their range-capable responses after releasing it. Unknown ids and
 * missing items answer 404 through one helper.
 */
#include "support/test_server/result_page_routes.h"

#include <mutex>
#include <string>

#include "support/test_server/byte_range.h"
#include "support/test_server/relay_audio_wav.h"
#include "support/test_server/result_page_html.h"

namespace zolvik::test {

namespace {

Response not_found() { return Response::text("no such recording", 404); }

}  // namespace

void install_result_page_routes(TestServer& server, std::shared_ptr<ApiServerState> state) {
    server.add_route("GET", "/r/{id}", [state](const Request& r) {
        std::lock_guard lock(state->mutex);
        auto it = state->recordings.find(r.param("id"));
        if (it == state->recordings.end()) return not_found();
        return Response::text(result_page_html(it->second), 200, "text/html; charset=utf-8");
    });

    server.add_route("GET", "/r/{id}/video.mp4", [state](const Request& r) {
        std::string file;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->recordings.find(r.param("id"));
            if (it == state->recordings.end() || !it->second.segments.count(0)) return not_found();
            // The file is every stored segment in the order the container yields them, segment 0
            // included, joined into one byte string.
            for (const auto& [seq, bytes] : it->second.segments) file += bytes;
        }
        return ranged_response(file, "video/mp4", r.header("range"));
    });

    server.add_route("GET", "/r/{id}/audio.wav", [state](const Request& r) {
        std::vector<std::string> frames;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->recordings.find(r.param("id"));
            if (it == state->recordings.end()) return not_found();
            // The frames are copied so that the WAV is built after the lock is released.
            frames = it->second.relay_frames;
        }
        return ranged_response(relay_audio_wav(frames), "audio/wav", r.header("range"));
    });

    server.add_route("GET", "/r/{id}/frames/{picture}", [state](const Request& r) {
        auto name = r.param("picture");
        if (!name.ends_with(".jpg")) return not_found();
        auto digits = name.substr(0, name.size() - 4);
        // At most nine digits keeps std::stoul in range on every platform, so it cannot throw;
        // names such as "a.jpg" or ".jpg" get 404.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return not_found();
        const auto index = std::stoul(digits);
        std::lock_guard lock(state->mutex);
        auto it = state->recordings.find(r.param("id"));
        // An index past the stored pictures, or a slot with no bytes, answers 404 as an unknown id
        // does.
        if (it == state->recordings.end() || index >= it->second.frame_images.size() || it->second.frame_images[index].empty())
            return not_found();
        return Response::text(it->second.frame_images[index], 200, "image/jpeg");
    });
}

}  // namespace zolvik::test
