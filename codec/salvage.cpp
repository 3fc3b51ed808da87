// salvage_binary: everything a damaged archive still holds, and nothing it doesn't.
//
// Two passes. The first judges the archive and writes nothing: it walks the framing from
// entry to entry, hashing each entry's content, and where the framing breaks it scans on for
// the next entry it can believe. It leaves a plan in archive order: the entries whose framing
// is believed (matching, damaged, or refused by extraction's path checks) and the bytes that
// held nothing that could be read. The second pass writes the plan's entries through
// extraction (codec/extractor.cpp), one run of adjacent entries at a time, with every check of
// extraction's. No entry is written before its framing is believed, so a damaged size can't
// make salvage write, and then take back, the rest of the archive.
//
// When a framing is believed:
//   - an entry whose content matches its digest: a SHA-256 match is no chance;
//   - a damaged entry (whole, not matching) once what follows it is: the end marker, the end of
//     the archive, or an entry that matches. Where a fault follows instead, the size of that
//     damaged entry may be what was hit, and the scan starts again just after its start.
// What is hashed, so that the work stays linear whatever the damage:
//   - a candidate is hashed at once only where what follows its end could be framing: an
//     entry's header that fits in the archive, the end marker, or the archive's end. A damaged
//     size points into the middle of content, where that almost never holds;
//   - a candidate that fails that test is hashed only once the scan has found the next one that
//     passes it and matches, and only where it ends before that one: it then costs no more
//     than the bytes the scan passed over anyway;
//   - the reading and the hashing of this pass are held to budgets (salvage_binary, in
//     codec/archive.h); past them the rest of the archive counts as unreadable.
// An archive stored inside is never taken apart:
//   - the walk never looks inside an entry it believes, and the scan tries candidates in
//     offset order, so an entry whose content is an archive comes before any entry inside it;
//   - where the scan meets an archive's header, that archive was the content of an entry
//     whose framing is lost: its entries are passed over by their framing to its end marker,
//     and the scan goes on after it. So no end marker inside content ends the scan either.
// Of two entries that land on one path, the later is written, as extraction leaves it.
//
// The first pass reads the archive only through ArchiveBytes, bytes at an offset; the second
// reads runs of it in order through ArchiveReader.

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/extractor.h"
#include "codec/failure.h"
#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"
#include "codec/siphash.h"
#include "codec/zstd_frames.h"

namespace ostrel {

namespace {

// The smallest entry: a one-byte path and no content.
constexpr std::uint64_t SMALLEST_ENTRY = 2 * format::LENGTH_SIZE + 1 + format::DIGEST_SIZE;
// What the hashing of a candidate found by the scan is charged at least, so that candidates
// with little content can't be tried without end; a walked entry, at least a SHA-256 block.
constexpr std::uint64_t SCAN_CHARGE = 4096;
constexpr std::uint64_t WALK_CHARGE = 64;

// The judging pass has used its budget.
struct Limited {};

// The archive's bytes at any offset, for the judging pass: each read counted and held to the
// budget. Two windows, one for the scan's way forward and one for framing and the content
// of small entries, so that neither makes the other read again.
class ArchiveBytes {
  public:
    enum Which { SCAN, LOOK };
    static constexpr std::size_t WINDOW = 64 * 1024;

    ArchiveBytes(int fd, const std::string& name, std::uint64_t size, std::uint64_t read_budget,
                 std::uint64_t hash_budget)
        : fd_(fd),
          name_(name),
          size_(size),
          read_budget_(read_budget - RESERVE),
          bound_(read_budget),
          hash_budget_(hash_budget),
          work_{size, 0, 0},
          chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(HASH_CHUNK)) {
        for (Window& window : windows_) window.data = std::make_unique_for_overwrite<std::uint8_t[]>(WINDOW);
    }

    std::uint64_t size() const { return size_; }
    SalvageWork work() const { return work_; }

    // Once the budget has run out: what is left to read, a look at the archive's last bytes,
    // comes out of a reserve kept for it.
    void last_look() { read_budget_ = bound_; }

