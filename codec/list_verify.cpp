// list_binary and verify_binary: read an archive through the same framing reader as
// extraction, and write nothing.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/content_buffer.h"
#include "codec/list_verify.h"
#include "codec/ordered_work.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"
#include "codec/siphash.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

// The set of paths seen, as fixed-size keys in one open-addressed table: 8 bytes a path,
// where the paths themselves (and every folder above each) can take thousands of times
// the archive's size. A key is 62 bits of a chain of SipHash over the path's components
// (each the hash of its folder's key and its name), plus whether the path is a file or a
// folder. Two paths can share a key only by chance, one pair in about 2^62, and the hash's
// key is drawn afresh for each run, so no archive can be made to collide; and a shared key
// can only make verification fail where extraction would not, never pass what extraction
// refuses. SipHash rather than SHA-256: for 200,000 short entries it is the difference
// between a fifth of verify's time and next to none.
//
// The table starts small and grows where it lies: mremap keeps the keys' pages as they
// are, and the keys are moved to their new places inside the larger table, so that growing
// never holds two tables at once. Where the archive's size is known, the table grows to
// what the rest of the archive implies at the rate of keys so far, so that an archive of a
// million entries ends near full rather than up to half empty, and one of few large files
// costs no more than its few keys.
class PathKeys {
  public:
    enum Kind : std::uint64_t { FILE = 0, FOLDER = 1 };

    // `archive_size` is 0 where it is not known, as for a pipe.
    explicit PathKeys(std::uint64_t archive_size) : archive_size_(archive_size) {
        void* p = ::mmap(nullptr, bytes(FIRST), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        slots_ = static_cast<std::uint64_t*>(p);
        capacity_ = FIRST;
    }
    ~PathKeys() { ::munmap(slots_, bytes(capacity_)); }
    PathKeys(const PathKeys&) = delete;
    PathKeys& operator=(const PathKeys&) = delete;

    // The kind stored under the path's key, after storing `kind` there if it held none.
    // `read` is how much of the archive has been read.
    Kind place(std::uint64_t hash, Kind kind, std::uint64_t read) {
        const std::uint64_t path = (hash & ~std::uint64_t{3}) | 2;  // never 0, an empty slot
        for (std::size_t i = home(path);; i = next(i)) {
            if (slots_[i] == 0) {
                slots_[i] = path | kind;
                // Linear probing stays short enough up to here: at this load an insertion
                // looks at about 130 slots, 16 cache lines, and only the last keys meet it.
                if (++count_ > capacity_ - capacity_ / 16) grow(read);
                return kind;
            }
            if ((slots_[i] & ~std::uint64_t{1}) == path) return static_cast<Kind>(slots_[i] & 1);
        }
    }

    std::size_t size() const { return count_; }

  private:
    static constexpr std::size_t FIRST = 4096;  // keys, in 32 KiB

    static std::size_t bytes(std::size_t capacity) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (capacity * sizeof(std::uint64_t) + page - 1) / page * page;
    }

    // Any table size, not only powers of two, so that growth can stop where it is needed.
    std::size_t home(std::uint64_t path) const {
        __extension__ using Wide = unsigned __int128;
        return static_cast<std::size_t>((static_cast<Wide>(path) * capacity_) >> 64);
    }
    std::size_t next(std::size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }

    // Room for the keys the whole archive implies, and a twelfth more; at most twice as
    // much as now, so that a guess from a few entries can't spread a few keys over many
    // pages. A guess that falls short, as where small files follow large ones, costs a
    // growth of a twelfth or so each time it is found out, each a pass over the table.
    // Without the archive's size, steps of a quarter.
    std::size_t next_capacity(std::uint64_t read) const {
        const std::size_t least = capacity_ + capacity_ / 32, most = capacity_ * 2;
        if (archive_size_ == 0 || read == 0) return capacity_ + capacity_ / 4;
        __extension__ using Wide = unsigned __int128;
        const Wide implied = static_cast<Wide>(count_) * archive_size_ / read;
        return static_cast<std::size_t>(std::clamp<Wide>(implied + implied / 12, least, most));
    }

