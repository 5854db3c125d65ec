// The parts the program records with. The segment uploader's owner has not landed yet: until it does, a
// recording runs and is stopped as usual but its segments are dropped, and this file holds the temporary
// stand-in.
#include "server/api_client.h"
#include "session/live_session.h"
#include "session/live_relay.h"
#include "session/recording_parts.h"

namespace zolvik {
namespace {

class UnwiredUploader final : public SegmentUploader {
public:
    explicit UnwiredUploader(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void install_progress(std::function<void(std::uint32_t)>) override {}
    void on_segment_ready(std::vector<std::uint8_t>) override {}
    Task<void> drain() override { co_return; }
    std::uint32_t next_seq() const override { return 0; }
    std::uint32_t segments_left() const override { return 0; }
    const std::filesystem::path& segment_dir() const override { return dir_; }

private:
    std::filesystem::path dir_;
};

class UnwiredParts final : public RecordingParts {
public:
    std::shared_ptr<RelayLink> start_relay(const std::string& server, const std::string& ws_audio_path,
                                           std::shared_ptr<Channel<RelayEvent>> events, std::optional<std::string> owner,
                                           std::function<void(const std::string&)> on_owner) override {
        return start_live_relay(server, ws_audio_path, std::move(events), std::move(owner), std::move(on_owner));
    }
    std::shared_ptr<SegmentUploader> start_uploader(const ApiClient&, const std::string&,
                                                    const std::filesystem::path& dir,
                                                    std::shared_ptr<RelayOwnerSlot>) override {
        return std::make_shared<UnwiredUploader>(dir);
    }
};

}  // namespace

RecordingParts& default_recording_parts() {
    static UnwiredParts parts;
    return parts;
}

}  // namespace zolvik
