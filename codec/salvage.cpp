// salvage_binary: everything a damaged archive still holds, and nothing it doesn't.
//
// Salvage is extraction (codec/extractor.cpp) run over stretch after stretch of the
// archive. A damaged entry, whose framing is whole but whose content doesn't match its
// digest, doesn't end a stretch; a fault in the framing does. Then the archive itself is
// looked at here, at the entry that failed, to tell what kind of failure it was:
//   - the entry is whole and matches its digest: it was refused or could not be written,
//     which is no damage; the next stretch begins after it;
//   - it is whole but its content doesn't match: damaged, and the same;
//   - it can't be read as an entry: damage. The scan looks for the earliest offset after
//     it where an entry lies whole, passes the path checks and matches its digest, and the
//     next stretch begins there.
// A damaged entry's framing is only believed once what follows it is read: the end of the
// entries, or an entry that matches. Where a framing fault follows instead, the size of
// that damaged entry may be what was hit, so the scan starts again just after its start.
//
// Why the earliest candidate that checks: an entry's header comes before its content, so an
// entry whose content is itself an archive is met before any entry inside it, and once it
// matches, the scan is over and the stretch goes on past its end.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "codec/archive.h"
#include "codec/extractor.h"
#include "codec/failure.h"
#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"

namespace ostrel {

namespace {

// The candidate content that the scans of one salvage may hash, beyond twice the archive.
constexpr std::uint64_t SCAN_ALLOWANCE = 64 * 1024 * 1024;
// The smallest entry: a one-byte path and no content.
constexpr std::uint64_t SMALLEST_ENTRY = 2 * format::LENGTH_SIZE + 1 + format::DIGEST_SIZE;

// Reads the archive at any offset: through a window that the scan moves forward, and in
// chunks for hashing.
class ArchiveBytes {
  public:
    ArchiveBytes(int fd, const std::string& name, std::uint64_t size)
        : fd_(fd),
          name_(name),
          size_(size),
          window_(std::make_unique_for_overwrite<std::uint8_t[]>(WINDOW)),
          chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(HASH_CHUNK)) {}

    std::uint64_t size() const { return size_; }

    // The `n` bytes at `offset`, n at most SPAN, or null where the archive ends before
    // their last; good until the next call.
    const std::uint8_t* at(std::uint64_t offset, std::size_t n) {
        if (offset > size_ || n > size_ - offset) return nullptr;
        if (offset < start_ || offset + n > start_ + filled_) {
            start_ = offset;
            filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(WINDOW, size_ - offset));
            read(window_.get(), filled_, offset);
        }
        return window_.get() + (offset - start_);
    }

    void read(std::uint8_t* data, std::size_t n, std::uint64_t offset) const {
        while (n > 0) {
            ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw system_error(name_, errno);
            if (got == 0) throw std::runtime_error("Unexpected end of file: " + escape_path(name_));
            data += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }

    // Whether the window holds the `n` bytes at `offset` already.
    bool holds(std::uint64_t offset, std::uint64_t n) const {
        return offset >= start_ && offset - start_ <= filled_ && n <= filled_ - (offset - start_);
    }

    // Copies out `n` bytes at `offset`, from the window where it holds them.
    void copy(std::uint8_t* data, std::size_t n, std::uint64_t offset) {
        if (holds(offset, n)) std::memcpy(data, window_.get() + (offset - start_), n);
        else read(data, n, offset);
    }

    format::Digest digest(std::uint64_t offset, std::uint64_t size) {
        digest_.start();
        if (holds(offset, size)) {
            digest_.update(window_.get() + (offset - start_), static_cast<std::size_t>(size));
            return digest_.finish();
        }
        while (size > 0) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, HASH_CHUNK));
            read(chunk_.get(), n, offset);
            digest_.update(chunk_.get(), n);
            offset += n;
            size -= n;
        }
        return digest_.finish();
    }

    // The longest view asked for: a length field, the longest path and a size field.
    static constexpr std::size_t SPAN = 2 * format::LENGTH_SIZE + MAX_PATH_LENGTH;

  private:
    static constexpr std::size_t WINDOW = CHUNK_SIZE / 2;
    static constexpr std::size_t HASH_CHUNK = CHUNK_SIZE / 2;
    static_assert(WINDOW >= SPAN, "a view must fit in the window");

    const int fd_;
    const std::string& name_;
    const std::uint64_t size_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    std::unique_ptr<std::uint8_t[]> chunk_;
    Sha256 digest_;
};