    void grow(std::uint64_t read) {
        const std::size_t old_capacity = capacity_;
        const std::size_t capacity = next_capacity(read);
        void* p = ::mremap(slots_, bytes(old_capacity), bytes(capacity), MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        slots_ = static_cast<std::uint64_t*>(p);  // the pages added read as zero: empty
        capacity_ = capacity;
        // Each key still in its old place is carried to the first slot from its new home
        // that holds no key already moved; a key still to move that stood there is carried
        // on in its turn. Moved keys are never moved again, so every slot between a key's
        // home and its place holds a key, as a lookup needs.
        std::vector<std::uint64_t> moved((capacity + 63) / 64);
        auto is_moved = [&](std::size_t i) { return (moved[i / 64] >> (i % 64)) & 1; };
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (slots_[i] == 0 || is_moved(i)) continue;
            std::uint64_t carried = std::exchange(slots_[i], 0);
            for (;;) {
                std::size_t j = home(carried & ~std::uint64_t{1});
                while (slots_[j] != 0 && is_moved(j)) j = next(j);
                moved[j / 64] |= std::uint64_t{1} << (j % 64);
                carried = std::exchange(slots_[j], carried);
                if (carried == 0) break;
            }
        }
    }

    std::uint64_t* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
    std::uint64_t archive_size_;
};

// What extraction into a new, empty folder would find there when it comes to each entry:
// the files and folders the entries before it have made. Extraction fails where a file
// stands in the place of a folder it needs, or a folder in the place of its file, and the
// file system refuses a name longer than NAME_MAX; the same is refused here. Each path is
// walked once, component by component, and the folders it shares with the entry before it
// (entries of one folder come together) are taken from there.
class EmptyFolder {
  public:
    explicit EmptyFolder(std::uint64_t archive_size) : keys_(archive_size), hash_(secret()) {}

    // `read`: how much of the archive has been read, up to the end of the entry's path.
    void place(const std::string& target, std::uint64_t read) {
        std::size_t shared = 0;  // folders of the last entry that this one shares
        for (std::size_t from = 0; shared < folders_.size(); ++shared) {
            std::size_t end = folders_[shared].end;
            if (end >= target.size() || target[end] != '/' ||
                target.compare(from, end - from, last_, from, end - from) != 0)
                break;
            from = end;
        }
        folders_.resize(shared);
        std::uint64_t chain = shared == 0 ? 0 : folders_.back().chain;
        bool were_there = true;  // every folder of the path so far, before this entry
        for (std::size_t start = shared == 0 ? 0 : folders_.back().end + 1;;) {
            std::size_t slash = target.find('/', start);
            std::size_t end = slash == std::string::npos ? target.size() : slash;
            // Extraction opens a file's folder by its whole path, so a folder's name too long
            // is told with that path, and a file's with its own.
            // Extraction first opens a file's folder by its whole path: where every folder
            // before a name too long is there already, the system meets that name in the
            // whole path and says so of it; otherwise the folders are made one by one, and
            // the path up to the name is told. A file's name too long is told with its path.
            if (end - start > NAME_MAX)
                throw destination_error(slash == std::string::npos ? target
                                        : were_there                ? target.substr(0, target.rfind('/'))
                                                                    : target.substr(0, end),
                                        ENAMETOOLONG);
            chain = hash_(chain, std::string_view(target).substr(start, end - start));
            if (slash == std::string::npos) {
                if (keys_.place(chain, PathKeys::FILE, read) != PathKeys::FILE)
                    throw destination_error(target, EISDIR);
                break;
            }
            const std::size_t known = keys_.size();
            if (keys_.place(chain, PathKeys::FOLDER, read) != PathKeys::FOLDER)
                throw destination_error(target.substr(0, end), ENOTDIR);
            if (keys_.size() != known) were_there = false;
            folders_.push_back({end, chain});
            start = slash + 1;
        }
        last_ = target;
    }

  private:
    struct Folder {
        std::size_t end;      // of its path in last_
        std::uint64_t chain;  // its key
    };

    // A key drawn afresh for every run.
    static SipHash secret() {
        std::array<std::uint64_t, 2> key;
        if (::getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key))
            throw Error(ErrorKind::IO, std::string("getrandom: ") + std::strerror(errno));
        return SipHash(key[0], key[1]);
    }

    PathKeys keys_;
    const SipHash hash_;  // of the folder's key and a component: the path's key
    std::string last_;              // the entry before, as placed
    std::vector<Folder> folders_;   // its folders, outermost first
};

