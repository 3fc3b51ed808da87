// The one way the codec uses a thread beside the caller's: hashing beside the copy, reading
// files ahead of the packer, writing small files, checking and comparing entries. Each of
// those is a run of jobs that one thread could do in order; this spreads them out and still
// hands every result back in that order.
//
// The contract:
//  1. One thread, the caller, adds jobs and takes them. Helper threads only do jobs.
//  2. A job's state is one atomic word: QUEUED, then CLAIMED by whoever does it (a helper,
//     or the caller), then DONE. A job is done once, by one thread, and never lost: a job
//     is in the list from hand() or keep() until pop() or clear(), and a Draft that is
//     dropped (by a throw, say) was never in it and leaves nothing to wait for.
//  3. The caller takes jobs in the order they were added, with first() and pop(). Where no
//     helper has claimed the first job, the caller does it itself there and then (or, with
//     claim_first(), its own way), so the
//     caller never waits for a job that nobody is doing, and a helper that can't be
//     started or has been stopped costs speed, never a result. While a helper is on the
//     first job, the caller does later jobs that nobody has claimed, where the shape says;
//     and where the helpers fall behind, it does a job as it hands it.
//     first(), pop() and claim_first() want a job in the list: called on an empty one,
//     they throw std::logic_error.
//  4. A job may name an earlier one it comes `after` (the pieces of one file's hash): it is
//     not started before that one is done, by whoever takes it, the caller too. A job the
//     caller claimed with claim_first() is done once the caller pops it.
//  5. Every byte of content the jobs hold is set aside in one ring, `Shape::bytes` long,
//     by add(); it is free again once its job is popped. add() gives an empty Draft where
//     there is no room, and the caller makes room by taking the first job.
//  6. Helpers claim the oldest job (Claim::OLDEST), or the newest and never the first
//     (Claim::NEWEST: the caller works from the front, and the two meet late). Sleeping
//     helpers are woken once `wake_jobs` jobs or `wake_bytes` of work wait, or when the
//     caller waits for them, so that small jobs don't cost a wake-up apiece. One helper is
//     woken at a time: a helper that finds more work waiting than its own job (`chain_jobs`
//     jobs beside it, or `wake_jobs` where that is not set) wakes the next, so that the
//     helpers at work grow with the work, and a few jobs don't set a dozen threads
//     fighting over them.
//  7. What a job throws is kept with it, and first() throws it to the caller, in order.
//  8. stop() lets each helper finish the job it is on, and no helper claims one after;
//     the jobs left are the caller's, which first() then does itself.
//  9. Jobs handed with hand_in_run() form a run, claimed whole by whoever claims its first
//     job, and done by that thread in order (files of one folder, which threads making
//     them side by side would queue for). The run stays out of the helpers' sight until
//     release(), or until another job is handed or kept; the caller releases it itself
//     before it waits or does a job. No helper claims a later job of a run on its own; the
//     caller, taking jobs in order, may still do one that its run's thread has not reached,
//     which that thread then passes over. claim_first() may not be called on a run's first
//     job, nor may a job of a run come `after` another.
//
// Tests decide who does what through `work_schedule`, instead of leaving it to timing.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel {

enum class Claim { OLDEST, NEWEST };

// Who does the jobs: as timing has it, the caller alone, or the helpers every job they may
// claim, all while the caller waits before it takes the first one; and those last
// backwards, the newest job first, so that every job is done before the ones ahead of it.
enum class Schedule { TIMING, CALLER_ONLY, HELPERS_FIRST, HELPERS_BACKWARDS };

// Tests only; set while no ordered work runs (a child process forked after it keeps it).
inline Schedule work_schedule = Schedule::TIMING;

