// Temporary parts for the pieces of a recording whose owners have not landed yet: the relay task and the
// segment uploader. With them a recording runs and is stopped as usual, but nothing reaches the relay and
// its segments are dropped. Each piece is replaced here by the real one when it lands; the file goes once
// both have.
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
    bool push_picture(std::vector<std::uint8_t>) override { return false; }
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
};

}  // namespace

RecordingParts& default_recording_parts() {
    static UnwiredParts parts;
    return parts;
}

}  // namespace zolvik