// Checks entries side by side. The calling thread reads the framing in order and hands the
// content to the helpers, which compare digests: a large entry whole, read at its offset into
// a buffer of their own, and small ones in batches, as one job apiece would cost more to hand
// over than to hash. In a compressed archive the content is hashed where it lies, in the
// frames the reading in order has decompressed, which each job holds until it is done (a
// large entry goes out a frame at a time), so that no frame is decompressed twice and the
// calling thread only walks the framing. Verdicts are reported in archive order, as one
// thread would give them (codec/ordered_work.h).
class EntryChecks {
    struct Check;

  public:
    EntryChecks(const ArchiveReader& in, unsigned helpers, std::size_t buffer_size,
             const std::function<void(const std::string&)>& on_corrupt, CheckedProgress& progress)
        : in_(in),
          stream_(in.decompressed()),
          buffer_size_(buffer_size),
          most_held_(std::clamp<std::size_t>(helpers + 4, 4, 24)),
          on_corrupt_(on_corrupt),
          progress_(progress),
          work_(
              helpers, [this] { return helper_work(); },
              [this](Check& check) {
                  if (check.holds) holding_.pop_front();
                  if (check.corrupt) report_corrupt(check.path);
                  for (std::size_t i = 0; i < check.smalls.size(); ++i)
                      if (check.smalls[i].corrupt) report_corrupt(check.small_path(i));
              },
              [this] { progress_.again(); }) {}

    // An entry whose content, `size` bytes at `offset`, a helper is to read and hash; in a
    // compressed archive, where it lies in its frames, with the others around it.
    void check(const std::string& path, std::uint64_t offset, std::uint64_t size,
               const format::Digest& stored) {
        if (stream_) return check_small(path, offset, size, stored);
        flush();
        work_.hand(whole(path, offset, size, stored));
    }

    // A small entry, checked by a helper together with the small ones around it.
    void check_small(const std::string& path, std::uint64_t offset, std::uint64_t size,
                     const format::Digest& stored) {
        // Where its frames are gone already (frames much smaller than ours), it is read
        // again at its offset, alone.
        if (stream_ && !stream_->hold(offset, size, pending_held_)) {
            flush();
            work_.hand(whole(path, offset, size, stored));
            return;
        }
        pending_paths_ += path;
        pending_.push_back({pending_paths_.size(), offset, size, stored, false});
        pending_bytes_ += size;
        if (stream_ ? pending_.size() >= HELD_BATCH_ENTRIES || pending_bytes_ >= HELD_BATCH_BYTES
                    : pending_.size() >= BATCH_ENTRIES || pending_bytes_ >= BATCH_BYTES)
            flush();
    }

    // Whether an entry of `size` bytes, which a helper is to check, goes out in pieces, a
    // frame at a time: one of a compressed archive too large for a batch.
    bool in_pieces(std::uint64_t size) const { return stream_ && size >= HELD_BATCH_BYTES; }
    std::uint64_t piece_left(std::uint64_t offset) const { return stream_->frame_left(offset); }

    // A large entry's digest, for its pieces to feed in order.
    std::shared_ptr<Sha256> large() {
        flush();
        auto digest = std::make_shared<Sha256>();
        digest->start();
        piece_.reset();
        last_piece_ = OrderedWork<Check>::NONE;
        return digest;
    }

    // `size` bytes of its content at `offset`, which the reading has just passed. The last
    // piece waits for the stored digest, and gives the verdict.
    void piece(const std::shared_ptr<Sha256>& digest, std::uint64_t offset, std::uint64_t size) {
        if (piece_) hand_after(std::move(*piece_));
        piece_.emplace();
        piece_->offset = offset;
        piece_->size = size;
        piece_->digest = digest;
        stream_->hold(offset, size, piece_->held);
    }

    void end_large(const std::shared_ptr<Sha256>& digest, const std::string& path, const format::Digest& stored) {
        if (!piece_) piece_.emplace();
        piece_->digest = digest;
        piece_->path = path;
        piece_->stored = stored;
        hand_after(std::move(*piece_));
        piece_.reset();
    }

    // Reports the verdicts that are in, in order; with `all`, waits for every one, showing
    // progress meanwhile unless a failure is on its way.
    void report(bool all, bool show = true) {
        if (all) flush();
        work_.report(all, show);
    }

