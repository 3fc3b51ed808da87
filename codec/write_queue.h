// The second thread of an extraction, and the files it shares out with the calling thread.
//
// The calling thread keeps every decision in archive order: the path checks, the folders,
// the verdicts and which failure ends the extraction. What it shares out is the making of
// files it has read whole. Each such file is a job here, with its content copied into this
// queue's ring, and is written by whichever thread is free: the second thread takes the
// jobs handed to it in the order they came, the calling thread does one itself when the
// second has enough to do. A job only ever makes a new file (O_EXCL); one whose file is
// there already is left for the calling thread to redo, in order. Jobs leave the queue in
// archive order, on the calling thread, which is where what they did is judged.
//
// All the content held here is RING_SIZE bytes; the reader takes that much less.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "codec/archive.h"
#include "codec/format.h"

namespace ostrel {

struct WriteJob {
    enum State : std::uint8_t {
        QUEUED,   // not written yet
        WRITTEN,  // made new and written whole; `digest` is its content's
        FOUND,    // something stands at the target: nothing was done
        FAILED,   // `error` says why; `made` whether a file was made before it
    };

    std::uint64_t entry = 0;  // its place in the archive
    std::string target;       // as checked, relative to the output folder
    std::string path;         // as stored, for messages
    std::uint8_t* content = nullptr;
    std::size_t size = 0;     // of the content read, which a cut archive makes short
    std::size_t at = 0;       // of the content in the ring
    // What reading the entry came to, judged when the job leaves the queue: what reading
    // the content threw, or whether the stored digest was there at all.
    std::exception_ptr read_error;
    bool has_digest = false;
    format::Digest stored{};

    // Set by the thread that wrote it, before `state`.
    format::Digest digest{};
    bool made = false;
    std::exception_ptr error;
    std::atomic<State> state{QUEUED};
    std::size_t key = 0;  // of `target`, in the queue's filter
};

class WriteQueue {
  public:
    static constexpr std::size_t RING_SIZE = CHUNK_SIZE / 4;
    // The largest content a job carries; larger files are written by the calling thread
    // straight from the reader's buffer.
    static constexpr std::size_t JOB_MAX = RING_SIZE / 4;

    // `write` writes one job on the second thread and sets its state; it never throws.
    // The thread starts here, so that one that can't be started fails the extraction before
    // any job waits for it.
    explicit WriteQueue(std::function<void(WriteJob&)> write)
        : write_(std::move(write)),
          ring_(std::make_unique_for_overwrite<std::uint8_t[]>(RING_SIZE)),
          thread_([this] { run(); }) {}

    ~WriteQueue() { stop(); }

    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    bool empty() const { return first_ == end_; }

    // Jobs handed to the second thread that it has not started on.
    std::size_t backlog() const {
        return static_cast<std::size_t>(handed_.load(std::memory_order_relaxed) -
                                        taken_.load(std::memory_order_relaxed));
    }

    // Whether a job still in the queue may have this target; it may answer yes for one that
    // has not (two targets sharing a slot of the filter), never no for one that has.
    bool may_hold(std::string_view target) const { return filter_[hash(target) % FILTER] > 0; }

    // The same for any folder on the way to and including `folder`, in one pass: a job
    // may make a file where the path needs a folder.
    bool may_hold_a_folder_of(std::string_view folder) const {
        std::uint64_t h = FNV_BASIS;
        for (std::size_t i = 0; i <= folder.size(); ++i) {
            if ((i == folder.size() || folder[i] == '/') && filter_[h % FILTER] > 0) return true;
            if (i < folder.size()) h = (h ^ static_cast<unsigned char>(folder[i])) * FNV_PRIME;
        }
        return false;
    }

    // A new last job with room for `size` (at most JOB_MAX) bytes of content, or null where
    // there is no room until the first jobs leave.
    WriteJob* add(std::size_t size) {
        if (end_ - first_ == JOBS) return nullptr;
        std::size_t at;
        if (empty()) {
            at = 0;
            wrapped_ = false;
        } else {
            const std::size_t low = job(first_).at;
            if (!wrapped_ && size <= RING_SIZE - high_) {
                at = high_;
            } else if (!wrapped_ && size <= low) {
                at = 0;
                wrapped_ = true;
            } else if (wrapped_ && size <= low - high_) {
                at = high_;
            } else {
                return nullptr;
            }
        }
        high_ = at + size;
        WriteJob& added = job(end_++);
        added.at = at;
        added.content = ring_.get() + at;
        added.size = 0;
        added.read_error = nullptr;
        added.has_digest = false;
        added.made = false;
        added.error = nullptr;
        added.state.store(WriteJob::QUEUED, std::memory_order_relaxed);
        return &added;
    }