    // The bytes from `offset` on that the window holds: at least `n` (at most WINDOW) where
    // the archive has them, fewer only where it ends sooner.
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t n, Which which = LOOK) {
        Window& w = windows_[which];
        if (offset > size_) return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        if (offset < w.start || offset - w.start + n > w.filled) {
            w.start = offset;
            w.filled = static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, size_ - offset));
            read(w.data.get(), w.filled, offset);
        }
        return {w.data.get() + (offset - w.start), w.filled - static_cast<std::size_t>(offset - w.start)};
    }

    // The SHA-256 of `size` bytes at `offset`, charged at least `charge`.
    format::Digest digest(std::uint64_t offset, std::uint64_t size, std::uint64_t charge) {
        if (charged_ + std::max(size, charge) > hash_budget_) throw Limited{};
        charged_ += std::max(size, charge);
        work_.hashed += size;
        digest_.start();
        const Window& w = windows_[LOOK];
        if (offset >= w.start && offset - w.start <= w.filled && size <= w.filled - (offset - w.start)) {
            digest_.update(w.data.get() + (offset - w.start), static_cast<std::size_t>(size));
            return digest_.finish();
        }
        while (size > 0) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, HASH_CHUNK));
            read(chunk_.get(), n, offset);
            digest_.update(chunk_.get(), n);
            offset += n;
            size -= n;
            // A large candidate takes a while: the observer hears of it, and may cancel.
            if (on_piece_) on_piece_(offset);
        }
        return digest_.finish();
    }

    // Called with how far a long hash has got, after each piece.
    void on_piece(std::function<void(std::uint64_t)> f) { on_piece_ = std::move(f); }

  private:
    static constexpr std::size_t HASH_CHUNK = CHUNK_SIZE / 2;

    struct Window {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint64_t start = 0;
        std::size_t filled = 0;
    };

    void read(std::uint8_t* data, std::size_t n, std::uint64_t offset) {
        if (work_.read + n > read_budget_) throw Limited{};
        work_.read += n;
        while (n > 0) {
            ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw system_error(name_, errno);
            if (got == 0) throw Error(ErrorKind::IO, "Archive changed while it was read: " + escape_path(name_));
            data += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }

    const int fd_;
    const std::string& name_;
    const std::uint64_t size_;
    // What the reserve keeps back: the window of a look at the archive's last bytes.
    static constexpr std::uint64_t RESERVE = WINDOW;

    std::uint64_t read_budget_;
    const std::uint64_t bound_;
    const std::uint64_t hash_budget_;
    std::uint64_t charged_ = 0;
    SalvageWork work_;
    Window windows_[2];
    std::unique_ptr<std::uint8_t[]> chunk_;
    Sha256 digest_;
    std::function<void(std::uint64_t)> on_piece_;
};

// An entry's framing as read at one offset: whole, and fitting in the archive.
struct Framing {
    std::uint64_t offset = 0;
    std::uint64_t content = 0;  // where the content begins
    std::uint64_t size = 0;
    std::uint64_t end = 0;  // just after the digest
    std::string path;
};

enum class Found { ENTRY, END_MARKER, ARCHIVE_END, NOTHING };

// What stands at `offset`: an entry whose header is whole and whose content and digest fit in
// the archive, the end marker, the archive's end, or nothing that can be read.
Found read_framing(ArchiveBytes& bytes, std::uint64_t offset, Framing* framing = nullptr) {
    if (offset == bytes.size()) return Found::ARCHIVE_END;
    const std::span<const std::uint8_t> data = bytes.at(offset, format::EntryHeader::MAX_BYTES);
    if (data.size() >= format::LENGTH_SIZE && format::EntryHeader::is_end_marker(data.data()))
        return Found::END_MARKER;
    format::EntryHeader header;
    const std::size_t taken = format::EntryHeader::peek(data.data(), data.size(), header);
    if (taken == 0) return Found::NOTHING;
    const std::uint64_t left = bytes.size() - offset - taken;
    if (left < format::DIGEST_SIZE || header.size > left - format::DIGEST_SIZE) return Found::NOTHING;
    if (framing) {
        framing->offset = offset;
        framing->content = offset + taken;
        framing->size = header.size;
        framing->end = framing->content + header.size + format::DIGEST_SIZE;
        framing->path.assign(header.path);
    }
    return Found::ENTRY;
}

// Brings what judging the entry reads next into the window, in one read where it can: the
// content, the digest and the header after it for a small entry, the last two for another.
void prefetch(ArchiveBytes& bytes, const Framing& framing) {
    const std::uint64_t tail = format::DIGEST_SIZE + format::EntryHeader::MAX_BYTES;
    if (framing.size + tail <= ArchiveBytes::WINDOW)
        bytes.at(framing.content, static_cast<std::size_t>(framing.size + tail));
    else
        bytes.at(framing.end - format::DIGEST_SIZE, static_cast<std::size_t>(tail));
}

// Whether what stands at `offset` could be where an entry ends: what a packing writes after
// an entry. A path that no packing writes (empty, or holding a NUL) doesn't count.
bool could_follow(ArchiveBytes& bytes, std::uint64_t offset) {
    Framing next;
    switch (read_framing(bytes, offset, &next)) {
        case Found::ENTRY:
            return !next.path.empty() && next.path.find('\0') == std::string::npos;
        case Found::END_MARKER:
        case Found::ARCHIVE_END:
            return true;
        case Found::NOTHING:
            break;
    }
    return false;
}

// Hashes candidates, each large one once: a scan that starts again over a stretch it has
// been through finds its verdicts here. A small one is cheaper to hash again than to keep.
class Hashes {
  public:
    explicit Hashes(ArchiveBytes& bytes) : bytes_(bytes) {}