    std::uint64_t corrupt() const { return corrupt_; }

    // A cancel reaches only the calling thread: the helpers stop at their next piece
    // instead of hashing out the large entries they hold.
    void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

  private:
    static constexpr std::size_t BATCH_ENTRIES = 256;
    static constexpr std::uint64_t BATCH_BYTES = 512 * 1024;
    // Where nothing is read again, a batch costs only its hashing: larger ones, for fewer
    // hand-overs and wake-ups.
    static constexpr std::size_t HELD_BATCH_ENTRIES = 1024;
    static constexpr std::uint64_t HELD_BATCH_BYTES = 1024 * 1024;
    // Hashed between two looks at a cancel.
    static constexpr std::size_t STEP = 256 * 1024;

    struct Small {
        std::size_t path_end;  // in its batch's paths, where the one before ends
        std::uint64_t offset;
        std::uint64_t size;
        format::Digest stored;
        bool corrupt;
    };
    struct Check {
        std::string path;  // where the verdict is this job's to give
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        format::Digest stored{};
        bool corrupt = false;
        std::vector<Small> smalls;  // a batch, checked in the place of the entry above
        std::string paths;          // theirs, end to end: one allocation a batch, not one an entry
        // The frames the content lies in, decompressed; without them it is read at its offset.
        std::vector<zstd::HeldFrame> held;
        bool holds = false;  // whether it was handed out with frames
        // A large entry's, fed by its pieces in order; with a path, the job that ends it.
        std::shared_ptr<Sha256> digest;
        // Declared, so that std::optional<Check> may be made empty-handed inside this class:
        // clang takes a nested struct with member initialisers for one that can't be made
        // until the class around it is complete.
        Check() {}

        std::string small_path(std::size_t i) const {
            const std::size_t from = i == 0 ? 0 : smalls[i - 1].path_end;
            return paths.substr(from, smalls[i].path_end - from);
        }
    };

    static Check whole(const std::string& path, std::uint64_t offset, std::uint64_t size,
                       const format::Digest& stored) {
        Check check;
        check.path = path;
        check.offset = offset;
        check.size = size;
        check.stored = stored;
        return check;
    }

    void flush() {
        // Past a failure nothing more is checked: the entries are reported no further.
        if (pending_.empty() || work_.failed()) return;
        Check batch;
        batch.smalls = std::move(pending_);
        batch.paths = std::move(pending_paths_);
        batch.held = std::move(pending_held_);
        pending_ = {};
        pending_paths_ = {};
        pending_held_ = {};
        pending_bytes_ = 0;
        hand(std::move(batch));
    }

    void hand_after(Check&& check) { last_piece_ = hand(std::move(check), last_piece_); }

    // Jobs hold the frames they hash until they are done: past `most_held_` frames from the
    // oldest one held, the calling thread waits for that one before it hands more, so that
    // what the helpers hold stays a few frames a helper, however far the reading gets ahead.
    OrderedWork<Check>::Ticket hand(Check&& check, OrderedWork<Check>::Ticket after = OrderedWork<Check>::NONE) {
        if (!check.held.empty()) {
            while (!holding_.empty() && check.held.back().frame >= holding_.front() + most_held_ &&
                   !work_.failed())
                work_.report_first();
            holding_.push_back(check.held.front().frame);
            check.holds = true;
        }
        return work_.hand(std::move(check), after);
    }

    void report_corrupt(const std::string& path) {
        ++corrupt_;
        if (on_corrupt_) on_corrupt_(path);
    }

