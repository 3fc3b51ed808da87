// The one buffer that file content passes through, in packing, extraction and verification
// alike, and the helper thread that hashes it there.
//
// CHUNK_SIZE bytes in two halves that take turns: the caller fills or empties one while the
// helper may still hash what was handed to it from the other. The rule of the hand-off lives
// here and nowhere else: a half is used again only once the helper is done with every piece
// handed to it from there. So all the content an operation holds, on both threads, is this
// one chunk.
//
// The helper's thread starts with the first piece handed to it and is joined when the buffer
// goes, on every path, so nothing outlives the call.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/sha256.h"

namespace ostrel {

// What the caller does while a file's content is hashed; it decides where the hashing pays.
enum class Meanwhile {
    reads,   // reads on and then wants the digest (verification)
    writes,  // writes the content out, then wants the digest (extraction)
    writes_one,  // the same, where the entries around it are hashed elsewhere
    packs,   // goes on packing; the digest is placed in the buffer later (packing)
};

// Digest is Sha256 in the codec; the tests put in one that fails, to see a failure on the
// helper thread reach the caller.
template <class Digest>
class BasicContentBuffer {
  public:
    // A caller that shares CHUNK_SIZE with content held elsewhere takes smaller halves.
    explicit BasicContentBuffer(std::size_t half_size = CHUNK_SIZE / 2)
        : half_size_(half_size),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(2 * half_size)) {}

    ~BasicContentBuffer() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    BasicContentBuffer(const BasicContentBuffer&) = delete;
    BasicContentBuffer& operator=(const BasicContentBuffer&) = delete;

    // The half the caller works in.
    std::uint8_t* half() { return buffer_.get() + current_ * half_size_; }
    std::size_t half_size() const { return half_size_; }

    // Leaves the current half for the other one, once the helper is done with the other.
    void turn() {
        handed_[current_] = queued_;
        current_ = 1 - current_;
        wait(handed_[current_]);
    }

    // Returns once every digest that finish_into() placed in the current half is there.
    void settle() { wait(placed_[current_]); }

    // Whether content of this size is worth handing to another thread when the caller wants
    // its digest at once: below it, the wake-up and the wait cost about what the hash does.
    static constexpr std::size_t BESIDE_MIN = 64 * 1024;
    static bool worth_handing_over(std::uint64_t size) { return size >= BESIDE_MIN; }

    // Whether later entries are worth hashing ahead of the caller: only where it has work of
    // its own for each entry. One that only checks would wait for every digest in turn.
    static bool worth_hashing_ahead(Meanwhile meanwhile) { return meanwhile == Meanwhile::writes; }

    // Starts a file's digest. Where it is computed is decided here, once for every
    // operation. Content already handed over whole by hash_ahead() at `key` is not hashed
    // again. A caller that wants the digest at once hashes small content itself; one that
    // only reads on gains from the helper only where the content spans more than a half.
    // The packer wants no digest until its half goes out, so all of its hashing goes to the
    // helper, woken in batches.
    void start(std::uint64_t size, Meanwhile meanwhile, std::uint64_t key = NO_KEY) {
        // Entries handed over ahead and then passed over by the caller are dropped.
        while (ahead_count_ > 0 && ahead_[ahead_first_].key < key) drop_ahead();
        ahead_hit_ = ahead_count_ > 0 && ahead_[ahead_first_].key == key &&
                     ahead_[ahead_first_].size == size;
        if (ahead_hit_) {
            beside_ = false;
            return;
        }
        switch (meanwhile) {
            case Meanwhile::reads: beside_ = size > half_size_; break;
            case Meanwhile::writes:
            case Meanwhile::writes_one: beside_ = worth_handing_over(size); break;
            case Meanwhile::packs: beside_ = true; break;
        }
        if (beside_) starting_ = true;
        else own_.start();
    }

    // Hands over the whole content of a later entry, `size` bytes at `data` in the current
    // half, found at `key` in the archive, so that the helper hashes it while the caller
    // works through the entries before it. False when no more can wait for the caller.
    bool hash_ahead(std::uint64_t key, const std::uint8_t* data, std::size_t size) {
        if (ahead_count_ == AHEAD) return false;
        Ahead& ahead = ahead_[(ahead_first_ + ahead_count_++) % AHEAD];
        ahead.key = key;
        ahead.size = size;
        starting_ = true;
        push(data, size, ahead.digest.data());
        ahead.ticket = queued_;
        return true;
    }

    bool ahead_empty() const { return ahead_count_ == 0; }

    // Sets the helper to work on everything handed over so far, however little.
    void hand_over() {
        {
            std::lock_guard lock(mutex_);
            if (hashed_ >= queued_) return;
            wanted_.store(std::max(wanted_.load(), queued_), std::memory_order_relaxed);
        }
        wake_.notify_one();
    }

    // Hands over a piece of the buffer; it stays untouched until the helper is done with it.
    void update(const std::uint8_t* data, std::size_t size) {
        if (ahead_hit_) return;
        if (beside_) push(data, size, nullptr);
        else own_.update(data, size);
    }

    format::Digest finish() {
        if (ahead_hit_) {
            ahead_hit_ = false;
            wait(ahead_[ahead_first_].ticket);
            format::Digest digest = ahead_[ahead_first_].digest;
            drop_ahead();
            return digest;
        }
        if (!beside_) return own_.finish();
        push(nullptr, 0, result_.data());
        wait(queued_);
        return result_;
    }