    bool match(const Framing& framing, std::uint64_t charge) {
        const bool large = framing.size >= ArchiveBytes::WINDOW;
        if (large) {
            if (auto known = known_.find(framing.offset); known != known_.end()) return known->second;
        }
        // The stored digest first, and from the window it brings, the content where it fits.
        const format::Digest stored =
            format::EntryDigest::read(bytes_.at(framing.end - format::DIGEST_SIZE, format::DIGEST_SIZE).data());
        if (!large) bytes_.at(framing.content, static_cast<std::size_t>(framing.size) + format::DIGEST_SIZE);
        const bool matches = bytes_.digest(framing.content, framing.size, charge) == stored;
        if (large) known_.emplace(framing.offset, matches);
        return matches;
    }

    // Nothing before `offset` is judged again.
    void settled(std::uint64_t offset) { known_.erase(known_.begin(), known_.lower_bound(offset)); }

  private:
    ArchiveBytes& bytes_;
    std::map<std::uint64_t, bool> known_;
};

// Finds, past damage, the entries a walk can start again from. Candidates are offsets where
// an entry lies whole, fitting in the archive, with a path extraction's checks pass; they are
// tried in offset order by the rules at the top of this file.
class Scanner {
  public:
    Scanner(ArchiveBytes& bytes, Hashes& hashes, const std::vector<std::string>& base,
            const std::function<void(std::uint64_t)>& passing)
        : bytes_(bytes), hashes_(hashes), base_(base), passing_(passing) {
        format::ArchiveHeader::write(header_);
    }

    // The earliest candidate from `from` on that checks.
    std::optional<Framing> find(std::uint64_t from) {
        const std::optional<Framing> sure = first_sure(from);
        const std::uint64_t limit = sure ? sure->offset : bytes_.size();
        for (auto it = doubtful_.lower_bound(from); it != doubtful_.end() && it->first < limit; ++it) {
            if (it->second > limit) continue;
            Framing framing;
            if (read_framing(bytes_, it->first, &framing) == Found::ENTRY && hashes_.match(framing, SCAN_CHARGE))
                return framing;
        }
        return sure;
    }

    // The first candidate from `from` on that is followed by what could be framing, and
    // matches.
    std::optional<Framing> first_sure(std::uint64_t from) {
        cover(from);
        for (std::uint64_t at = from;;) {
            auto it = sure_.lower_bound(at);
            if (it == sure_.end()) {
                if (!advance()) return std::nullopt;
                continue;
            }
            Framing framing;
            if (read_framing(bytes_, it->first, &framing) == Found::ENTRY && hashes_.match(framing, SCAN_CHARGE))
                return framing;
            at = it->first + 1;
        }
    }

  private:
    // The scan keeps what it found in the stretch [lo_, hi_): a later look that starts inside
    // it goes on from there, one that starts elsewhere starts afresh.
    void cover(std::uint64_t from) {
        if (from >= lo_ && from <= hi_) return;
        sure_.clear();
        doubtful_.clear();
        lo_ = hi_ = from;
    }

