/*
 * Wraps a started relay task in the RelayLink interface. Audio samples and pictures are copied
 * into relay items and queued, finish sends a finish item under a hand-over deadline, and
 * current_owner asks the relay task.
 */
#include "session/live_relay.h"

#include "server/relay_task.h"
#include "server/relay_wire.h"

namespace zolvik {
namespace {

class LiveRelay final : public RelayLink {
public:
    explicit LiveRelay(RelayHandle handle) : handle_(std::move(handle)) {}

    void push_audio(std::span<const std::int16_t> samples, std::uint64_t offset_ms) override {
        push_relay_item(handle_, RelayPcm{std::vector<std::int16_t>(samples.begin(), samples.end()), offset_ms});
    }

    void push_picture(std::vector<std::uint8_t> jpeg) override {
        push_relay_item(handle_, RelayRaw{std::string(jpeg.begin(), jpeg.end())});
    }

    Task<void> finish(std::optional<std::uint64_t> click_to_finish_ms, Millis limit) override {
        // The deadline is set on a copy of the handle, so the stored handle keeps its own setting.
        auto handle = handle_;
        handle.hand_over_deadline = limit;
        co_await relay_send_timeout(handle, RelayFinish{click_to_finish_ms});
    }

    Task<std::optional<std::string>> current_owner() override { co_return co_await zolvik::current_owner(handle_); }

private:
    RelayHandle handle_;
};

}  // namespace

std::shared_ptr<RelayLink> start_live_relay(const std::string& server, const std::string& ws_audio_path,
                                            std::shared_ptr<Channel<RelayEvent>> events,
                                            std::optional<std::string> owner,
                                            std::function<void(const std::string&)> on_owner) {
    // The relay address is built from the server and the audio path; the resulting handle is moved
    // into the link, which then owns it.
    auto handle = start_relay(relay_url(server, ws_audio_path), std::move(events), std::move(owner), std::move(on_owner));
    return std::make_shared<LiveRelay>(std::move(handle));
}

}  // namespace zolvik
