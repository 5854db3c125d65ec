// The parts the program records with: the relay task and the segment uploader behind the narrow
// interfaces the recording session uses.
#include <filesystem>

#include "server/api_client.h"
#include "server/uploader.h"
#include "session/live_relay.h"
#include "session/live_session.h"
#include "session/recording_parts.h"

namespace zolvik {
namespace {

class LiveUploader final : public SegmentUploader {
public:
    explicit LiveUploader(std::shared_ptr<Uploader> uploader) : uploader_(std::move(uploader)) {}

    void install_progress(std::function<void(std::uint32_t)> callback) override {
        install_upload_callback(*uploader_, std::move(callback));
    }
    void install_keep_failure(std::function<void(std::error_code)> callback) override {
        install_keep_failure_callback(*uploader_, std::move(callback));
    }
    void on_segment_ready(std::vector<std::uint8_t> bytes) override {
        // The segment's bytes are copied into a std::string, the form the upload call takes.
        zolvik::on_segment_ready(uploader_, std::string(bytes.begin(), bytes.end()));
    }
    Task<void> drain() override { co_await drain_uploads(uploader_); }
    std::uint32_t next_seq() const override { return uploader_->next_seq.load(); }
    std::uint32_t segments_left() const override { return zolvik::segments_left(*uploader_); }
    const std::filesystem::path& segment_dir() const override { return uploader_->segment_dir; }

private:
    std::shared_ptr<Uploader> uploader_;
};

// Holds no state, so one instance can build the relay and uploader of every recording.
class LiveParts final : public RecordingParts {
public:
    std::shared_ptr<RelayLink> start_relay(const std::string& server, const std::string& ws_audio_path,
                                           std::shared_ptr<Channel<RelayEvent>> events, std::optional<std::string> owner,
                                           std::function<void(const std::string&)> on_owner) override {
        return start_live_relay(server, ws_audio_path, std::move(events), std::move(owner), std::move(on_owner));
    }
    std::shared_ptr<SegmentUploader> start_uploader(const ApiClient& api, const std::string& id,
                                                    const std::filesystem::path& dir,
                                                    std::shared_ptr<RelayOwnerSlot> owner) override {
        // The owner is read through the slot on each call, so a token set after the uploader
        // starts is still seen; with no slot there is none.
        auto read_owner = [owner]() -> std::optional<std::string> {
            if (!owner) return std::nullopt;
            return owner->get();
        };
        return std::make_shared<LiveUploader>(zolvik::start_uploader(api, id, dir, std::move(read_owner)));
    }
};

}  // namespace

RecordingParts& default_recording_parts() {
    // Built on the first call; every caller gets the same instance.
    static LiveParts parts;
    return parts;
}

}  // namespace zolvik