    // Scans on from hi_ until one more candidate is found; false at the archive's end.
    bool advance() {
        const std::uint64_t size = bytes_.size();
        while (hi_ + SMALLEST_ENTRY <= size) {
            const std::span<const std::uint8_t> span = bytes_.at(hi_, ArchiveBytes::WINDOW, ArchiveBytes::SCAN);
            const std::uint8_t* p = span.data();
            // Offsets in the span whose first eight bytes it holds.
            const std::size_t n = span.size() >= format::LENGTH_SIZE ? span.size() - format::LENGTH_SIZE + 1 : 0;
            const void* header = memmem(p, span.size(), header_, sizeof header_);
            const std::size_t until =
                header ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(header) - p) : n;
            const std::uint64_t base = hi_;
            for (std::size_t i = 0; i < std::min(until, n);) {
                // A length field of 1 to MAX_PATH_LENGTH begins with six zero bytes.
                if (p[i + 5] != 0) {
                    i += 6;
                    continue;
                }
                std::size_t nonzero = 5;
                while (nonzero-- > 0 && p[i + nonzero] == 0) {
                }
                if (nonzero != SIZE_MAX) {
                    i += nonzero + 1;
                    continue;
                }
                const std::uint64_t at = base + i;
                ++i;
                if ((p[at - base + 6] | p[at - base + 7]) == 0 || p[at - base + 6] > 0x0f) continue;
                if (at + SMALLEST_ENTRY > size) break;
                // note() looks through the other window: `p` stays good.
                if (note(at)) {
                    hi_ = at + 1;
                    return true;
                }
            }
            report(base);
            if (header) {
                hi_ = pass_over_archive(base + until);
            } else if (n == 0 || hi_ + n >= size) {
                break;
            } else {
                hi_ = base + n;
            }
        }
        hi_ = size;
        return false;
    }

    // Takes the candidate at `at`, where it is one; true where it is.
    bool note(std::uint64_t at) {
        Framing framing;
        if (read_framing(bytes_, at, &framing) != Found::ENTRY || framing.path.empty() ||
            framing.path.find('\0') != std::string::npos)
            return false;
        try {
            checked_entry_path(framing.path, base_);
        } catch (const Error&) {
            return false;
        }
        prefetch(bytes_, framing);
        if (could_follow(bytes_, framing.end))
            sure_.emplace(at, framing.end);
        else if (doubtful_.size() < MAX_DOUBTFUL)
            doubtful_.emplace(at, framing.end);
        else
            return false;
        return true;
    }

    // An archive begins at `at`, inside what was an entry's content: returns where it ends.
    // Its entries are passed over by their framing, without hashing; where that breaks, the
    // scan goes on after the next end marker, and what lies between is never taken apart.
    std::uint64_t pass_over_archive(std::uint64_t at) {
        std::uint64_t pos = at + format::HEADER_SIZE;
        for (;;) {
            Framing framing;
            switch (read_framing(bytes_, pos, &framing)) {
                case Found::ENTRY:
                    pos = framing.end;
                    report(pos);
                    continue;
                case Found::END_MARKER:
                    return pos + format::LENGTH_SIZE;
                case Found::ARCHIVE_END:
                    return pos;
                case Found::NOTHING:
                    return after_end_marker(pos);
            }
        }
    }

    std::uint64_t after_end_marker(std::uint64_t from) {
        const std::uint64_t size = bytes_.size();
        while (from + format::LENGTH_SIZE <= size) {
            const std::span<const std::uint8_t> span = bytes_.at(from, ArchiveBytes::WINDOW, ArchiveBytes::SCAN);
            const void* end = memmem(span.data(), span.size(), format::END_MARKER.data(), format::LENGTH_SIZE);
            if (end) return from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(end) - span.data()) +
                            format::LENGTH_SIZE;
            if (span.size() < format::LENGTH_SIZE || from + span.size() >= size) break;
            from += span.size() - format::LENGTH_SIZE + 1;
            report(from);
        }
        return size;
    }

    void report(std::uint64_t at) {
        if (passing_) passing_(at);
    }

    // Candidates kept while waiting for a sure one: more only where the archive is made to
    // hold them, and those are not tried.
    static constexpr std::size_t MAX_DOUBTFUL = 65536;

    ArchiveBytes& bytes_;
    Hashes& hashes_;
    const std::vector<std::string>& base_;
    const std::function<void(std::uint64_t)>& passing_;
    std::uint8_t header_[format::HEADER_SIZE];
    std::uint64_t lo_ = 0;
    std::uint64_t hi_ = 0;
    std::map<std::uint64_t, std::uint64_t> sure_;      // candidate -> its end
    std::map<std::uint64_t, std::uint64_t> doubtful_;  // the same, not followed by framing
};

const std::string NOTHING;

struct Step;
// A deque: it grows without moving what it holds.
using Plan = std::deque<Step>;

// What the judging pass found, in archive order. Kept small: an archive may hold millions.
struct Step {
    enum Kind : std::uint8_t {
        MATCHES,   // an entry to write: its content matches its digest
        DAMAGED,   // an entry whose framing is believed and whose content does not match
        REFUSED,   // whole and matching, but extraction's path checks refuse it: `text` says why
        LOST,      // bytes offset to end - 1 held nothing that could be read
        NO_END,    // the archive ends without its end marker
    };
    Step(Kind kind, std::uint64_t offset = 0, std::uint64_t end = 0, std::uint64_t key = 0,
         std::string path = {}, std::string text = {})
        : kind(kind), offset(offset), end(end), key(key) {
        if (!path.empty() || !text.empty()) words = std::make_unique<Words>(std::move(path), std::move(text));
    }

    // The path as stored and what is said of it, for the few steps that are losses: a
    // million entries that came back whole need no strings.
    struct Words {
        Words(std::string path, std::string text) : path(std::move(path)), text(std::move(text)) {}
        std::string path;
        std::string text;
    };
    Words& said() {
        if (!words) words = std::make_unique<Words>("", "");
        return *words;
    }
    const std::string& path() const { return words ? words->path : NOTHING; }
    const std::string& text() const { return words ? words->text : NOTHING; }

    Kind kind;
    // Filled in by the writing pass.
    bool superseded = false;  // a later entry writes the same path
    bool written = false;
    bool kept = false;
    bool failed = false;  // extraction refused it or could not write it: text() says why
    std::uint64_t offset;
    std::uint64_t end;
    std::uint64_t key;  // of the path written, for a later entry of that path to replace
    std::unique_ptr<Words> words;
};

