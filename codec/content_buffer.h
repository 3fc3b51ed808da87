// The one buffer that file content passes through, in packing, extraction and verification
// alike, and the hashing of it beside the caller (codec/ordered_work.h).
//
// CHUNK_SIZE bytes in two halves that take turns: the caller fills or empties one while a
// helper may still hash what was handed to it from the other. The rule of the hand-off lives
// here and nowhere else: a half is used again only once every job handed from there is
// done. So all the content an operation holds, on both threads, is this one chunk.
//
// A file's content goes out in pieces, each a job that comes after the one before, so that
// the one digest they feed sees them in order whoever hashes each. A later entry handed
// over whole (hash_ahead) is a job of its own, with a digest of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/archive.h"
#include "codec/cores.h"
#include "codec/format.h"
#include "codec/ordered_work.h"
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
// helper reach the caller.
template <class Digest>
class BasicContentBuffer {
  public:
    // A caller that shares CHUNK_SIZE with content held elsewhere takes smaller halves.
    // On one core there is no helper: the caller hashes everything itself, at once.
    explicit BasicContentBuffer(std::size_t half_size = CHUNK_SIZE / 2, unsigned helpers = cores() > 1)
        : half_size_(half_size),
          helped_(helpers > 0),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(2 * half_size)),
          work_(shape(helpers), [this] { return worker(); }) {}

    BasicContentBuffer(const BasicContentBuffer&) = delete;
    BasicContentBuffer& operator=(const BasicContentBuffer&) = delete;

    // The half the caller works in.
    std::uint8_t* half() { return buffer_.get() + current_ * half_size_; }
    std::size_t half_size() const { return half_size_; }

    // Leaves the current half for the other one, once every job handed from the other is done.
    void turn() {
        put_piece(nullptr);
        handed_[current_] = work_.end_ticket();
        current_ = 1 - current_;
        wait_before(handed_[current_]);
    }

    // Returns once every digest that finish_into() placed in the current half is there.
    void settle() { wait_before(placed_[current_]); }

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
        pending_ = {};
        left_ = size;
        // Entries handed over ahead and then passed over by the caller are dropped.
        while (ahead_count_ > 0 && ahead_front().key < key) drop_ahead();
        ahead_hit_ = ahead_count_ > 0 && ahead_front().key == key && ahead_front().size == size;
        if (ahead_hit_) {
            beside_ = false;
            return;
        }
        // The pieces of a file never wait behind entries handed over whole; one that was
        // not among them leaves the ones after it to be hashed again.
        while (ahead_count_ > 0) drop_ahead();
        switch (meanwhile) {
            case Meanwhile::reads: beside_ = size > half_size_; break;
            case Meanwhile::writes:
            case Meanwhile::writes_one: beside_ = worth_handing_over(size); break;
            case Meanwhile::packs: beside_ = true; break;
        }
        beside_ = beside_ && helped_;
        if (beside_) starting_ = true;
        else own_.start();
    }

    // Hands over the whole content of a later entry, `size` bytes at `data` in the current
    // half, found at `key` in the archive, so that a helper hashes it while the caller
    // works through the entries before it. False when no more can wait for the caller.
    bool hash_ahead(std::uint64_t key, const std::uint8_t* data, std::size_t size) {
        if (ahead_count_ == AHEAD || !helped_) return false;
        Draft draft = add();
        draft->data = data;
        draft->size = size;
        draft->start = draft->finish = true;
        draft->whole = true;
        ahead_[(ahead_first_ + ahead_count_++) % AHEAD] = {key, size};
        work_.hand(std::move(draft), Work::NONE, size);
        return true;
    }

    bool ahead_empty() const { return ahead_count_ == 0; }

    // Sets a helper to work on everything handed over so far, however little.
    void hand_over() { work_.wake(); }

    // Hands over a piece of the buffer; it stays untouched until the helper is done with it.
    void update(const std::uint8_t* data, std::size_t size) {
        if (ahead_hit_) return;
        if (!beside_) {
            own_.update(data, size);
            return;
        }
        // The last piece is held back, so that a small file goes out as one job with its
        // digest's end; any other goes at once, for the helper to hash while this thread
        // writes it.
        put_piece(nullptr);
        pending_ = {data, size, true};
        left_ -= std::min<std::uint64_t>(left_, size);
        if (left_ > 0) put_piece(nullptr);
    }

    format::Digest finish() {
        if (ahead_hit_) {
            ahead_hit_ = false;
            const format::Digest digest = work_.first().digest;
            pop_ahead();
            return digest;
        }
        if (!beside_) return own_.finish();
        const Ticket last = put_piece(nullptr, true);
        wait_before(last + 1);
        return last_digest_;
    }

    // Has the digest written to `slot`, DIGEST_SIZE bytes in the current half, when the helper
    // gets there; settle() waits for it.
    void finish_into(std::uint8_t* slot) {
        if (!beside_) {
            std::ranges::copy(own_.finish(), slot);
            return;
        }
        placed_[current_] = put_piece(slot, true) + 1;
    }

    static constexpr std::uint64_t NO_KEY = UINT64_MAX;

  private:
    struct Job {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool start = false;   // the piece that begins a file
        bool finish = false;  // the piece that ends it
        bool whole = false;   // a later entry, hashed with a digest of the thread's own
        std::uint8_t* slot = nullptr;  // where the digest goes, if not only in `digest`
        format::Digest digest{};
    };

    // An entry handed over whole: where it is in the archive, and its size.
    struct Ahead {
        std::uint64_t key;
        std::uint64_t size;
    };
    using Work = OrderedWork<Job>;
    using Draft = typename Work::Draft;
    using Ticket = typename Work::Ticket;

    // Entries hashed ahead of the caller at most; their digests wait in their jobs for it.
    static constexpr std::size_t AHEAD = 256;

    static WorkShape shape(unsigned helpers) {
        WorkShape shape;
        shape.helpers = helpers;
        shape.jobs = 2 * AHEAD;
        // The helper sleeps while small pieces gather, and is woken for this much work or
        // when the caller waits for it: a wake-up per small file would cost more than its hash.
        shape.wake_bytes = 64 * 1024;
        shape.wake_jobs = AHEAD;
        shape.caller_helps = false;
        return shape;
    }

    typename Work::Work worker() {
        return [this, digest = std::make_shared<Digest>()](Job& job) {
            // A whole entry has a digest of this thread's; the pieces of a file share one,
            // which they reach one at a time.
            Digest& into = job.whole ? *digest : chain_;
            if (job.start) into.start();
            if (job.size > 0) into.update(job.data, job.size);
            if (!job.finish) return;
            job.digest = into.finish();
            if (job.slot) std::ranges::copy(job.digest, job.slot);
        };
    }

    Draft add() {
        Draft draft;
        // Full, of pieces of files gone by (whose digests are placed already) or of entries
        // handed over whole (hash_ahead stops short of that).
        while (!(draft = work_.add())) wait_before(work_.first_ticket() + 1);
        return draft;
    }

    // Hands over the piece held back, or an empty one where the file ends with none held;
    // returns its ticket.
    Ticket put_piece(std::uint8_t* slot, bool finish = false) {
        if (!pending_.held && !finish) return work_.end_ticket();
        Draft draft = add();
        draft->data = pending_.data;
        draft->size = pending_.size;
        draft->start = std::exchange(starting_, false);
        draft->finish = finish;
        draft->slot = slot;
        const std::size_t size = pending_.size;
        pending_ = {};
        const Ticket after = last_piece_;
        return last_piece_ = work_.hand(std::move(draft), after, size);
    }

    // Every job before `end` done. The pieces among them are let go, in order, and what
    // hashing one threw is thrown here; entries handed over whole stay for the caller.
    void wait_before(Ticket end) {
        while (ahead_count_ == 0 && !work_.empty() && work_.first_ticket() < end) {
            const Job& piece = work_.first();
            if (piece.finish) last_digest_ = piece.digest;
            work_.pop();
        }
        if (end > 0) work_.finish_through(end - 1);
    }

    const Ahead& ahead_front() const { return ahead_[ahead_first_]; }

    void pop_ahead() {
        work_.pop();
        ahead_first_ = (ahead_first_ + 1) % AHEAD;
        --ahead_count_;
    }

    void drop_ahead() {
        // Not hashed yet, it never will be.
        if (!work_.claim_first()) work_.first();
        pop_ahead();
    }

    struct Pending {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool held = false;
    };

    std::size_t half_size_;
    bool helped_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    int current_ = 0;
    bool beside_ = false;    // whether the file being hashed goes to the helper
    bool starting_ = false;  // the next piece handed over begins a file
    Pending pending_;
    std::uint64_t left_ = 0;  // of the file's content, not handed over yet
    Ticket last_piece_ = Work::NONE;
    Digest own_;             // for content the caller hashes itself
    Ticket handed_[2] = {0, 0};  // the jobs handed by the time each half was left
    Ticket placed_[2] = {0, 0};  // the jobs up to the last digest placed in each half
    // The entries handed over whole, in archive order; their jobs are the work's first.
    std::array<Ahead, AHEAD> ahead_;
    std::size_t ahead_first_ = 0;
    std::size_t ahead_count_ = 0;
    bool ahead_hit_ = false;     // the file being read was hashed ahead
    format::Digest last_digest_{};  // of the last file whose pieces were let go
    Digest chain_;               // the pieces' digest, on whichever thread has the piece
    Work work_;                  // last: its helper stops before the rest goes
};

using ContentBuffer = BasicContentBuffer<Sha256>;

}  // namespace ostrel
