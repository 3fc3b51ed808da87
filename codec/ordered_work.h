// Work done side by side and reported in the order it was handed over, as one thread would
// report it: each entry's report waits for every entry before it, and a failure is raised
// only after everything handed over before it has been reported. verify checks archive
// entries this way, and diff the folder's files.
//
// The calling thread hands entries over and reports them; the workers only work on them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel {

template <class Entry>
class OrderedWork {
  public:
    using Work = std::function<void(Entry&)>;

    // Up to `workers` threads, each started as entries come, with the Work that make_work()
    // gives it, so that each can hold a buffer of its own. `report` runs on the calling
    // thread, one entry at a time and in order; `meanwhile`, where given, runs there too
    // while it waits, after each step that a worker announces with stepped().
    OrderedWork(unsigned workers, std::function<Work()> make_work,
                std::function<void(Entry&)> report, std::function<void()> meanwhile = {})
        : workers_(workers),
          make_work_(std::move(make_work)),
          report_(std::move(report)),
          meanwhile_(std::move(meanwhile)) {}

    ~OrderedWork() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // An entry the calling thread has done itself; with nothing before it still out, it is
    // reported at once.
    void done(Entry entry) {
        make_room();
        if (pending_.empty()) {
            report_(entry);
            return;
        }
        std::lock_guard lock(mutex_);
        pending_.push_back({std::move(entry), true, {}});
    }

    // An entry for a worker.
    void hand(Entry entry) {
        make_room();
        if (threads_.size() < workers_)
            threads_.emplace_back([this, work = make_work_()] { run(work); });
        {
            std::lock_guard lock(mutex_);
            pending_.push_back({std::move(entry), false, {}});
            jobs_.push_back(&pending_.back());
        }
        wake_.notify_one();
    }

    // Reports the entries that are done, in order; with `all`, waits for every one, running
    // `meanwhile` as workers step on unless `show` is false (as when a failure is on its way).
    void report(bool all, bool show = true) {
        std::unique_lock lock(mutex_);
        while (!pending_.empty() && !failed_) {
            if (!pending_.front().done) {
                if (!all) return;
                wait_for_front(lock, show);
                continue;
            }
            Slot slot = std::move(pending_.front());
            pending_.pop_front();
            // A failure, raised here or by the report, leaves everything after it unreported.
            failed_ = true;
            if (slot.error) std::rethrow_exception(slot.error);
            lock.unlock();
            report_(slot.entry);
            lock.lock();
            failed_ = false;
        }
    }

    // For a worker: part of an entry is done, which a waiting caller may show.
    void stepped() {
        {
            std::lock_guard lock(mutex_);
            ++steps_;
        }
        done_.notify_all();
    }

  private:
    // Enough entries in flight to keep every worker busy behind a slow one, few enough that
    // what they hold stays small.
    static constexpr std::size_t MAX_PENDING = 64;

    struct Slot {
        Entry entry;
        bool done;
        std::exception_ptr error;
    };

    void make_room() {
        report(false);
        if (pending_.size() < MAX_PENDING) return;
        {
            std::unique_lock lock(mutex_);
            while (!pending_.front().done) wait_for_front(lock, true);
        }
        report(false);
    }

    // Returns when the first entry is done or, when `show`, after a worker's step, once
    // `meanwhile` has run.
    void wait_for_front(std::unique_lock<std::mutex>& lock, bool show) {
        const std::uint64_t seen = steps_;
        show = show && meanwhile_;
        done_.wait(lock, [&] { return pending_.front().done || (show && steps_ != seen); });
        if (pending_.front().done) return;
        lock.unlock();
        meanwhile_();
        lock.lock();
    }

    void run(const Work& work) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Slot& slot = *jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            std::exception_ptr error;
            try {
                work(slot.entry);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            slot.done = true;
            slot.error = error;
            done_.notify_all();
        }
    }

    const unsigned workers_;
    const std::function<Work()> make_work_;
    const std::function<void(Entry&)> report_;
    const std::function<void()> meanwhile_;
    std::uint64_t steps_ = 0;  // announced by the workers so far
    std::mutex mutex_;
    std::condition_variable wake_;  // for the workers: an entry, or the end
    std::condition_variable done_;  // for the calling thread: an entry done, or a step
    std::deque<Slot> pending_;      // in the order handed over, up to the first unreported
    std::deque<Slot*> jobs_;        // not yet taken by a worker
    bool stopping_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ostrel
