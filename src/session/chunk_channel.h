#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zolvik {

//! A mono sample chunk at the microphone's rate.
using SampleChunk = std::vector<float>;

//! The bounded path from the audio host's callback thread to the audio thread: one sender, one receiver.
//! Sending never locks and never waits, so the callback thread cannot be held up by a slow receiver.
class ChunkChannel {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    explicit ChunkChannel(std::size_t capacity = kDefaultCapacity);
    ~ChunkChannel();
    ChunkChannel(const ChunkChannel&) = delete;
    ChunkChannel& operator=(const ChunkChannel&) = delete;

    //! Sender side. False (and the chunk dropped) when the channel is full or closed. The samples of
    //! chunks dropped on a full channel travel as a count with the next chunk that gets through, so the
    //! receiver can keep its place in time.
    bool try_send(SampleChunk&& chunk);
    //! Sender side: no more chunks will come. The receiver still gets the ones queued.
    void close();

    enum class Received { Chunk, TimedOut, Closed };
    //! Receiver side: waits until `deadline` for a chunk. Closed only once the channel is closed and empty.
    //! With a chunk, `lost_before` (when given) gets the samples dropped just before it.
    Received recv_until(SampleChunk& out, std::chrono::steady_clock::time_point deadline,
                        std::uint64_t* lost_before = nullptr);

private:
    bool try_pop(SampleChunk& out, std::uint64_t* lost_before);

    std::vector<SampleChunk> slots_;
    std::vector<std::uint64_t> lost_before_;  // per slot, written with the slot
    std::uint64_t dropped_ = 0;               // sender side only
    std::atomic<std::size_t> head_{0};  // next slot to read; written by the receiver
    std::atomic<std::size_t> tail_{0};  // next slot to write; written by the sender
    std::atomic<bool> closed_{false};
    sem_t ready_;
};

//! The sending side as the stream's data callback holds it: the channel closes when the last copy of the
//! callback is destroyed, which is how the audio thread learns that its stream is gone.
class ChunkSender {
public:
    explicit ChunkSender(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}
    ~ChunkSender() { channel_->close(); }
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;

    bool try_send(SampleChunk&& chunk) { return channel_->try_send(std::move(chunk)); }

private:
    std::shared_ptr<ChunkChannel> channel_;
};

}  // namespace zolvik