// An entry's framing as read at one offset.
struct Framing {
    std::uint64_t offset = 0;
    std::uint64_t content = 0;  // where the content begins
    std::uint64_t size = 0;
    std::uint64_t end = 0;  // just after the digest
    std::string path;
    format::Digest stored{};
    bool path_ok = false;  // extraction's path checks pass
};

// Reads the framing at `offset`; false where it can't be an entry that fits in the archive.
// `scanning` refuses a path that extraction would refuse as well, cheaply first: a NUL ends
// the look at a path where the next run of zero bytes, and so the next candidate, begins.
bool read_framing(ArchiveBytes& bytes, std::uint64_t offset, const std::vector<std::string>& base,
                  bool scanning, Framing& framing) {
    const std::uint8_t* field = bytes.at(offset, format::LENGTH_SIZE);
    if (!field || std::memcmp(field, format::END_MARKER.data(), format::LENGTH_SIZE) == 0) return false;
    const std::uint64_t length = format::get_be(field, format::LENGTH_SIZE);
    if (length > MAX_PATH_LENGTH || (scanning && length == 0)) return false;
    const std::uint64_t framing_size = 2 * format::LENGTH_SIZE + length + format::DIGEST_SIZE;
    if (framing_size > bytes.size() - offset) return false;
    const std::uint8_t* path = bytes.at(offset + format::LENGTH_SIZE, length + format::LENGTH_SIZE);
    const auto n = static_cast<std::size_t>(length);
    if (scanning && std::memchr(path, 0, n)) return false;
    const std::uint64_t size = format::get_be(path + n, format::LENGTH_SIZE);
    if (size > bytes.size() - offset - framing_size) return false;
    framing.path.assign(reinterpret_cast<const char*>(path), n);
    try {
        checked_entry_path(framing.path, base);
        framing.path_ok = true;
    } catch (const std::runtime_error&) {
        if (scanning) return false;
        framing.path_ok = false;
    }
    framing.offset = offset;
    framing.content = offset + 2 * format::LENGTH_SIZE + length;
    framing.size = size;
    framing.end = framing.content + size + format::DIGEST_SIZE;
    // Not through at(): the scan's window stays where it is.
    bytes.copy(framing.stored.data(), format::DIGEST_SIZE, framing.end - format::DIGEST_SIZE);
    return true;
}

// Finds the earliest offset where an entry lies whole, passes the path checks and matches
// its digest.
class Scanner {
  public:
    enum Result { FOUND, NONE, LIMITED };

    Scanner(ArchiveBytes& bytes, const std::vector<std::string>& base, std::uint64_t budget,
            const std::function<void(std::uint64_t)>& passing)
        : bytes_(bytes), base_(base), budget_(budget), passing_(passing) {}

    Result next(std::uint64_t from, Framing& found) {
        for (std::uint64_t at = from; at + SMALLEST_ENTRY <= bytes_.size(); ++at) {
            if (at % REPORT_EVERY == 0 && passing_) passing_(at);
            // A length field of 1 to MAX_PATH_LENGTH begins with six zero bytes.
            const std::uint8_t* field = bytes_.at(at, format::LENGTH_SIZE);
            if ((field[0] | field[1] | field[2] | field[3] | field[4] | field[5]) != 0) continue;
            if (!read_framing(bytes_, at, base_, true, found) || judged_.contains(at)) continue;
            if (found.size > budget_) return LIMITED;
            budget_ -= found.size;
            // Scans never go back over an offset, so each candidate is hashed once.
            if (bytes_.digest(found.content, found.size) == found.stored) return FOUND;
        }
        return NONE;
    }

    // An entry whose content extraction found not to match, for a scan that starts again
    // before it: never hashed again.
    void judged(std::uint64_t offset) { judged_.insert(offset); }

  private:
    static constexpr std::uint64_t REPORT_EVERY = 1024 * 1024;

    ArchiveBytes& bytes_;
    const std::vector<std::string>& base_;
    std::uint64_t budget_;
    const std::function<void(std::uint64_t)>& passing_;
    std::unordered_set<std::uint64_t> judged_;
};