    ReportedInOrder<Check>::Work helper_work() {
        auto digest = std::make_shared<Sha256>();
        std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[buffer_size_]);
        return [this, digest, buffer](Check& check) {
            // The frames go as soon as they are hashed, where they can be used again at once,
            // rather than when the verdict is reported.
            struct LetGo {
                std::vector<zstd::HeldFrame>& held;
                ~LetGo() { held.clear(); }
            } let_go{check.held};
            // `size` bytes at `offset` into `into`; what a failed or short read left unhashed
            // is not waited for.
            auto content = [&](Sha256& into, std::uint64_t offset, std::uint64_t size) {
                std::uint64_t hashed = 0;
                try {
                    hash(into, check.held, buffer.get(), offset, size, hashed);
                } catch (...) {
                    progress_.unchecked -= size - hashed;
                    throw;
                }
                progress_.unchecked -= size - hashed;
            };
            auto one = [&](std::uint64_t offset, std::uint64_t size, const format::Digest& stored, bool& corrupt) {
                digest->start();
                content(*digest, offset, size);
                corrupt = digest->finish() != stored;
            };
            if (check.digest) {
                content(*check.digest, check.offset, check.size);
                if (!check.path.empty()) check.corrupt = check.digest->finish() != check.stored;
                return;
            }
            if (check.smalls.empty()) return one(check.offset, check.size, check.stored, check.corrupt);
            std::size_t i = 0;
            try {
                for (; i < check.smalls.size(); ++i) {
                    Small& small = check.smalls[i];
                    one(small.offset, small.size, small.stored, small.corrupt);
                }
            } catch (...) {
                for (++i; i < check.smalls.size(); ++i) progress_.unchecked -= check.smalls[i].size;
                throw;
            }
        };
    }

    // Content cut short, by an archive that shrank since its framing was read, can't match.
    // Where it lies in `held` frames it is hashed there, else read at its offset.
    void hash(Sha256& digest, const std::vector<zstd::HeldFrame>& held, std::uint8_t* buffer,
              std::uint64_t offset, std::uint64_t size, std::uint64_t& hashed) {
        auto frame = held.begin();
        for (std::uint64_t end = offset + size; offset < end;) {
            if (abandoned_.load(std::memory_order_relaxed)) throw Cancelled();
            while (frame != held.end() && frame->end() <= offset) ++frame;
            std::size_t got;
            if (frame != held.end() && frame->from <= offset) {
                got = static_cast<std::size_t>(std::min<std::uint64_t>({end - offset, frame->end() - offset, STEP}));
                digest.update(frame->bytes->data() + (offset - frame->from), got);
            } else {
                auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, buffer_size_));
                got = in_.read_at(offset, buffer, ask);
                if (got == 0) break;
                digest.update(buffer, got);
            }
            offset += got;
            hashed += got;
            progress_.unchecked -= got;
            work_.stepped();
        }
    }

    const ArchiveReader& in_;
    const zstd::DecompressedStream* const stream_;  // where the archive is compressed
    const std::size_t buffer_size_;
    const std::size_t most_held_;  // frames, from the oldest a job holds to the newest
    const std::function<void(const std::string&)>& on_corrupt_;
    CheckedProgress& progress_;
    std::uint64_t corrupt_ = 0;
    std::atomic<bool> abandoned_{false};
    std::vector<Small> pending_;  // small entries not yet handed out, in archive order
    std::string pending_paths_;
    std::vector<zstd::HeldFrame> pending_held_;  // and the frames they lie in
    std::uint64_t pending_bytes_ = 0;
    std::deque<std::size_t> holding_;  // the first frame each job in the list holds, in order
    std::optional<Check> piece_;  // the large entry's last piece so far, not yet handed out
    OrderedWork<Check>::Ticket last_piece_ = OrderedWork<Check>::NONE;  // and the one before
    ReportedInOrder<Check> work_;  // last: its helpers are stopped before the rest goes
};

// Where the archive was compressed, what it came to against what it holds.
template <class Summary>
void note_compression(const ArchiveReader& in, Summary& summary) {
    summary.compressed_size = in.compressed_size();
    summary.archive_size = summary.compressed_size ? in.offset() : 0;
}

ListSummary list(ArchiveReader& in, const std::function<void(const ArchiveEntry&)>& on_entry,
                 const ListOptions& options) {
    ArchiveEntry entry;
    ListSummary summary;
    std::optional<EmptyFolder> folder;
    const std::vector<std::string> base = unnamed_folder();
    if (options.judge_paths) folder.emplace(in.size());
    CutPlace cut;
    try {
        for (cut.next_entry(); in.next_path(entry.path); cut.next_entry()) {
            cut.at(in.path_whole() ? CutPlace::SIZE : CutPlace::PATH, entry.path);
            // In extraction's order: the path's own form, then its size, then what the
            // folder would say to it, so that a cut after a name the file system can't take
            // is told as a cut.
            const std::string target = folder ? checked_entry_path(entry.path, base) : std::string();
            const std::uint64_t read = in.offset();
            entry.size = in.read_size(entry.path);
            if (folder) folder->place(target, read);
            cut.at(CutPlace::CONTENT);
            in.skip_content(entry.size);
            if (in.content_whole()) cut.at(CutPlace::DIGEST);
            if (!in.read_digest(entry.digest)) throw digest_cut(entry.path);
            on_entry(entry);
            ++summary.files;
            in.entry_done();
        }
    } catch (const Error& e) {
        // A listing reads no content, so every entry before the cut is whole as far as it
        // can tell.
        if (e.kind() == ErrorKind::CUT_SHORT) throw cut.told(summary.files, summary.files);
        throw;
    }
    in.expect_end();
    in.close();
    summary.end_marker = in.end_marker();
    note_compression(in, summary);
    return summary;
}