    // Has the digest written to `slot`, DIGEST_SIZE bytes in the current half, when the helper
    // gets there; settle() waits for it.
    void finish_into(std::uint8_t* slot) {
        if (!beside_) {
            std::ranges::copy(own_.finish(), slot);
            return;
        }
        push(nullptr, 0, slot);
        placed_[current_] = queued_;
    }

    static constexpr std::uint64_t NO_KEY = UINT64_MAX;

  private:
    // Entries hashed ahead of the caller at most; their digests wait here for it.
    static constexpr std::size_t AHEAD = 256;
    // The helper sleeps while small pieces gather, and is woken for this much work or when
    // the caller waits for it: a wake-up per small file would cost more than its hash.
    static constexpr std::size_t WAKE_BYTES = 64 * 1024;
    static constexpr std::size_t WAKE_JOBS = 256;
    static constexpr std::size_t BATCH = 64;

    // A slot's digest is read only once its own job is done; jobs are done in order, so a
    // slot may be handed over again while an earlier job for it is still queued.
    struct Ahead {
        std::uint64_t key;
        std::uint64_t size;
        std::uint64_t ticket;  // the job that fills `digest`
        format::Digest digest;
    };

    void drop_ahead() {
        ahead_first_ = (ahead_first_ + 1) % AHEAD;
        --ahead_count_;
    }

    struct Job {
        const std::uint8_t* data;
        std::size_t size;
        std::uint8_t* slot;  // where the digest goes, for the job that ends a file
        bool start;          // the job that begins a file
    };

    void push(const std::uint8_t* data, std::size_t size, std::uint8_t* slot) {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        bool wake;
        {
            std::lock_guard lock(mutex_);
            rethrow();
            jobs_.push_back({data, size, slot, std::exchange(starting_, false)});
            ++queued_;
            waiting_bytes_ += size;
            wake = idle_ && (waiting_bytes_ >= WAKE_BYTES || jobs_.size() >= WAKE_JOBS);
        }
        if (wake) wake_.notify_one();
    }

    // Returns once the first `count` jobs are done, or throws what hashing threw.
    void wait(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        if (hashed_ >= count && !error_) return;
        wanted_.store(std::max(wanted_.load(), count), std::memory_order_relaxed);
        if (idle_) wake_.notify_one();
        done_.wait(lock, [&] { return hashed_ >= count || error_; });
        rethrow();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            wake_.wait(lock, [&] {
                return stopping_ || (!jobs_.empty() && !error_ &&
                                     (waiting_bytes_ >= WAKE_BYTES || jobs_.size() >= WAKE_JOBS ||
                                      hashed_ < wanted_));
            });
            idle_ = false;
            if (stopping_) return;
            while (!jobs_.empty() && !error_) {
                // The jobs waiting now are taken in one go and hashed without the lock, which
                // is taken again once they are done, or once the one the caller waits for
                // is: a lock a job, against a caller that pushes a job or two for every small
                // file, had the two threads queueing for it in the kernel.
                std::array<Job, BATCH> batch;
                const std::size_t taken = std::min(jobs_.size(), BATCH);
                std::copy_n(jobs_.begin(), taken, batch.begin());
                const std::uint64_t first = hashed_;
                lock.unlock();
                std::size_t done = 0;
                std::size_t bytes = 0;
                std::exception_ptr error;
                while (done < taken) {
                    const Job& job = batch[done];
                    try {
                        if (job.start) digest_.start();
                        if (job.size > 0) digest_.update(job.data, job.size);
                        if (job.slot) std::ranges::copy(digest_.finish(), job.slot);
                    } catch (...) {
                        error = std::current_exception();
                        break;
                    }
                    bytes += job.size;
                    ++done;
                    if (first + done >= wanted_.load(std::memory_order_relaxed) &&
                        first < wanted_.load(std::memory_order_relaxed))
                        break;
                }
                lock.lock();
                jobs_.erase(jobs_.begin(), jobs_.begin() + static_cast<std::ptrdiff_t>(done));
                waiting_bytes_ -= bytes;
                hashed_ += done;
                if (error) error_ = error;
                done_.notify_all();
                if (stopping_) return;
            }
        }
    }

    // Called with the lock held.
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

    std::size_t half_size_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    int current_ = 0;
    bool beside_ = false;    // whether the file being hashed goes to the helper
    bool starting_ = false;  // the next job handed over begins a file
    Digest own_;             // for content the caller hashes itself
    std::uint64_t handed_[2] = {0, 0};  // jobs queued by the time each half was left
    std::uint64_t placed_[2] = {0, 0};  // jobs up to the last digest placed in each half
    std::uint64_t queued_ = 0;          // touched by the caller only
    format::Digest result_{};           // written by the helper, read after wait()
    std::array<Ahead, AHEAD> ahead_;    // in archive order, from ahead_first_
    std::size_t ahead_first_ = 0;
    std::size_t ahead_count_ = 0;
    bool ahead_hit_ = false;  // the file being read was hashed ahead

    Digest digest_;  // the helper's
    std::mutex mutex_;
    std::condition_variable wake_;  // for the helper: work, or the end
    std::condition_variable done_;  // for the caller: a job done, or a failure
    std::deque<Job> jobs_;
    std::uint64_t hashed_ = 0;
    std::atomic<std::uint64_t> wanted_{0};  // the jobs a caller waits for; set under the lock
    std::size_t waiting_bytes_ = 0;
    bool idle_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

using ContentBuffer = BasicContentBuffer<Sha256>;

}  // namespace ostrel