// The judging pass.
class Judging {
  public:
    Judging(ArchiveBytes& bytes, const std::vector<std::string>& base, ProgressObserver* observer)
        : bytes_(bytes),
          base_(base),
          observer_(observer),
          hashes_(bytes),
          passing_([this](std::uint64_t at) { report(at); }),
          scanner_(bytes, hashes_, base, passing_) {
        std::uint64_t key[2];
        if (::getrandom(key, sizeof key, 0) != sizeof key) throw system_error("getrandom", errno);
        keys_.emplace(key[0], key[1]);
        bytes_.on_piece([this](std::uint64_t at) { report(at); });
    }
    ~Judging() { bytes_.on_piece({}); }
    Judging(const Judging&) = delete;
    Judging& operator=(const Judging&) = delete;

    // Judges the whole archive; `limited` says whether the budget ended it, `archive`
    // whether the file begins as an archive.
    Plan run(bool& limited, bool& archive) {
        try {
            const std::span<const std::uint8_t> header = bytes_.at(0, format::HEADER_SIZE);
            archive = header.size() >= format::HEADER_SIZE && format::ArchiveHeader::begins(header.data());
            std::optional<std::uint64_t> next = format::HEADER_SIZE;
            if (!archive) next = lose_from(0, 0);
            while (next) next = walk(*next);
        } catch (const Limited&) {
            limited = true;
            pending_.clear();
            bytes_.last_look();
            tail(unsettled_);
        }
        return std::move(steps_);
    }

  private:
    // Walks entry to entry from `pos`, an offset where an entry is believed to start, until
    // the entries end or the framing breaks; returns where to walk on from, if anywhere.
    std::optional<std::uint64_t> walk(std::uint64_t pos) {
        for (;;) {
            unsettled_ = pending_.empty() ? pos : pending_.front().offset;
            report(pos);
            Framing framing;
            switch (read_framing(bytes_, pos, &framing)) {
                case Found::ARCHIVE_END:
                    confirm();
                    steps_.emplace_back(Step::NO_END);
                    return std::nullopt;
                case Found::END_MARKER:
                    confirm();
                    // Where bytes follow, this may be the end of an archive stored inside.
                    if (pos + format::LENGTH_SIZE == bytes_.size()) return std::nullopt;
                    return after_end(pos + format::LENGTH_SIZE);
                case Found::NOTHING:
                    return fault(pos);
                case Found::ENTRY:
                    break;
            }
            prefetch(bytes_, framing);
            std::string refused;
            std::string target;
            try {
                target = checked_entry_path(framing.path, base_);
            } catch (const Error& e) {
                refused = e.what();
            }
            if (!could_follow(bytes_, framing.end)) {
                // Its size may be what was hit: it is worth hashing only where it ends before
                // the next entry that the scan can be sure of.
                const std::optional<Framing> sure = scanner_.first_sure(pos + 1);
                if (framing.end > (sure ? sure->offset : bytes_.size()) || !hashes_.match(framing, WALK_CHARGE))
                    return fault(pos);
            } else if (!hashes_.match(framing, WALK_CHARGE)) {
                if (!refused.empty()) return fault(pos);
                pending_.emplace_back(Step::DAMAGED, framing.offset, framing.end, key(target + ".damaged"),
                                      framing.path);
                pos = framing.end;
                continue;
            }
            confirm();
            if (refused.empty())
                steps_.emplace_back(Step::MATCHES, framing.offset, framing.end, key(target));
            else
                steps_.emplace_back(Step::REFUSED, framing.offset, framing.end, 0, framing.path, refused);
            hashes_.settled(framing.end);
            pos = framing.end;
        }
    }

    // The damaged entries so far had their framing whole: what follows them was read.
    void confirm() {
        for (Step& step : pending_) steps_.push_back(std::move(step));
        pending_.clear();
    }

    // The framing broke at `at`, or in the size of a damaged entry before it.
    std::optional<std::uint64_t> fault(std::uint64_t at) {
        const std::uint64_t lost = pending_.empty() ? at : pending_.front().offset;
        pending_.clear();
        return lose_from(lost, lost + 1);
    }

    // Counts the archive from `lost` on as unreadable up to the next entry that the scan
    // from `from` finds, and returns that entry's offset.
    std::optional<std::uint64_t> lose_from(std::uint64_t lost, std::uint64_t from) {
        unsettled_ = lost;
        if (const std::optional<Framing> found = scanner_.find(from)) {
            lose(lost, found->offset);
            return found->offset;
        }
        tail(lost);
        return std::nullopt;
    }

    // After an end marker that more bytes follow.
    std::optional<std::uint64_t> after_end(std::uint64_t from) {
        unsettled_ = from;
        if (const std::optional<Framing> found = scanner_.find(from)) {
            lose(from, found->offset);
            return found->offset;
        }
        lose(from, bytes_.size());
        return std::nullopt;
    }

    // Nothing more to recover from `lost` on; the end marker may still close the archive.
    void tail(std::uint64_t lost) {
        const std::uint64_t size = bytes_.size();
        const bool closed = size >= lost + format::LENGTH_SIZE &&
                            read_framing(bytes_, size - format::LENGTH_SIZE) == Found::END_MARKER;
        lose(lost, closed ? size - format::LENGTH_SIZE : size);
        if (!closed) steps_.emplace_back(Step::NO_END);
    }