// `in` reports to `progress`, which passes it on.
VerifySummary verify(ArchiveReader& in, CheckedProgress& progress,
                     const std::function<void(const std::string&)>& on_corrupt, unsigned helpers,
                     std::uint64_t handed_from) {
    // A pipe can be read only in order, so there a single thread checks one entry after
    // another.
    if (helpers > 1 && !in.positional()) helpers = 1;
    std::optional<EntryChecks> checks;
    if (helpers > 1) checks.emplace(in, helpers, helper_buffer(helpers), on_corrupt, progress);
    // With helpers, every entry goes to them, small ones in batches: those of an archive
    // read in place read again from the page cache, those of a compressed one hashed in the
    // frames they lie in.

    const std::vector<std::string> base = unnamed_folder();
    EmptyFolder folder(in.size());
    VerifySummary summary;
    std::uint64_t corrupt = 0;
    std::string path;
    CutPlace cut;
    try {
        for (cut.next_entry(); in.next_path(path); cut.next_entry()) {
            cut.at(in.path_whole() ? CutPlace::SIZE : CutPlace::PATH, path);
            const std::string target = checked_entry_path(path, base);
            const std::uint64_t read = in.offset();
            std::uint64_t size = in.read_size(path);
            folder.place(target, read);  // after the size, as extraction meets it
            format::Digest stored;
            const std::uint64_t offset = in.offset();
            bool handed = false;
            bool bad = false;
            cut.at(CutPlace::CONTENT);
            std::shared_ptr<Sha256> pieces;  // a large entry's digest, fed a frame at a time
            if (checks && size >= handed_from && checks->in_pieces(size)) {
                pieces = checks->large();
                for (std::uint64_t at = offset, left = size; left > 0;) {
                    const std::uint64_t step = std::min(left, checks->piece_left(at));
                    progress.unchecked += step;
                    try {
                        in.skip_content(step);
                    } catch (...) {
                        progress.unchecked -= step;
                        throw;
                    }
                    // Cut short: the digest can't be read, which fails below.
                    if (!in.content_whole()) {
                        progress.unchecked -= step;
                        break;
                    }
                    checks->piece(pieces, at, step);
                    at += step;
                    left -= step;
                }
                if (in.content_whole()) cut.at(CutPlace::DIGEST);
                if (!in.read_digest(stored)) throw digest_cut(path);
                handed = true;
            } else if (checks) {
                progress.unchecked += size;
                in.skip_content(size);
                if (in.content_whole()) cut.at(CutPlace::DIGEST);
                if (!in.read_digest(stored)) {
                    progress.unchecked -= size;
                    throw digest_cut(path);
                }
                handed = true;
            } else {
                format::Digest computed =
                    in.read_content(size, Meanwhile::reads, [](const std::uint8_t*, std::size_t) {});
                if (in.content_whole()) cut.at(CutPlace::DIGEST);
                if (!in.read_digest(stored)) throw digest_cut(path);
                bad = stored != computed;
            }
            ++summary.files;
            summary.bytes += size;
            // Before the hand-over, so that what the observer is shown next counts the
            // content as read and not yet checked.
            in.entry_done();
            // The framing is sound after a mismatch, so the check goes on to name them all.
            if (pieces) {
                checks->end_large(pieces, path, stored);
            } else if (handed && size >= handed_from) {
                checks->check(path, offset, size, stored);
            } else if (handed) {
                checks->check_small(path, offset, size, stored);
            } else if (bad) {
                ++corrupt;
                if (on_corrupt) on_corrupt(path);
            }
        }
        in.expect_end();
    } catch (const Error& e) {
        if (checks && e.kind() == ErrorKind::CANCELLED) checks->abandon();
        // Whatever the entries before the failure have to report comes first, as it would
        // from one thread.
        if (checks) checks->report(true, false);
        if (e.kind() != ErrorKind::CUT_SHORT) throw;
        if (checks) corrupt = checks->corrupt();
        throw cut.told(summary.files - corrupt, summary.files);
    } catch (...) {
        if (checks) checks->report(true, false);
        throw;
    }
    if (checks) {
        try {
            checks->report(true);
        } catch (const Cancelled&) {
            checks->abandon();
            throw;
        }
        corrupt = checks->corrupt();
        progress.again();
    }
    in.close();
    if (corrupt > 0)
        throw Error(ErrorKind::DIGEST_MISMATCH,
                    grouped(corrupt) + " of " + grouped(summary.files) +
                        (summary.files == 1 ? " file" : " files") +
                        (corrupt == 1 ? " is" : " are") + " corrupt");
    summary.end_marker = in.end_marker();
    note_compression(in, summary);
    return summary;
}

