// The second thread of an extraction, and the files it shares out with the calling thread.
//
// The calling thread keeps every decision in archive order: the path checks, the folders,
// the opening of every file, the verdicts and which failure ends the extraction. What it
// shares out is the writing of files it has read whole and opened itself. Each such file
// is a job here, with its descriptor and its content copied into this queue's ring, and is
// written by whichever thread is free: the second thread takes the jobs handed to it in
// the order they came, the calling thread writes one itself when the second has enough to
// do. Jobs leave the queue in archive order, on the calling thread, which is where what
// they did is judged.
//
// A job's life: `add` gives a draft, which is in no list yet; it becomes a job of the
// queue only when handed over or kept. A draft dropped on the way, by a throw, is gone
// whole, with its descriptor: nothing ever waits for it.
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
#include <thread>
#include <utility>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/posix_file.h"

namespace ostrel {

struct WriteJob {
    enum State : std::uint8_t {
        QUEUED,   // not written yet
        WRITTEN,  // written whole and closed; `digest` is its content's
        FAILED,   // `error` says why, and `failed_errno` the system's word for it
    };

    std::uint64_t entry = 0;  // its place in the archive
    std::string target;       // as checked, relative to the output folder
    std::string path;         // as stored, for messages
    FileHandle out;           // opened by the calling thread; closed by whoever writes it
    bool made = false;        // its file was made new by this extraction
    std::uint8_t* content = nullptr;
    std::size_t size = 0;     // of the content read, which a cut archive makes short
    std::size_t room = 0;     // set aside for the content in the ring, from `at`
    std::size_t at = 0;
    // What reading the entry came to, judged when the job leaves the queue: what reading
    // the content threw, or whether the stored digest was there at all.
    std::exception_ptr read_error;
    bool has_digest = false;
    format::Digest stored{};

    // Set by the thread that wrote it, before `state`.
    format::Digest digest{};
    std::exception_ptr error;
    int failed_errno = 0;
    std::atomic<State> state{QUEUED};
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
                                        started_.load(std::memory_order_relaxed));
    }

    // A job being filled in. It joins the queue by `hand_over` or `keep` and not before;
    // dropped otherwise, it leaves nothing behind, its descriptor closed.
    class Draft {
      public:
        Draft() = default;
        Draft(Draft&& other) noexcept : job_(std::exchange(other.job_, nullptr)) {}
        Draft& operator=(Draft&& other) noexcept {
            drop();
            job_ = std::exchange(other.job_, nullptr);
            return *this;
        }
        ~Draft() { drop(); }

        explicit operator bool() const { return job_ != nullptr; }
        WriteJob& operator*() const { return *job_; }
        WriteJob* operator->() const { return job_; }

      private:
        friend class WriteQueue;
        explicit Draft(WriteJob& job) : job_(&job) {}
        void drop() {
            if (job_) job_->out = FileHandle();
            job_ = nullptr;
        }
        WriteJob* job_ = nullptr;
    };

    // A draft for the job after the last, with room for `size` (at most JOB_MAX) bytes of
    // content, or an empty one where there is no room until the first jobs leave. Jobs
    // may leave while the draft is filled in: that only makes more room. One draft at a
    // time.
    Draft add(std::size_t size) {
        if (end_ - first_ == JOBS) return {};
        std::size_t at;
        if (empty()) {
            at = 0;
        } else {
            const std::size_t low = job(first_).at;
            if (!wrapped_ && size <= RING_SIZE - high_) {
                at = high_;
            } else if (!wrapped_ && size <= low) {
                at = 0;
            } else if (wrapped_ && size <= low - high_) {
                at = high_;
            } else {
                return {};
            }
        }
        WriteJob& added = job(end_);
        added.at = at;
        added.room = size;
        added.content = ring_.get() + at;
        added.size = 0;
        added.read_error = nullptr;
        added.has_digest = false;
        added.error = nullptr;
        added.failed_errno = 0;
        added.state.store(WriteJob::QUEUED, std::memory_order_relaxed);
        return Draft(added);
    }

    // Makes the draft the last job and hands it to the second thread.
    void hand_over(Draft&& draft) {
        WriteJob& last = join(std::move(draft));
        bool wake;
        {
            std::lock_guard lock(mutex_);
            handed_list_[handed_ % JOBS] = &last;
            handed_.store(handed_ + 1, std::memory_order_relaxed);
            wake = sleeping_ && backlog() >= WAKE_JOBS;
        }
        if (wake) work_.notify_one();
    }

    // Makes the draft the last job, which the calling thread has written itself.
    void keep(Draft&& draft) { join(std::move(draft)); }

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
        first.out = FileHandle();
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

    WriteJob& job(std::uint64_t at) { return jobs_[at % JOBS]; }
    const WriteJob& job(std::uint64_t at) const { return jobs_[at % JOBS]; }

    WriteJob& join(Draft&& draft) {
        WriteJob& last = *std::exchange(draft.job_, nullptr);
        wrapped_ = !empty() && last.at < job(first_).at;
        high_ = last.at + last.room;
        ++end_;
        return last;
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
                WriteJob& next = *handed_list_[started_ % JOBS];
                lock.unlock();
                write_(next);
                lock.lock();
                started_.store(started_ + 1, std::memory_order_relaxed);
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

    std::mutex mutex_;
    std::condition_variable work_;  // for the second thread
    std::condition_variable done_;  // for the calling thread
    std::array<WriteJob*, JOBS> handed_list_{};
    std::atomic<std::uint64_t> handed_{0};  // written under the mutex
    std::atomic<std::uint64_t> started_{0};   // by the second thread, under the mutex, as it starts a job
    bool sleeping_ = false;
    bool waiting_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ostrel