    void lose(std::uint64_t from, std::uint64_t to) {
        if (to > from) steps_.emplace_back(Step::LOST, from, to);
    }

    std::uint64_t key(const std::string& target) const { return (*keys_)(target); }

    void report(std::uint64_t at) {
        if (!observer_ || at < reported_ + REPORT_EVERY) return;
        reported_ = at;
        Progress progress;
        // Half the work: the writing pass reads what this one believed.
        progress.bytes_done = at / 2;
        progress.bytes_total = bytes_.size();
        observer_->progress(progress);
    }

    static constexpr std::uint64_t REPORT_EVERY = 1024 * 1024;

    ArchiveBytes& bytes_;
    const std::vector<std::string>& base_;
    ProgressObserver* observer_;
    Hashes hashes_;
    const std::function<void(std::uint64_t)> passing_;
    Scanner scanner_;
    std::optional<SipHash> keys_;
    Plan steps_;
    Plan pending_;  // damaged entries whose framing is not yet believed
    std::uint64_t unsettled_ = 0;  // where what is not yet in steps_ begins
    std::uint64_t reported_ = 0;
};

// The writing pass: the steps' entries through extraction, a run of adjacent ones at a time,
// each passed over unless it is to be written.
class Writing final : public SalvageHooks {
  public:
    Writing(int fd, const std::string& name, Plan& steps, const std::string& output_folder,
            const ExtractOptions& options, bool keep_damaged, std::uint64_t size,
            ProgressObserver* observer)
        : fd_(fd),
          name_(name),
          steps_(steps),
          options_(options),
          keep_damaged_(keep_damaged),
          size_(size),
          observer_(observer),
          extractor_(output_folder, options, keep_damaged, *this) {}

    // `make_folder`: the output folder is made, as extraction makes it, even where nothing
    // is written into it.
    void run(bool make_folder) {
        for (const Step& step : steps_) make_folder |= entry(step);
        if (make_folder) {
            ArchiveReader none(fd_, name_, nullptr, ArchiveBytes::WINDOW, 0, 0);
            extractor_.run(none);
        }
        for (std::size_t first = 0; first < steps_.size();) {
            std::size_t last = first;
            while (last < steps_.size() && entry(steps_[last]) &&
                   (last == first || steps_[last].offset == steps_[last - 1].end))
                ++last;
            if (last == first) {
                ++first;
                continue;
            }
            write_run(first, last);
            first = last;
        }
    }

    void sync() { extractor_.sync(); }

    bool starts(std::uint64_t offset) override {
        while (next_ < last_ && steps_[next_].offset < offset) ++next_;
        if (next_ == last_ || steps_[next_].offset != offset || !to_write(steps_[next_])) return false;
        taken_.push_back(next_);
        return true;
    }

    void written() override {
        steps_[taken_.front()].written = true;
        taken_.pop_front();
        ++files_done_;
    }

    // A damaged entry kept, or one whose content no longer matches as it did when judged.
    void damaged(const std::string& path, const std::string& target, bool kept) override {
        Step& step = steps_[taken_.front()];
        step.kind = Step::DAMAGED;
        step.said().path = path;
        if (kept) step.said().text = target + ".damaged";
        step.kept = kept;
        taken_.pop_front();
        ++files_done_;
    }

  private:
    static bool entry(const Step& step) {
        return step.kind == Step::MATCHES || step.kind == Step::DAMAGED || step.kind == Step::REFUSED;
    }

    bool to_write(const Step& step) const {
        return !step.superseded && (step.kind == Step::MATCHES || (step.kind == Step::DAMAGED && keep_damaged_));
    }

    void write_run(std::size_t first, std::size_t last) {
        bool any = false;
        for (std::size_t i = first; i < last; ++i) any |= to_write(steps_[i]);
        if (!any) return;
        std::uint64_t from = steps_[first].offset;
        const std::uint64_t until = steps_[last - 1].end;
        while (from < until) {
            taken_.clear();
            next_ = first;
            last_ = last;
            Progress_ progress(*this, from);
            const std::size_t half = static_cast<std::size_t>(std::clamp<std::uint64_t>(
                until - from, ArchiveBytes::WINDOW, SalvagingExtractor::reader_share(options_)));
            ArchiveReader in(fd_, name_, &progress, half, from, until);
            try {
                extractor_.run(in);
                break;
            } catch (const Error& e) {
                if (e.kind() == ErrorKind::CANCELLED || taken_.empty()) throw;
                failed(e.what());
            } catch (const std::exception& e) {
                if (taken_.empty()) throw;
                failed(e.what());
            }
            from = steps_[taken_.front()].end;
        }
    }

