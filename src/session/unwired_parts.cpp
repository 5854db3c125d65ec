// Temporary parts for the pieces of a recording whose owners have not landed yet (the relay task, the
// segment uploader, the screen capture and the luma grid). A start with them fails at the capture step
// with a sentence for the person, after which the start flow withdraws the recording as for any capture
// failure. Each piece is replaced here by the real one when it lands; the file goes once all have.
#include "server/api_client.h"
#include "session/live_session.h"
#include "session/recording_parts.h"

namespace zolvik {
namespace {

class UnwiredRelay final : public RelayLink {
public:
    explicit UnwiredRelay(std::shared_ptr<Channel<RelayEvent>> events) : events_(std::move(events)) {}
    ~UnwiredRelay() override { events_->close(); }
    void push_audio(std::span<const std::int16_t>, std::uint64_t) override {}
    Task<void> finish(std::optional<std::uint64_t>, Millis) override {
        events_->close();
        co_return;
    }
    Task<std::optional<std::string>> current_owner() override { co_return std::nullopt; }

private:
    std::shared_ptr<Channel<RelayEvent>> events_;
};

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

class UnwiredCapture final : public ScreenCapture {
public:
    Result<CaptureStart> start_blocking(std::optional<std::uint32_t>) override {
        return make_error("Screen capture is not available in this build. Nothing was recorded.");
    }
    void append_mic_audio(std::span<const float>, std::uint32_t, std::optional<std::uint64_t>) override {}
};

class UnwiredParts final : public RecordingParts {
public:
    std::shared_ptr<RelayLink> start_relay(const std::string&, const std::string&,
                                           std::shared_ptr<Channel<RelayEvent>> events, std::optional<std::string>,
                                           std::function<void(const std::string&)>) override {
        return std::make_shared<UnwiredRelay>(std::move(events));
    }
    std::shared_ptr<SegmentUploader> start_uploader(const ApiClient&, const std::string&,
                                                    const std::filesystem::path& dir,
                                                    std::shared_ptr<RelayOwnerSlot>) override {
        return std::make_shared<UnwiredUploader>(dir);
    }
    std::shared_ptr<ScreenCapture> new_capture_shared(std::shared_ptr<SegmentUploader>,
                                                      std::weak_ptr<Controller>) override {
        return std::make_shared<UnwiredCapture>();
    }
    void spawn_grid_task(const AppHandle&, std::shared_ptr<LiveSession>) override {}
};

}  // namespace

RecordingParts& default_recording_parts() {
    static UnwiredParts parts;
    return parts;
}

}  // namespace zolvik