class Salvage final : public SalvageHooks {
  public:
    Salvage(const std::string& binary_file, const std::string& output_folder,
            const SalvageOptions& options, ProgressObserver* observer)
        : binary_file_(binary_file), output_folder_(output_folder), observer_(observer) {
        extract_options_.sync = false;  // once, at the end
        extract_options_.keep_old_files = true;
        extract_options_.writers = options.writers;
        extract_options_.folder_fd = options.folder_fd;
        sync_ = options.sync;
        keep_damaged_ = options.keep_damaged;
    }

    SalvageSummary run() {
        struct stat st;
        FileHandle file = open_archive(binary_file_, st);
        // A compressed archive: what its frames still give, where its offsets are the archive's.
        zstd::salvage_copy(file, binary_file_, st);
        ArchiveBytes bytes(file.get(), binary_file_, static_cast<std::uint64_t>(st.st_size));
        bytes_ = &bytes;
        // Judged as the extractor judges them: a held folder has no name to come back in by.
        base_ = extract_options_.folder_fd >= 0 ? unnamed_folder() : folder_components(output_folder_);
        std::function<void(std::uint64_t)> passing = [&](std::uint64_t at) { report(at, 0); };
        Scanner scanner(bytes, base_, 2 * bytes.size() + SCAN_ALLOWANCE, passing);
        scanner_ = &scanner;
        SalvagingExtractor extractor(output_folder_, extract_options_, keep_damaged_, *this);
        extractor_ = &extractor;

        const std::uint8_t* header = bytes.at(0, format::HEADER_SIZE);
        std::optional<std::uint64_t> next = format::HEADER_SIZE;
        if (!header || std::memcmp(header, format::MAGIC.data(), format::MAGIC.size()) != 0 ||
            format::get_be(header + format::MAGIC.size(), 4) != BINARY_FORMAT_VERSION)
            next = lose_from(0, 0);
        while (next) {
            const std::uint64_t from = *next;
            starts_.clear();
            StretchProgress progress(*this, from);
            ArchiveReader in(file.get(), binary_file_, &progress,
                             SalvagingExtractor::reader_share(extract_options_), from);
            try {
                extractor.run(in);
            } catch (const std::exception& e) {
                // Nothing of an entry is to blame: the output folder, or the archive's reading.
                if (starts_.empty()) throw;
                next = after_failure(starts_.front(), e.what());
                continue;
            }
            confirm();
            const std::uint64_t end = in.offset();
            if (!in.end_marker())
                lose_end_marker();
            else if (end < bytes.size())
                lose(end, bytes.size());
            break;
        }
        if (sync_) extractor.sync();
        summary_.files = summary_.recovered + summary_.damaged + summary_.not_written;
        return summary_;
    }

  private:
    // What the reader of one stretch reports, made to count from the archive's start.
    class StretchProgress : public ProgressObserver {
      public:
        StretchProgress(Salvage& salvage, std::uint64_t from)
            : salvage_(salvage), from_(from), files_(salvage.verdicts()) {}
        void progress(const Progress& progress) override {
            salvage_.report(from_ + progress.bytes_done, files_ + progress.files_done);
        }

      private:
        Salvage& salvage_;
        const std::uint64_t from_;
        const std::uint64_t files_;
    };

    std::uint64_t verdicts() const {
        return summary_.recovered + summary_.damaged + summary_.not_written + pending_.size();
    }

    void report(std::uint64_t at, std::uint64_t files) {
        if (!observer_) return;
        Progress progress;
        progress.bytes_done = at;
        progress.bytes_total = bytes_->size();
        progress.files_done = files ? files : verdicts();
        observer_->progress(progress);
    }

    void starts(std::uint64_t offset) override { starts_.push_back(offset); }

    void written() override {
        starts_.pop_front();
        confirm();
        ++summary_.recovered;
    }

    void damaged(const std::string& path, const std::string& target, bool kept) override {
        pending_.push_back({starts_.front(), path, target, kept});
        starts_.pop_front();
    }

    // The damaged entries so far had their framing whole: what follows them was read.
    void confirm() {
        for (const Pending& entry : pending_) {
            summary_.losses.push_back({SalvageLoss::DAMAGED, entry.path, "", entry.kept, 0, 0});
            ++summary_.damaged;
        }
        pending_.clear();
    }