struct WorkShape {
    unsigned helpers = 1;
    std::size_t jobs = 64;  // in the list at most
    std::size_t bytes = 0;  // the ring that every job's content is set aside in
    Claim claim = Claim::OLDEST;
    std::size_t wake_jobs = 1;
    std::size_t wake_bytes = SIZE_MAX;
    // A helper wakes the next where this many jobs wait beside its own; 0 for wake_jobs. A
    // caller that hands jobs in bursts and wakes one helper for each (wake()) leaves the
    // rest of the waking to the helpers, off its own thread.
    std::size_t chain_jobs = 0;
    // While a helper is on the first job, the caller does later ones nobody has claimed.
    // Not where the jobs are a chain, nor where the caller taking the newest undoes what
    // Claim::NEWEST is for.
    bool caller_helps = true;
    // Where the job this many places back is still unclaimed when a job is handed, the
    // helpers are behind, and the caller does the new one itself at once; 0 for never.
    std::size_t behind = 0;
};

// Sleeping and waking on a word, straight through the kernel: the library's own waits
// spin and yield first, which on a busy machine gives the time away to other processes
// while the job waited for is done. Each side keeps its own count of who sleeps, so that
// nobody is woken for nothing.
inline void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    if (word.load(std::memory_order_seq_cst) != seen) return;
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