// An entry's content to `output_fd`, its digest checked once every byte is out.
bool write_entry(ArchiveReader& in, const std::string& path, int output_fd, const std::string& shown_output) {
    std::uint64_t size = in.read_size(path);
    format::Digest computed =
        in.read_content(size, Meanwhile::writes, [&](const std::uint8_t* data, std::size_t n) {
            write_all(output_fd, data, n, shown_output);
        });
    format::Digest stored;
    if (!in.read_digest(stored)) throw digest_cut(path);
    return stored == computed;
}


// Extraction leaves the last entry of a path, so that is the one given, and the archive's
// framing is read to its end before any byte is written. A file is read twice: through its
// framing to find the last entry, then up to that one. A pipe can't be: each entry of the
// path goes to an unnamed temporary file, the later over the earlier, and the last is
// written out from there.
bool entry_to_fd(ArchiveReader& in, const std::string& entry_path, int output_fd) {
    const EntryChoice wanted({entry_path});
    const std::string shown_output = "standard output";
    // Where the archive starts in the file: before the header just read.
    const std::uint64_t start = in.offset() - format::HEADER_SIZE;
    std::string path;
    std::uint64_t entry = 0;
    std::optional<std::uint64_t> last;
    std::string found;
    FileHandle spool;
    bool sound = false;
    while (in.next_path(path)) {
        ++entry;
        if (!wanted.names(path)) {
            in.pass_over(path);
        } else if (in.seekable()) {
            last = entry;
            found = path;
            in.pass_over(path);
        } else {
            last = entry;
            found = path;
            if (!spool) spool = unnamed_temporary(".ostr-cat");
            if (::ftruncate(spool.get(), 0) != 0 || ::lseek(spool.get(), 0, SEEK_SET) != 0)
                throw system_error("temporary file", errno);
            sound = write_entry(in, path, spool.get(), "temporary file");
        }
        in.entry_done();
    }
    in.expect_end();
    if (!last) return false;
    if (spool) {
        if (::lseek(spool.get(), 0, SEEK_SET) != 0) throw system_error("temporary file", errno);
        std::vector<std::uint8_t> buffer(CHUNK_SIZE / 2);
        while (std::size_t n = read_some(spool.get(), buffer.data(), buffer.size(), "temporary file"))
            write_all(output_fd, buffer.data(), n, shown_output);
    } else {
        if (::lseek(in.descriptor(), static_cast<off_t>(start), SEEK_SET) < 0)
            throw system_error(in.path(), errno);
        ArchiveReader again(in.descriptor(), in.path(), nullptr);
        for (entry = 1;; ++entry) {
            if (!again.next_path(path))
                throw Error(ErrorKind::IO, "Archive changed while it was read");
            if (entry == *last) break;
            again.pass_over(path);
        }
        sound = write_entry(again, path, output_fd, shown_output);
    }
    if (!sound) throw corrupt_entry(found);
    return true;
}