    // Where the stretch failed at the entry beginning at `at`, and where the next begins.
    std::optional<std::uint64_t> after_failure(std::uint64_t at, const std::string& text) {
        Framing framing;
        if (read_framing(*bytes_, at, base_, false, framing)) {
            const bool matches = at == found_ || bytes_->digest(framing.content, framing.size) == framing.stored;
            if (matches) {
                confirm();
                summary_.losses.push_back({SalvageLoss::NOT_WRITTEN, framing.path, text, false, 0, 0});
                ++summary_.not_written;
                return framing.end;
            }
            if (framing.path_ok) {
                pending_.push_back({at, framing.path, "", false});
                return framing.end;
            }
        }
        // The framing broke here, or in the size of a damaged entry before.
        const std::uint64_t lost = pending_.empty() ? at : pending_.front().offset;
        for (const Pending& entry : pending_) {
            scanner_->judged(entry.offset);
            if (entry.kept) extractor_->remove_kept(entry.target);
        }
        pending_.clear();
        return lose_from(lost, lost + 1);
    }

    // Counts the archive from `lost` on as unreadable up to the next entry that the scan
    // from `from` finds, and returns that entry's offset.
    std::optional<std::uint64_t> lose_from(std::uint64_t lost, std::uint64_t from) {
        Framing found;
        const Scanner::Result result = scanner_->next(from, found);
        if (result == Scanner::FOUND) {
            found_ = found.offset;
            lose(lost, found.offset);
            return found.offset;
        }
        summary_.scan_limited = result == Scanner::LIMITED;
        // Nothing more to recover; the end marker may still close the archive.
        const std::uint64_t size = bytes_->size();
        const std::uint8_t* last = size >= lost + format::LENGTH_SIZE
                                       ? bytes_->at(size - format::LENGTH_SIZE, format::LENGTH_SIZE)
                                       : nullptr;
        if (last && std::memcmp(last, format::END_MARKER.data(), format::LENGTH_SIZE) == 0) {
            lose(lost, size - format::LENGTH_SIZE);
        } else {
            lose(lost, size);
            lose_end_marker();
        }
        return std::nullopt;
    }

    void lose(std::uint64_t from, std::uint64_t to) {
        if (to <= from) return;
        summary_.losses.push_back({SalvageLoss::UNREADABLE, "", "", false, from, to - 1});
        summary_.unreadable_bytes += to - from;
        summary_.counted = false;
    }

    void lose_end_marker() {
        summary_.losses.push_back({SalvageLoss::NO_END_MARKER, "", "", false, 0, 0});
        summary_.counted = false;
    }

    struct Pending {
        std::uint64_t offset;
        std::string path;
        std::string target;
        bool kept;
    };

    const std::string& binary_file_;
    const std::string& output_folder_;
    ProgressObserver* observer_;
    ExtractOptions extract_options_;
    bool sync_ = true;
    bool keep_damaged_ = false;
    std::vector<std::string> base_;
    ArchiveBytes* bytes_ = nullptr;
    Scanner* scanner_ = nullptr;
    SalvagingExtractor* extractor_ = nullptr;
    std::deque<std::uint64_t> starts_;  // of the entries read and not yet judged
    std::vector<Pending> pending_;      // damaged entries whose framing is not yet believed
    std::optional<std::uint64_t> found_;  // the last entry the scan found matching
    SalvageSummary summary_;
};

}  // namespace

std::string describe_loss(const SalvageLoss& loss) {
    switch (loss.kind) {
        case SalvageLoss::DAMAGED:
            return "Damaged: " + escape_path(loss.path) +
                   (loss.kept ? " (kept as " + escape_path(loss.path + ".damaged") + ")" : "");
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
    return at_boundary<ConversionError>(
        SALVAGE_FAILED, [&] { return Salvage(binary_file, output_folder, options, observer).run(); });
}

bool salvage_would_help(const std::string& binary_file) {
    try {
        ArchiveReader in(binary_file, nullptr);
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
        ArchiveBytes bytes(in.descriptor(), binary_file, in.size());
        const std::vector<std::string> base = unnamed_folder();
        const std::function<void(std::uint64_t)> passing;
        Scanner scanner(bytes, base, bytes.size() + SCAN_ALLOWANCE, passing);
        Framing found;
        return scanner.next(at + 1, found) == Scanner::FOUND;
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