inline void wake_some(std::atomic<std::uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void wake_all(std::atomic<std::uint32_t>& word) { wake_some(word, INT32_MAX); }

template <class Job>
class OrderedWork {
  public:
    using Ticket = std::uint64_t;
    static constexpr Ticket NONE = UINT64_MAX;
    // Does a job; each thread, the caller's included, has one of its own from make_work(),
    // which may hold buffers of its own.
    using Work = std::function<void(Job&)>;

    OrderedWork(const WorkShape& shape, std::function<Work()> make_work)
        : shape_(shape),
          make_work_(std::move(make_work)),
          slots_(shape.jobs),
          ring_(shape.bytes ? std::make_unique_for_overwrite<std::uint8_t[]>(shape.bytes) : nullptr) {}

    ~OrderedWork() { stop(); }

    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // Runs on the caller's thread while it waits for a helper, after each job done and each
    // step a helper announces with stepped().
    void meanwhile(std::function<void()> meanwhile) { meanwhile_ = std::move(meanwhile); }

    // A job being filled in by the caller, with its room in the ring. It joins the list by
    // hand() or keep(); dropped before that, it is reset and nothing waits for it.
    class Draft {
      public:
        Draft() = default;
        Draft(Draft&& other) noexcept
            : work_(std::exchange(other.work_, nullptr)), ticket_(other.ticket_) {}
        Draft& operator=(Draft&& other) noexcept {
            drop();
            work_ = std::exchange(other.work_, nullptr);
            ticket_ = other.ticket_;
            return *this;
        }
        ~Draft() { drop(); }

        explicit operator bool() const { return work_ != nullptr; }
        Job& operator*() const { return work_->slot(ticket_).job; }
        Job* operator->() const { return &work_->slot(ticket_).job; }
        std::uint8_t* room() const { return work_->slot(ticket_).room; }
        Ticket ticket() const { return ticket_; }

      private:
        friend class OrderedWork;
        Draft(OrderedWork* work, Ticket ticket) : work_(work), ticket_(ticket) {}
        void drop() {
            if (work_) work_->slot(ticket_).job = Job{};
            work_ = nullptr;
        }
        OrderedWork* work_ = nullptr;
        Ticket ticket_ = 0;
    };

    // A draft for the job after the last, with `bytes` of room, or an empty one where the
    // list or the ring is full. One draft at a time.
    Draft add(std::size_t bytes = 0) {
        if (end_ - first_ == slots_.size()) return {};
        std::size_t at = 0;
        if (bytes > 0 && !reserve(bytes, at)) return {};
        Slot& added = slot(end_);
        added.at = at;
        added.bytes = bytes;
        added.room = ring_ ? ring_.get() + at : nullptr;
        added.error = nullptr;
        return Draft(this, end_);
    }

    // Adds the draft for a helper, or for the caller should no helper get to it. `weight`
    // is the work it stands for, in bytes, for waking helpers in batches.
    Ticket hand(Draft&& draft, Ticket after = NONE, std::size_t weight = 0) {
        const Ticket ticket = publish(draft, after, QUEUED);
        Slot& added = slot(ticket);
        // Done here at once only where it may start: a job it comes after that is still
        // waiting would otherwise be overtaken.
        if (shape_.behind > 0 && ticket >= first_ + shape_.behind && work_schedule == Schedule::TIMING &&
            slot(ticket - shape_.behind).state.load(std::memory_order_acquire) ==
                word(ticket - shape_.behind, QUEUED) &&
            done_for_all(after)) {
            std::uint32_t queued = word(ticket, QUEUED);
            if (added.state.compare_exchange_strong(queued, word(ticket, CLAIMED), std::memory_order_acquire)) {
                run_claimed(ticket, own());
                return ticket;
            }
        }
        start_helpers();
        unwoken_jobs_ += 1;
        unwoken_bytes_ += weight;
        if (unwoken_jobs_ >= wake_jobs() || unwoken_bytes_ >= shape_.wake_bytes) wake();
        return ticket;
    }

    // Adds the draft as a job the caller has done itself.
    Ticket keep(Draft&& draft) { return publish(draft, NONE, DONE); }

    // Adds the draft to the open run, or opens one with it (9.).
    Ticket hand_in_run(Draft&& draft, std::size_t weight = 0) {
        const Ticket ticket = draft.ticket_;
        draft.work_ = nullptr;
        if (run_first_ == NONE) run_first_ = ticket;
        Slot& added = slot(ticket);
        account(added);
        ++end_;
        added.after.store(NONE, std::memory_order_relaxed);
        added.run_first.store(run_first_, std::memory_order_relaxed);
        // Not yet known: its run is open.
        added.run_end.store(NONE, std::memory_order_relaxed);
        added.state.store(word(ticket, QUEUED), std::memory_order_release);
        run_jobs_ += 1;
        run_weight_ += weight;
        return ticket;
    }

    // Ends the open run, and shows it to the helpers.
    void release() {
        if (run_first_ == NONE) return;
        close_run();
        end_published_.store(end_, std::memory_order_seq_cst);
        start_helpers();
        unwoken_jobs_ += std::exchange(run_jobs_, 0);
        unwoken_bytes_ += std::exchange(run_weight_, 0);
        if (unwoken_jobs_ >= wake_jobs() || unwoken_bytes_ >= shape_.wake_bytes) wake();
    }

    // Whether a run is open, and how many jobs it holds.
    std::size_t run_size() const { return run_first_ == NONE ? 0 : static_cast<std::size_t>(end_ - run_first_); }

    bool empty() const { return first_ == end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - first_); }
    Ticket first_ticket() const { return first_; }
    Ticket end_ticket() const { return end_; }

    bool first_done() const { return !empty() && (caller_claimed_ || done(first_)); }

    // The first job, done: by the caller here where nobody has claimed it. Throws what the
    // job threw; the job stays first. There must be one: on an empty list nobody would
    // ever do it, and this throws std::logic_error instead of waiting for ever.
    Job& first() {
        require_first("first()");
        if (caller_claimed_) return slot(first_).job;
        finish(first_);
        Slot& front = slot(first_);
        if (front.error) std::rethrow_exception(front.error);
        return front.job;
    }

    // The first job as the caller handed it, done or not: only what the caller filled in,
    // which no helper writes, may be read from it.
    const Job& first_as_handed() const { return slot(first_).job; }
    // The same for any job in the list.
    const Job& as_handed(Ticket ticket) const { return slot(ticket).job; }

    // Job `ticket` of the list done, by the caller here where nobody has claimed it; none
    // taken. Not the first where the caller has claimed it.
    void finish_one(Ticket ticket) {
        if (ticket < first_ + caller_claimed_ || ticket >= end_)
            throw std::logic_error("ordered work: finish_one() of a job not in the list");
        finish(ticket);
    }

    // Claims the first job for the caller to do its own way, where nobody has claimed it:
    // it holds what the caller puts in it, and is done, for the jobs that come after it,
    // only once the caller pops it. Until then first() gives it back as it stands.
    bool claim_first() {
        require_first("claim_first()");
        if (caller_claimed_) return true;
        if (!later_in_run(first_) && slot(first_).run_end.load(std::memory_order_relaxed) > first_ + 1)
            throw std::logic_error("ordered work: claim_first() of a run's first job");
        if (helpers_first() && helpers_at_work()) wait_for_helpers();
        std::uint32_t queued = word(first_, QUEUED);
        caller_claimed_ =
            slot(first_).state.compare_exchange_strong(queued, word(first_, CLAIMED), std::memory_order_acquire);
        return caller_claimed_;
    }

    // Every job up to `ticket` done, none taken.
    void finish_through(Ticket ticket) {
        for (Ticket t = first_ + caller_claimed_; t <= ticket && t < end_; ++t) finish(t);
    }

    // Takes the first job out, with its room in the ring.
    void pop() {
        require_first("pop()");
        Slot& front = slot(first_);
        if (std::exchange(caller_claimed_, false)) front.state.store(word(first_, DONE), std::memory_order_release);
        front.job = Job{};
        front.error = nullptr;
        held_ -= front.bytes;
        ++first_;
        first_published_.store(first_, std::memory_order_release);
        if (held_ == 0) high_ = 0;
    }

    // The helpers finish what they are on and end; the jobs left are the caller's.
    void stop() {
        stopping_.store(true);
        signal_.fetch_add(1);
        wake_all(signal_);
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        stopped_ = true;
    }

    bool stopping() const { return stopping_.load(); }

    template <class Visit>
    void for_each(Visit&& visit) {
        for (Ticket t = first_; t != end_; ++t) visit(slot(t).job);
    }

    // Drops every job; for a caller that has stopped the helpers.
    void clear() {
        while (!empty()) pop();
    }

    // For whoever does a job: part of it is done, which a waiting caller may show. Where
    // the caller does the job itself, it shows it at once, as it would while waiting.
    void stepped() {
        if (std::this_thread::get_id() == caller_) {
            if (meanwhile_) meanwhile_();
            return;
        }
        events_.fetch_add(1, std::memory_order_seq_cst);
        if (waiting_for_.load(std::memory_order_seq_cst) != NONE) wake_all(events_);
    }

  private:
    enum State : std::uint32_t { FREE, QUEUED, CLAIMED, DONE };

    // A slot's word names the job it holds (its ticket, modulo 2^29: two jobs a list apart
    // never share a word) and where that job stands.
    static std::uint32_t word(Ticket ticket, State state) {
        return static_cast<std::uint32_t>((ticket & 0x1FFFFFFF) << 2) | state;
    }

    struct Slot {
        Job job{};
        std::exception_ptr error;
        std::atomic<std::uint32_t> state{FREE};
        std::atomic<Ticket> after{NONE};
        // The first job of the job's run (its own ticket where it is none's but its own), and
        // for that first job, once the run is released, the end of the run.
        std::atomic<Ticket> run_first{NONE};
        std::atomic<Ticket> run_end{NONE};
        std::uint8_t* room = nullptr;
        std::size_t at = 0;
        std::size_t bytes = 0;
    };

    Slot& slot(Ticket ticket) { return slots_[ticket % slots_.size()]; }
    const Slot& slot(Ticket ticket) const { return slots_[ticket % slots_.size()]; }

    bool done(Ticket ticket) const {
        return slot(ticket).state.load(std::memory_order_acquire) == word(ticket, DONE);
    }

    // On any thread.
    bool done_for_all(Ticket ticket) const {
        if (ticket == NONE || ticket < first_published_.load(std::memory_order_acquire)) return true;
        return done(ticket);
    }

    std::size_t wake_jobs() const { return work_schedule == Schedule::TIMING ? shape_.wake_jobs : 1; }
    std::size_t chain_jobs() const {
        return work_schedule == Schedule::TIMING && shape_.chain_jobs > 0 ? shape_.chain_jobs : wake_jobs();
    }

    // Makes the draft the last job, in `state`, where the helpers see it, and any run
    // before it with it.
    Ticket publish(Draft& draft, Ticket after, State state) {
        const Ticket ticket = draft.ticket_;
        draft.work_ = nullptr;
        if (run_first_ != NONE) {
            close_run();
            unwoken_jobs_ += std::exchange(run_jobs_, 0);
            unwoken_bytes_ += std::exchange(run_weight_, 0);
        }
        Slot& added = slot(ticket);
        account(added);
        ++end_;
        added.after.store(after, std::memory_order_relaxed);
        added.run_first.store(ticket, std::memory_order_relaxed);
        added.run_end.store(ticket + 1, std::memory_order_relaxed);
        added.state.store(word(ticket, state), std::memory_order_release);
        end_published_.store(end_, std::memory_order_seq_cst);
        return ticket;
    }

    void account(const Slot& added) {
        if (added.bytes > 0) {
            high_ = added.at + added.bytes;
            held_ += added.bytes;
        }
    }

    // Before the helpers see the open run: whoever claims its first job learns its end there.
    void close_run() {
        slot(run_first_).run_end.store(end_, std::memory_order_relaxed);
        run_first_ = NONE;
    }

    // The caller is about to wait or to do a job: what it holds back goes out first, since
    // nobody else could do it.
    void release_for_caller() {
        if (run_first_ != NONE) release();
    }

    bool later_in_run(Ticket ticket) const {
        return slot(ticket).run_first.load(std::memory_order_relaxed) != ticket;
    }

    // Content of one job lies whole in the ring, after the last job's or, where that
    // leaves too little, from the start, up to the first job's.
    bool reserve(std::size_t bytes, std::size_t& at) {
        if (bytes > shape_.bytes) return false;
        if (held_ == 0) {
            at = 0;
            return true;
        }
        const std::size_t low = lowest_held();
        const bool wrapped = high_ <= low;
        if (!wrapped && bytes <= shape_.bytes - high_) at = high_;
        else if (!wrapped && bytes <= low) at = 0;
        else if (wrapped && bytes <= low - high_) at = high_;
        else return false;
        return true;
    }

    // Where the oldest content held begins: the first job's, where it holds any.
    std::size_t lowest_held() const {
        Ticket t = first_;
        while (slot(t).bytes == 0) ++t;
        return slot(t).at;
    }

    // Claims job `ticket` if it is queued, not a later job of a run, and what it comes after
    // is done.
    bool claim(Ticket ticket) {
        Slot& s = slot(ticket);
        std::uint32_t queued = word(ticket, QUEUED);
        // Acquired, so that `after` is this job's and not what the slot's last job came after.
        if (s.state.load(std::memory_order_acquire) != queued) return false;
        if (later_in_run(ticket)) return false;
        if (!done_for_all(s.after.load(std::memory_order_acquire))) return false;
        return s.state.compare_exchange_strong(queued, word(ticket, CLAIMED), std::memory_order_acquire);
    }

    // Job `ticket`, claimed, and where it is the first of a run, the rest of the run that
    // nobody else has taken. After stop(), the rest is left to the caller.
    void run_run(Ticket ticket, const Work& work) {
        // Read while the first job holds its slot.
        const Ticket end = slot(ticket).run_end.load(std::memory_order_relaxed);
        run_claimed(ticket, work);
        for (Ticket t = ticket + 1; t < end && !stopping_.load(std::memory_order_relaxed); ++t) {
            std::uint32_t queued = word(t, QUEUED);
            if (slot(t).state.compare_exchange_strong(queued, word(t, CLAIMED), std::memory_order_acquire))
                run_claimed(t, work);
        }
    }

    void run_claimed(Ticket ticket, const Work& work) {
        Slot& s = slot(ticket);
        try {
            work(s.job);
        } catch (...) {
            s.error = std::current_exception();
        }
        s.state.store(word(ticket, DONE), std::memory_order_seq_cst);
        // The caller is woken for the job it waits for alone: a wake-up per small job would
        // cost more than the job.
        events_.fetch_add(1, std::memory_order_seq_cst);
        if (waiting_for_.load(std::memory_order_seq_cst) == ticket) wake_all(events_);
    }

    // On a helper: a job it may claim, or false.
    bool claim_any(Ticket& ticket) {
        if (work_schedule == Schedule::CALLER_ONLY) return false;
        // Forced ahead, helpers work only while the caller waits for them, on every job
        // handed by then: what they do can't depend on how soon they were woken.
        if (helpers_first() && !released_.load()) return false;
        const Ticket first = first_published_.load(std::memory_order_acquire);
        const Ticket end = end_published_.load(std::memory_order_acquire);
        if (shape_.claim == Claim::NEWEST || work_schedule == Schedule::HELPERS_BACKWARDS) {
            const Ticket last = shape_.claim == Claim::NEWEST ? first + 1 : first;
            for (Ticket t = end; t > last;) {
                if (claim(--t)) return ticket = t, true;
            }
            return false;
        }
        // Jobs passed over for what they come after are looked at again next time.
        Ticket passed = NONE;
        for (Ticket t = std::max(first, next_.load(std::memory_order_relaxed)); t < end; ++t) {
            if (claim(t)) {
                next_.store(std::min(passed, t + 1), std::memory_order_relaxed);
                return ticket = t, true;
            }
            const std::uint32_t now = slot(t).state.load(std::memory_order_relaxed);
            if (passed == NONE && now == word(t, QUEUED)) passed = t;
        }
        next_.store(passed == NONE ? end : passed, std::memory_order_relaxed);
        return false;
    }

    void helper() {
        const Work work = make_work_();
        ready_.fetch_add(1, std::memory_order_seq_cst);
        wake_all(ready_);
        for (;;) {
            const std::uint32_t seen = signal_.load(std::memory_order_seq_cst);
            if (stopping_.load()) return;
            Ticket ticket;
            if (claim_any(ticket)) {
                // Beside its run: the run's jobs are its own.
                const Ticket last = shape_.claim == Claim::NEWEST
                                        ? ticket
                                        : slot(ticket).run_end.load(std::memory_order_relaxed) - 1;
                if (waiting_beside(last) >= chain_jobs()) wake_one();
                run_run(ticket, work);
                continue;
            }
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            // A job added as this one turned to sleep, unseen by the caller's look at the
            // sleepers, is seen here.
            if (claim_any(ticket)) {
                sleepers_.fetch_sub(1);
                run_run(ticket, work);
                continue;
            }
            sleep_while(signal_, seen);
            sleepers_.fetch_sub(1);
        }
    }

    // Jobs a helper that claimed `ticket` may find waiting still: those after it, or, where
    // helpers claim the newest, those between it and the first, which is never theirs.
    std::uint64_t waiting_beside(Ticket ticket) const {
        if (shape_.claim == Claim::NEWEST) {
            const Ticket first = first_published_.load(std::memory_order_relaxed);
            return ticket > first + 1 ? ticket - first - 1 : 0;
        }
        const Ticket end = end_published_.load(std::memory_order_relaxed);
        return end > ticket + 1 ? end - ticket - 1 : 0;
    }

    void start_helpers() {
        if (stopped_ || threads_.size() >= shape_.helpers) return;
        while (threads_.size() < shape_.helpers) {
            try {
                threads_.emplace_back([this] { helper(); });
            } catch (const std::system_error&) {
                // Fewer threads than asked for: the caller does what they would have.
                stopped_ = threads_.empty();
                shape_.helpers = static_cast<unsigned>(threads_.size());
                break;
            }
        }
        // A thread's first allocation may open a file of the system's (the C library asks
        // how many processors there are), which, under a limit on descriptors, would take
        // one that the caller counts on: the caller goes on once every helper is past it.
        for (std::uint32_t seen; (seen = ready_.load(std::memory_order_seq_cst)) < threads_.size();)
            sleep_while(ready_, seen);
    }

  public:
    // Wakes a sleeping helper for the jobs waiting, however few.
    void wake() {
        unwoken_jobs_ = 0;
        unwoken_bytes_ = 0;
        wake_one();
    }

  private:
    // On any thread.
    void wake_one() {
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        signal_.fetch_add(1, std::memory_order_seq_cst);
        wake_some(signal_, 1);
    }

    bool helpers_at_work() const { return !stopped_ && !threads_.empty() && work_schedule != Schedule::CALLER_ONLY; }

    static bool helpers_first() {
        return work_schedule == Schedule::HELPERS_FIRST || work_schedule == Schedule::HELPERS_BACKWARDS;
    }

    // For helpers_first(): every job the helpers may claim now is theirs, and done.
    void wait_for_helpers() {
        release_for_caller();
        released_.store(true);
        // Nor is the first theirs where the caller has claimed it.
        const Ticket from = shape_.claim == Claim::NEWEST || caller_claimed_ ? first_ + 1 : first_;
        for (Ticket t = from; t < end_; ++t) {
            if (!done_for_all(slot(t).after.load(std::memory_order_relaxed))) continue;
            // With Claim::NEWEST, the run of the first job is nobody's but the caller's.
            if (shape_.claim == Claim::NEWEST && slot(t).run_first.load(std::memory_order_relaxed) == first_) continue;
            while (!done(t)) wait_for(slot(t), t);
        }
        released_.store(false);
    }

    // Job `ticket` done, by the caller where nobody has claimed it.
    void finish(Ticket ticket) {
        if (helpers_first() && helpers_at_work()) wait_for_helpers();
        Slot& s = slot(ticket);
        for (;;) {
            const std::uint32_t now = s.state.load(std::memory_order_acquire);
            if (now == word(ticket, DONE)) return;
            release_for_caller();
            if (now == word(ticket, QUEUED)) {
                // Whatever it comes after is done: every job before it is. A later job of a
                // run is done alone, as the one the caller needs now.
                std::uint32_t queued = now;
                if (s.state.compare_exchange_strong(queued, word(ticket, CLAIMED), std::memory_order_acquire)) {
                    if (later_in_run(ticket)) run_claimed(ticket, own());
                    else run_run(ticket, own());
                }
                continue;
            }
            if (help_from(ticket + 1)) continue;
            wait_for(s, ticket);
        }
    }

    // Does the newest job after `from` that nobody has claimed, if any: one job alone, so
    // that the caller is soon back at its own work. A later job of a run is taken from the
    // end of it, which its run's thread then passes over; the first of a longer run is left
    // to a helper, since the rest of its run would then be nobody's.
    bool help_from(Ticket from) {
        if (helpers_first() || !shape_.caller_helps) return false;
        for (Ticket t = end_; t > from;) {
            Slot& s = slot(--t);
            std::uint32_t queued = word(t, QUEUED);
            if (s.state.load(std::memory_order_acquire) != queued) continue;
            if (!later_in_run(t) && s.run_end.load(std::memory_order_relaxed) != t + 1) continue;
            if (!done_for_all(s.after.load(std::memory_order_acquire))) continue;
            if (s.state.compare_exchange_strong(queued, word(t, CLAIMED), std::memory_order_acquire)) {
                run_claimed(t, own());
                return true;
            }
        }
        return false;
    }

    // Waits for a helper to finish job `ticket`, running `meanwhile` as helpers go on.
    void wait_for(const Slot& s, Ticket ticket) {
        waiting_for_.store(ticket, std::memory_order_seq_cst);
        const std::uint32_t seen = events_.load(std::memory_order_seq_cst);
        if (s.state.load(std::memory_order_seq_cst) != word(ticket, DONE)) {
            wake();
            sleep_while(events_, seen);
        }
        waiting_for_.store(NONE, std::memory_order_relaxed);
        if (meanwhile_ && !done(ticket)) meanwhile_();
    }

    void require_first(const char* call) const {
        if (empty()) throw std::logic_error(std::string("ordered work: ") + call + " with no job in the list");
    }

    const Work& own() {
        if (!own_) own_ = make_work_();
        return own_;
    }

    WorkShape shape_;
    const std::function<Work()> make_work_;
    const std::thread::id caller_ = std::this_thread::get_id();
    std::function<void()> meanwhile_;
    Work own_;  // the caller's
    std::vector<Slot> slots_;
    std::unique_ptr<std::uint8_t[]> ring_;

    // The caller's own.
    Ticket first_ = 0;
    Ticket end_ = 0;
    std::size_t held_ = 0;  // bytes of the ring the jobs hold, up to high_
    std::size_t high_ = 0;
    std::size_t unwoken_jobs_ = 0;
    std::size_t unwoken_bytes_ = 0;
    bool stopped_ = false;
    bool caller_claimed_ = false;  // the first job, by claim_first()
    Ticket run_first_ = NONE;      // of the open run
    std::size_t run_jobs_ = 0;     // its jobs and weight, for waking helpers
    std::size_t run_weight_ = 0;

    // Shared with the helpers.
    std::atomic<Ticket> first_published_{0};
    std::atomic<Ticket> end_published_{0};
    std::atomic<Ticket> next_{0};             // where helpers look first for the oldest job
    std::atomic<std::uint32_t> signal_{0};    // bumped to wake helpers
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> events_{0};    // bumped for every job done and step taken
    std::atomic<std::uint32_t> ready_{0};     // helpers that have started
    std::atomic<Ticket> waiting_for_{NONE};   // the job the caller waits for on events_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> released_{false};       // helpers_first(): the caller waits for them
    std::vector<std::thread> threads_;  // last: joined before anything above goes
};

