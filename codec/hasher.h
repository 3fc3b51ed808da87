// Hashing on a helper thread, beside the reads and writes of the thread that calls the codec.
//
// One Hasher lives for one operation: its thread starts with it and is joined when it goes,
// on every path, so nothing outlives the call. The caller hands it pieces of a buffer; a
// piece must stay untouched until wait() has seen it hashed. Pieces are hashed in the order
// given, into one digest at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "codec/format.h"
#include "codec/sha256.h"

namespace ostrel {

// Digest is Sha256 in the codec; the tests put in one that fails, to see a failure on the
// helper thread reach the caller.
template <class Digest>
class BasicHasher {
  public:
    BasicHasher() : thread_([this] { run(); }) {}

    ~BasicHasher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    BasicHasher(const BasicHasher&) = delete;
    BasicHasher& operator=(const BasicHasher&) = delete;

    // Starts a fresh digest once everything handed over so far is done.
    void start() {
        wait(queued_);
        digest_.start();
    }

    // Queues a piece; returns the count of pieces queued so far, for wait().
    std::uint64_t update(const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            rethrow();
            pieces_.push_back({data, size});
            ++queued_;
        }
        wake_.notify_all();
        return queued_;
    }

    // The number of pieces queued so far; wait(queued()) waits for all of them.
    std::uint64_t queued() const { return queued_; }

    // Returns once the first `count` pieces are hashed, or throws what hashing threw.
    void wait(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return hashed_ >= count || error_; });
        rethrow();
    }

    format::Digest finish() {
        wait(queued_);
        return digest_.finish();
    }

  private:
    struct Piece {
        const std::uint8_t* data;
        std::size_t size;
    };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (!pieces_.empty() && !error_); });
            if (stopping_) return;
            Piece piece = pieces_.front();
            lock.unlock();
            std::exception_ptr error;
            try {
                digest_.update(piece.data, piece.size);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            pieces_.pop_front();
            if (error) error_ = error;
            else ++hashed_;
            done_.notify_all();
        }
    }

    // Called with the lock held.
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

    Digest digest_;
    std::mutex mutex_;
    std::condition_variable wake_;  // for the helper: a piece, or the end
    std::condition_variable done_;  // for the caller: a piece hashed, or a failure
    std::deque<Piece> pieces_;
    std::uint64_t queued_ = 0;  // touched by the caller only
    std::uint64_t hashed_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last, so that it starts after everything it uses is built
};

using Hasher = BasicHasher<Sha256>;

}  // namespace ostrel