    // A whole, genuine entry that extraction's checks refused or that could not be written.
    void failed(const std::string& text) {
        Step& step = steps_[taken_.front()];
        step.failed = true;
        step.said().text = text;
        // Its path, for the report, from the framing that was believed.
        std::string& path = step.said().path;
        std::uint8_t field[format::LENGTH_SIZE];
        if (::pread(fd_, field, sizeof field, static_cast<off_t>(step.offset)) == ssize_t(sizeof field)) {
            path.resize(format::EntryHeader::path_length(field));
            if (::pread(fd_, path.data(), path.size(), static_cast<off_t>(step.offset + sizeof field)) !=
                static_cast<ssize_t>(path.size()))
                path.clear();
        }
        ++files_done_;
    }

    // What the reader of one run reports, made to count from the archive's start, after the
    // judging pass's half.
    class Progress_ : public ProgressObserver {
      public:
        Progress_(Writing& writing, std::uint64_t from) : writing_(writing), from_(from) {}
        void progress(const Progress& progress) override {
            if (!writing_.observer_) return;
            Progress shown;
            shown.bytes_total = writing_.size_;
            shown.bytes_done = writing_.size_ / 2 + (from_ + progress.bytes_done) / 2;
            shown.files_done = writing_.files_done_;
            writing_.observer_->progress(shown);
        }

      private:
        Writing& writing_;
        const std::uint64_t from_;
    };

    const int fd_;
    const std::string& name_;
    Plan& steps_;
    const ExtractOptions& options_;
    const bool keep_damaged_;
    const std::uint64_t size_;
    ProgressObserver* observer_;
    std::size_t next_ = 0;  // the step the next entry the reader starts may be
    std::size_t last_ = 0;  // just after the run's last step
    std::deque<std::size_t> taken_;  // steps handed to extraction, not yet given a verdict
    std::uint64_t files_done_ = 0;
    SalvagingExtractor extractor_;  // last: it hears of entries through this object
};

// Of two entries that land on one path, the later is written; the earlier passes for
// recovered, its path holding what extraction would leave there.
void mark_superseded(Plan& steps, bool keep_damaged) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keys;
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == Step::MATCHES || (steps[i].kind == Step::DAMAGED && keep_damaged))
            keys.emplace_back(steps[i].key, i);
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i + 1 < keys.size(); ++i)
        if (keys[i].first == keys[i + 1].first) steps[keys[i].second].superseded = true;
}

SalvageSummary summarise(const Plan& steps) {
    SalvageSummary summary;
    for (const Step& step : steps) {
        switch (step.kind) {
            case Step::MATCHES:
                if (step.failed) {
                    summary.losses.push_back({SalvageLoss::NOT_WRITTEN, step.path(), step.text(), false, 0, 0});
                    ++summary.not_written;
                } else {
                    ++summary.recovered;
                }
                break;
            case Step::DAMAGED:
                summary.losses.push_back({SalvageLoss::DAMAGED, step.path(), step.text(), step.kept, 0, 0});
                ++summary.damaged;
                break;
            case Step::REFUSED:
                summary.losses.push_back({SalvageLoss::NOT_WRITTEN, step.path(), step.text(), false, 0, 0});
                ++summary.not_written;
                break;
            case Step::LOST:
                summary.losses.push_back({SalvageLoss::UNREADABLE, "", "", false, step.offset, step.end - 1});
                summary.unreadable_bytes += step.end - step.offset;
                summary.counted = false;
                break;
            case Step::NO_END:
                summary.losses.push_back({SalvageLoss::NO_END_MARKER, "", "", false, 0, 0});
                summary.counted = false;
                break;
        }
    }
    summary.files = summary.recovered + summary.damaged + summary.not_written;
    return summary;
}

SalvageSummary salvage(const std::string& binary_file, const std::string& output_folder,
                       const SalvageOptions& options, ProgressObserver* observer) {
    struct stat st;
    FileHandle file = open_archive(binary_file, st);
    // A compressed archive: what its frames still give, where its offsets are the archive's.
    zstd::salvage_copy(file, binary_file, st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ArchiveBytes bytes(file.get(), binary_file, size, salvage_read_bound(size), salvage_hash_bound(size));
    // Judged as the extractor judges them: a held folder has no name to come back in by.
    const std::vector<std::string> base =
        options.folder_fd >= 0 ? unnamed_folder() : folder_components(output_folder);
    bool limited = false;
    bool archive = false;
    Plan steps = Judging(bytes, base, observer).run(limited, archive);
    mark_superseded(steps, options.keep_damaged);

    ExtractOptions extract_options;
    extract_options.sync = false;  // once, at the end
    extract_options.keep_old_files = true;
    extract_options.writers = options.writers;
    extract_options.folder_fd = options.folder_fd;
    Writing writing(file.get(), binary_file, steps, output_folder, extract_options, options.keep_damaged, size,
                    observer);
    // A file that is no archive at all, and holds nothing, gets no folder.
    writing.run(archive);
    if (options.sync) writing.sync();
    SalvageSummary summary = summarise(steps);
    summary.scan_limited = limited;
    summary.work = bytes.work();
    return summary;
}

}  // namespace