// Ordered work as verify and diff use it: entries checked by helpers or here, each reported
// in order as one thread would report it, and a failure raised only after everything before
// it has been reported. Past a failure nothing more is reported.
template <class Entry>
class ReportedInOrder {
  public:
    using Work = typename OrderedWork<Entry>::Work;

    ReportedInOrder(unsigned helpers, std::function<Work()> make_work,
                    std::function<void(Entry&)> report, std::function<void()> meanwhile = {})
        : report_(std::move(report)), work_(shape(helpers), std::move(make_work)) {
        if (meanwhile)
            work_.meanwhile([this, meanwhile = std::move(meanwhile)] {
                if (show_) meanwhile();
            });
    }

    // An entry the calling thread has done itself.
    void done(Entry entry) {
        auto draft = room();
        *draft = std::move(entry);
        work_.keep(std::move(draft));
        report(false);
    }

    // An entry for a helper; not started before the one handed as `after` is done (the
    // pieces of one entry's hash).
    typename OrderedWork<Entry>::Ticket hand(Entry entry,
                                             typename OrderedWork<Entry>::Ticket after = OrderedWork<Entry>::NONE) {
        auto draft = room();
        *draft = std::move(entry);
        return work_.hand(std::move(draft), after);
    }

    // Reports the first entry, waiting for it: for a caller that must hold less.
    void report_first() {
        if (!work_.empty()) report_one();
    }

