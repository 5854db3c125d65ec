/*
 * A single-sender, single-receiver ring of sample chunks. The sender writes a slot, then publishes
 * it by advancing tail with release order and posting the semaphore. The receiver reads tail with
 * acquire order, moves the chunk out and advances head, which frees the slot for the sender. head
 * and tail only grow and address slots modulo the capacity, so tail minus head is the number of
 * chunks queued.
 */
#include "session/chunk_channel.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace zolvik {

ChunkChannel::ChunkChannel(std::size_t capacity)
    : slots_(capacity == 0 ? 1 : capacity), lost_before_(slots_.size(), 0) {
    sem_init(&ready_, 0, 0);
}

ChunkChannel::~ChunkChannel() { sem_destroy(&ready_); }

bool ChunkChannel::try_send(SampleChunk&& chunk) {
    // A closed channel drops the chunk without adding it to the dropped count.
    if (closed_.load(std::memory_order_acquire)) return false;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    // Full: the chunk's samples are added to dropped_, so two dropped 512-sample chunks give 1024.
    if (tail - head >= slots_.size()) {
        dropped_ += chunk.size();
        return false;
    }
    slots_[tail % slots_.size()] = std::move(chunk);
    // The accumulated count rides with this chunk and is reset to zero.
    lost_before_[tail % slots_.size()] = std::exchange(dropped_, 0);
    tail_.store(tail + 1, std::memory_order_release);
    sem_post(&ready_);
    return true;
}

void ChunkChannel::close() {
    closed_.store(true, std::memory_order_release);
    sem_post(&ready_);
}

bool ChunkChannel::try_pop(SampleChunk& out, std::uint64_t* lost_before) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head == tail) return false;
    out = std::move(slots_[head % slots_.size()]);
    if (lost_before) *lost_before = lost_before_[head % slots_.size()];
    head_.store(head + 1, std::memory_order_release);
    return true;
}

ChunkChannel::Received ChunkChannel::recv_until(SampleChunk& out, std::chrono::steady_clock::time_point deadline,
                                                std::uint64_t* lost_before) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline converts directly.
    const auto since_epoch = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec until{};
    until.tv_sec = static_cast<time_t>(secs.count());
    // Example: a deadline 12.345 s after the clock's epoch gives tv_sec 12 and tv_nsec 345000000.
    until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    for (;;) {
        if (try_pop(out, lost_before)) return Received::Chunk;
        if (closed_.load(std::memory_order_acquire)) {
            // A chunk sent just before the close is still delivered.
            return try_pop(out, lost_before) ? Received::Chunk : Received::Closed;
        }
        // Posts can outnumber queued chunks (a pop without a wait, the close); a spare post only loops.
        if (sem_clockwait(&ready_, CLOCK_MONOTONIC, &until) != 0) {
            // An interrupted wait retries with the same absolute deadline.
            if (errno == EINTR) continue;
            return try_pop(out, lost_before) ? Received::Chunk : Received::TimedOut;
        }
    }
}

}  // namespace zolvik