    // Hands the last job to the second thread.
    void hand_over(WriteJob& last) {
        count(last);
        bool wake;
        {
            std::lock_guard lock(mutex_);
            handed_list_[handed_ % JOBS] = &last;
            handed_.store(handed_ + 1, std::memory_order_relaxed);
            wake = sleeping_ && backlog() >= WAKE_JOBS;
        }
        if (wake) work_.notify_one();
    }

    // Keeps the last job, which the calling thread wrote itself.
    void keep(WriteJob& last) { count(last); }

    WriteJob& first() { return job(first_); }
    bool first_done() const {
        return !empty() && job(first_).state.load(std::memory_order_acquire) != WriteJob::QUEUED;
    }

    // Waits for the second thread to finish the first job.
    WriteJob& wait_first() {
        WriteJob& first = job(first_);
        if (first.state.load(std::memory_order_acquire) != WriteJob::QUEUED) return first;
        std::unique_lock lock(mutex_);
        waiting_ = true;
        if (sleeping_) work_.notify_one();
        done_.wait(lock, [&] { return first.state.load(std::memory_order_acquire) != WriteJob::QUEUED; });
        waiting_ = false;
        return first;
    }

    void remove_first() {
        WriteJob& first = job(first_++);
        --filter_[first.key];
        if (!empty() && job(first_).at < first.at) wrapped_ = false;
    }

    // Stops the second thread once it is done with the job it is on; what it has not
    // started stays QUEUED, and what it did is there to see.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

    template <class Visit>
    void for_each(Visit&& visit) {
        for (std::uint64_t at = first_; at != end_; ++at) visit(job(at));
    }

    // Drops every job, once the thread is stopped.
    void clear() {
        while (!empty()) remove_first();
    }

  private:
    static constexpr std::size_t JOBS = 64;
    // The second thread sleeps while a few jobs gather, and is woken for this many or when
    // the calling thread waits for it: a wake-up per small file would cost about what
    // writing it does.
    static constexpr std::size_t WAKE_JOBS = 4;
    static constexpr std::size_t FILTER = 4096;

    WriteJob& job(std::uint64_t at) { return jobs_[at % JOBS]; }
    const WriteJob& job(std::uint64_t at) const { return jobs_[at % JOBS]; }

    // FNV-1a, which a path's every prefix can be taken from on the way through it.
    static constexpr std::uint64_t FNV_BASIS = 14695981039346656037ull;
    static constexpr std::uint64_t FNV_PRIME = 1099511628211ull;
    static std::uint64_t hash(std::string_view text) {
        std::uint64_t h = FNV_BASIS;
        for (unsigned char c : text) h = (h ^ c) * FNV_PRIME;
        return h;
    }

    void count(WriteJob& last) {
        last.key = hash(last.target) % FILTER;
        ++filter_[last.key];
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            sleeping_ = true;
            work_.wait(lock, [&] {
                return stopping_ || (backlog() > 0 && (backlog() >= WAKE_JOBS || waiting_));
            });
            sleeping_ = false;
            while (!stopping_ && backlog() > 0) {
                WriteJob& next = *handed_list_[taken_ % JOBS];
                lock.unlock();
                write_(next);
                lock.lock();
                taken_.store(taken_ + 1, std::memory_order_relaxed);
                if (waiting_) done_.notify_one();
            }
            if (stopping_) return;
        }
    }

    std::function<void(WriteJob&)> write_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::array<WriteJob, JOBS> jobs_;
    std::uint64_t first_ = 0;  // the jobs in the queue, in archive order
    std::uint64_t end_ = 0;
    std::size_t high_ = 0;   // where the last job's content ends in the ring
    bool wrapped_ = false;   // the last job's content lies before the first's
    std::array<std::uint16_t, FILTER> filter_{};

    std::mutex mutex_;
    std::condition_variable work_;  // for the second thread
    std::condition_variable done_;  // for the calling thread
    std::array<WriteJob*, JOBS> handed_list_{};
    std::atomic<std::uint64_t> handed_{0};  // written under the mutex
    std::atomic<std::uint64_t> taken_{0};   // by the second thread, under the mutex
    bool sleeping_ = false;
    bool waiting_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ostrel