// The archive by its name where input_fd is -1, else from the caller's descriptor, which
// `name` then only stands for.
VerifySummary verify_archive(int input_fd, const std::string& name,
                             const std::function<void(const std::string&)>& on_corrupt,
                             ProgressObserver* observer, unsigned helpers,
                             std::uint64_t handed_from) {
    CheckedProgress progress(observer);
    return read_archive<Error>(
        VERIFICATION_FAILED,
        [&] {
            return input_fd < 0 ? ArchiveReader(name, &progress, reader_half(helpers))
                                : ArchiveReader(input_fd, name, &progress, reader_half(helpers));
        },
        [&](ArchiveReader& in) { return verify(in, progress, on_corrupt, helpers, handed_from); });
}

}  // namespace

ListSummary list_binary(const std::string& binary_file,
                        const std::function<void(const ArchiveEntry&)>& on_entry,
                        ProgressObserver* observer) {
    return list_binary(binary_file, on_entry, ListOptions{}, observer);
}

ListSummary list_fd(int input_fd, const std::string& name,
                    const std::function<void(const ArchiveEntry&)>& on_entry,
                    ProgressObserver* observer) {
    return read_archive<Error>(
        LISTING_FAILED, [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return list(in, on_entry, {}); });
}

ListSummary list_binary(const std::string& binary_file,
                        const std::function<void(const ArchiveEntry&)>& on_entry,
                        const ListOptions& options, ProgressObserver* observer) {
    // The index's paths are judged as the framing's would be; it agrees with the framing, or
    // extraction and verify refuse the archive.
    if (auto indexed = zstd::open_indexed(binary_file))
        return at_boundary<Error>(LISTING_FAILED, [&] {
            std::optional<EmptyFolder> folder;
            const std::vector<std::string> base = unnamed_folder();
            if (options.judge_paths) folder.emplace(indexed->frames->archive_size());
            std::uint64_t read = format::HEADER_SIZE;
            return zstd::list_indexed(*indexed->frames, [&](const ArchiveEntry& entry) {
                read += format::LENGTH_SIZE + entry.path.size();
                if (folder) folder->place(checked_entry_path(entry.path, base), read);
                read += format::LENGTH_SIZE + entry.size + format::DIGEST_SIZE;
                on_entry(entry);
            });
        });
    return read_archive<Error>(
        LISTING_FAILED, [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return list(in, on_entry, options); });
}

VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string&)>& on_corrupt,
                            ProgressObserver* observer) {
    return verify_binary(binary_file, on_corrupt, observer, cores());
}

VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string&)>& on_corrupt,
                            ProgressObserver* observer, unsigned helpers,
                            std::uint64_t handed_from) {
    return verify_archive(-1, binary_file, on_corrupt, observer, helpers, handed_from);
}

VerifySummary verify_fd(int input_fd, const std::string& name,
                        const std::function<void(const std::string&)>& on_corrupt,
                        ProgressObserver* observer) {
    return verify_archive(input_fd, name, on_corrupt, observer, cores(), ContentBuffer::BESIDE_MIN);
}

bool binary_entry_to_fd(const std::string& binary_file, const std::string& entry_path,
                        int output_fd, ProgressObserver* observer) {
    if (auto indexed = zstd::open_indexed(binary_file))
        return at_boundary<ConversionError>(EXTRACTION_FAILED, [&] {
            return zstd::indexed_entry_to_fd(*indexed->frames, entry_path, output_fd, observer);
        });
    return read_archive<ConversionError>(
        EXTRACTION_FAILED, [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return entry_to_fd(in, entry_path, output_fd); });
}

bool fd_entry_to_fd(int input_fd, const std::string& name, const std::string& entry_path,
                    int output_fd, ProgressObserver* observer) {
    // The index is read by offset from the file's start, so only a descriptor that stands
    // there reads as its file would; one moved on, like a pipe, is read on from where it is.
    if (::lseek(input_fd, 0, SEEK_CUR) == 0)
        if (auto frames = zstd::indexed_frames(input_fd, name))
            return at_boundary<ConversionError>(EXTRACTION_FAILED, [&] {
                return zstd::indexed_entry_to_fd(*frames, entry_path, output_fd, observer);
            });
    return read_archive<ConversionError>(
        EXTRACTION_FAILED, [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return entry_to_fd(in, entry_path, output_fd); });
}

void require_end_marker(const VerifySummary& summary) {
    if (!summary.end_marker)
        throw Error(ErrorKind::NO_END_MARKER, NO_END_MARKER, VERIFICATION_FAILED);
}

}  // namespace ostrel