std::string describe_loss(const SalvageLoss& loss) {
    switch (loss.kind) {
        case SalvageLoss::DAMAGED:
            return "Corrupt: " + escape_path(loss.path) +
                   (loss.kept ? " (kept as " + escape_path(loss.text.empty() ? loss.path + ".damaged" : loss.text) + ")" : "");
        case SalvageLoss::UNREADABLE:
            return "Lost: bytes " + std::to_string(loss.first) + "\u2013" + std::to_string(loss.last) +
                   " of the archive";
        case SalvageLoss::NOT_WRITTEN:
            return "Not written: " + loss.text;
        case SalvageLoss::NO_END_MARKER:
            break;
    }
    return "Lost: the end marker: the archive was cut short";
}

SalvageSummary salvage_binary(const std::string& binary_file, const std::string& output_folder,
                              const SalvageOptions& options, ProgressObserver* observer) {
    return at_boundary<ConversionError>(SALVAGE_FAILED,
                                        [&] { return salvage(binary_file, output_folder, options, observer); });
}

bool salvage_would_help(const std::string& binary_file) {
    try {
        struct stat st;
        FileHandle file = open_archive(binary_file, st);
        // A compressed archive is judged by what its frames still give, as salvage reads it.
        // A lost frame is damage even where the framing reads on over it, inside one large
        // entry: so there, what salvage's own judging would write after the first loss.
        if (const std::uint64_t lost = zstd::salvage_copy(file, binary_file, st); lost > 0) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            ArchiveBytes bytes(file.get(), binary_file, size, salvage_read_bound(size), salvage_hash_bound(size));
            bool limited = false;
            bool archive = false;
            bool damage = false;
            for (const Step& step : Judging(bytes, unnamed_folder(), nullptr).run(limited, archive)) {
                if (step.kind == Step::DAMAGED || step.kind == Step::LOST) damage = true;
                if (damage && step.kind == Step::MATCHES) return true;
            }
            return false;
        }
        if (::lseek(file.get(), 0, SEEK_SET) != 0) return false;
        ArchiveReader in(file.get(), binary_file, nullptr);
        std::uint64_t at = in.offset();
        try {
            std::string path;
            while (in.next_path(path)) {
                in.pass_over(path);
                at = in.offset();
            }
            return false;
        } catch (const std::exception&) {
            // The framing broke at `at`.
        }
        const std::uint64_t size = in.size();
        ArchiveBytes bytes(in.descriptor(), binary_file, size, salvage_read_bound(size), salvage_hash_bound(size));
        Hashes hashes(bytes);
        const std::vector<std::string> base = unnamed_folder();
        const std::function<void(std::uint64_t)> passing;
        Scanner scanner(bytes, hashes, base, passing);
        return scanner.find(at + 1).has_value();
    } catch (const Limited&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool archive_damaged(const std::string& binary_file, ProgressObserver* observer) {
    // What the observer throws is no damage, and goes on to the caller.
    struct Passing : ProgressObserver {
        ProgressObserver* to = nullptr;
        bool threw = false;
        void progress(const Progress& progress) override {
            if (!to) return;
            try {
                to->progress(progress);
            } catch (...) {
                threw = true;
                throw;
            }
        }
    } passing;
    passing.to = observer;
    std::optional<ArchiveReader> in;
    try {
        in.emplace(binary_file, &passing);
    } catch (const std::runtime_error&) {
        if (passing.threw) throw;
        // A compressed archive's first frame takes the header with it when it is lost, and
        // salvage still finds what lies after it: that is damage, where the table says the
        // frame is there.
        try {
            struct stat st;
            const FileHandle file = open_archive(binary_file, st);
            const auto frames = zstd::FrameReader::open(file.get(), binary_file, 0, static_cast<std::uint64_t>(st.st_size));
            if (frames && frames->archive_size() > 0) frames->read(0, 1, [](const std::uint8_t*, std::size_t) {});
        } catch (const Error& e) {
            return e.kind() == ErrorKind::CORRUPT;
        } catch (const std::runtime_error&) {
        }
        return false;
    }
    try {
        std::string path;
        while (in->next_path(path)) {
            const std::uint64_t size = in->read_size(path);
            const format::Digest computed =
                in->read_content(size, Meanwhile::reads, [](const std::uint8_t*, std::size_t) {});
            format::Digest stored;
            if (!in->read_digest(stored) || stored != computed) return true;
            in->entry_done();
        }
        in->expect_end();
    } catch (const std::runtime_error&) {
        if (passing.threw) throw;
        // The framing, or the reading of the archive: damage either way, for what can be read
        // of it is what salvage is for.
        return true;
    }
    return false;
}

}  // namespace ostrel