    // Whether a report has failed: nothing more is reported, nor may be added.
    bool failed() const { return failed_; }

    // Reports the entries that are done, in order; with `all`, every one, running
    // `meanwhile` while it waits unless `show` is false (as when a failure is on its way).
    void report(bool all, bool show = true) {
        show_ = show;
        while (!failed_ && !work_.empty() && (all || work_.first_done())) {
            failed_ = true;
            report_(work_.first());
            failed_ = false;
            work_.pop();
        }
    }

    void stepped() { work_.stepped(); }

  private:
    static WorkShape shape(unsigned helpers) {
        WorkShape shape;
        shape.helpers = helpers;
        // Enough entries in flight to keep every helper busy behind a slow one, few enough
        // that what they hold stays small.
        shape.jobs = 64;
        return shape;
    }

    typename OrderedWork<Entry>::Draft room() {
        report(false);
        typename OrderedWork<Entry>::Draft draft;
        while (!(draft = work_.add())) {
            if (failed_) throw std::logic_error("ordered work: an entry added after a failure");
            report_one();
        }
        return draft;
    }

    void report_one() {
        if (failed_) return;
        failed_ = true;
        report_(work_.first());
        failed_ = false;
        work_.pop();
    }

    const std::function<void(Entry&)> report_;
    bool show_ = true;
    bool failed_ = false;
    OrderedWork<Entry> work_;  // last: its helpers are stopped before the rest goes
};

}  // namespace ostrel
