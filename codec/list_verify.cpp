// list_binary and verify_binary: read an archive through the same framing reader as
// extraction, and write nothing.

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "codec/archive.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

ListSummary list(ArchiveReader& in, const std::function<void(const ArchiveEntry&)>& on_entry) {
    ArchiveEntry entry;
    ListSummary summary;
    while (in.next_path(entry.path)) {
        entry.size = in.read_size(entry.path);
        in.skip_content(entry.size);
        // As for extraction, a digest cut short by the archive's end is a corrupt entry.
        if (!in.read_digest(entry.digest))
            throw std::runtime_error("File corruption detected in " + escape_path(entry.path));
        on_entry(entry);
        ++summary.files;
        in.entry_done();
    }
    in.expect_end();
    in.close();
    summary.end_marker = in.end_marker();
    return summary;
}

// The set of paths seen, as fixed-size keys in one open-addressed table: 8 bytes a path,
// where the paths themselves (and every folder above each) can take thousands of times
// the archive's size. A key is 62 bits of a salted SHA-256 chain over the path's
// components, plus whether the path is a file or a folder. Two paths can share a key only
// by chance, one pair in about 2^62, and the salt is drawn afresh for each run, so no
// archive can be made to collide; and a shared key can only make verification fail where
// extraction would not, never pass what extraction refuses.
class PathKeys {
  public:
    enum Kind : std::uint64_t { FILE = 0, FOLDER = 1 };

    // `expected` keys are room enough for the usual archive, so that it grows in no step.
    explicit PathKeys(std::size_t expected) { allocate(std::max<std::size_t>(expected, 1024)); }

    // The kind stored under the path's key, after storing `kind` there if it held none.
    Kind place(std::uint64_t hash, Kind kind) {
        const std::uint64_t path = (hash & ~std::uint64_t{3}) | 2;  // never 0, an empty slot
        for (std::size_t i = home(path);; i = i + 1 == capacity_ ? 0 : i + 1) {
            if (slots_[i] == 0) {
                slots_[i] = path | kind;
                if (++count_ > capacity_ / 10 * 9) grow();
                return kind;
            }
            if ((slots_[i] & ~std::uint64_t{1}) == path) return static_cast<Kind>(slots_[i] & 1);
        }
    }

  private:
    struct Free {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };

    // calloc: the pages of a large table come zeroed from the kernel and count towards the
    // process's memory only as keys land in them.
    void allocate(std::size_t capacity) {
        slots_.reset(static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t))));
        if (!slots_) throw std::bad_alloc();
        capacity_ = capacity;
        count_ = 0;
    }

    // Any table size, not only powers of two, so that growth comes in steps of a half.
    std::size_t home(std::uint64_t path) const {
        __extension__ using Wide = unsigned __int128;
        return static_cast<std::size_t>((static_cast<Wide>(path) * capacity_) >> 64);
    }

    void grow() {
        std::unique_ptr<std::uint64_t[], Free> old = std::move(slots_);
        std::size_t old_capacity = capacity_;
        allocate(old_capacity + old_capacity / 2);
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i] == 0) continue;
            std::size_t j = home(old[i] & ~std::uint64_t{1});
            while (slots_[j] != 0) j = j + 1 == capacity_ ? 0 : j + 1;
            slots_[j] = old[i];
            ++count_;
        }
    }

    std::unique_ptr<std::uint64_t[], Free> slots_;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

// What extraction into a new, empty folder would find there when it comes to each entry:
// the files and folders the entries before it have made. Extraction fails where a file
// stands in the place of a folder it needs, or a folder in the place of its file, and the
// file system refuses a name longer than NAME_MAX; the same is refused here. Each path is
// walked once, component by component, and the folders it shares with the entry before it
// (entries of one folder come together) are taken from there.
class EmptyFolder {
  public:
    explicit EmptyFolder(std::uint64_t archive_size)
        : keys_(static_cast<std::size_t>(std::min<std::uint64_t>(archive_size / MIN_ENTRY, 1 << 23))) {
        if (::getrandom(salt_.data(), salt_.size(), 0) != static_cast<ssize_t>(salt_.size()))
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    }

    void place(const std::string& target) {
        std::size_t shared = 0;  // folders of the last entry that this one shares
        for (std::size_t from = 0; shared < folders_.size(); ++shared) {
            std::size_t end = folders_[shared].end;
            if (end >= target.size() || target[end] != '/' ||
                target.compare(from, end - from, last_, from, end - from) != 0)
                break;
            from = end;
        }
        folders_.resize(shared);
        Chain chain = shared == 0 ? salt_ : folders_.back().chain;
        for (std::size_t start = shared == 0 ? 0 : folders_.back().end + 1;;) {
            std::size_t slash = target.find('/', start);
            std::size_t end = slash == std::string::npos ? target.size() : slash;
            if (end - start > NAME_MAX) throw system_error(target.substr(0, end), ENAMETOOLONG);
            chain = next(chain, std::string_view(target).substr(start, end - start));
            if (slash == std::string::npos) {
                if (keys_.place(key_of(chain), PathKeys::FILE) != PathKeys::FILE)
                    throw system_error(target, EISDIR);
                break;
            }
            if (keys_.place(key_of(chain), PathKeys::FOLDER) != PathKeys::FOLDER)
                throw system_error(target.substr(0, end), ENOTDIR);
            folders_.push_back({end, chain});
            start = slash + 1;
        }
        last_ = target;
    }

  private:
    using Chain = std::array<std::uint8_t, 16>;
    struct Folder {
        std::size_t end;  // of its path in last_
        Chain chain;
    };
    // Path length, one byte of path, size and digest.
    static constexpr std::uint64_t MIN_ENTRY = format::LENGTH_SIZE * 2 + 1 + format::DIGEST_SIZE;

    Chain next(const Chain& chain, std::string_view component) {
        sha_.start();
        sha_.update(chain.data(), chain.size());
        sha_.update(component.data(), component.size());
        format::Digest digest = sha_.finish();
        Chain out;
        std::copy_n(digest.begin(), out.size(), out.begin());
        return out;
    }

    static std::uint64_t key_of(const Chain& chain) { return format::get_be(chain.data(), 8); }

    PathKeys keys_;
    Chain salt_;
    Sha256 sha_;
    std::string last_;              // the entry before, as placed
    std::vector<Folder> folders_;   // its folders, outermost first
};

VerifySummary verify(ArchiveReader& in, const std::function<void(const std::string&)>& on_corrupt) {
    const std::vector<std::string> base = unnamed_folder();
    EmptyFolder folder(in.size());
    VerifySummary summary;
    std::uint64_t corrupt = 0;
    std::string path;
    while (in.next_path(path)) {
        folder.place(checked_entry_path(path, base));
        std::uint64_t size = in.read_size(path);
        format::Digest computed = in.read_content(size, [](const std::uint8_t*, std::size_t) {});
        format::Digest stored;
        // The framing is sound after a mismatch, so the check goes on to name them all.
        if (!in.read_digest(stored) || stored != computed) {
            ++corrupt;
            if (on_corrupt) on_corrupt(path);
        }
        ++summary.files;
        summary.bytes += size;
        in.entry_done();
    }
    in.expect_end();
    in.close();
    if (corrupt > 0)
        throw std::runtime_error(std::to_string(corrupt) + " of " + std::to_string(summary.files) +
                                 (summary.files == 1 ? " file is" : " files are") + " corrupt");
    summary.end_marker = in.end_marker();
    return summary;
}

bool entry_to_stream(ArchiveReader& in, const std::string& entry_path, int output_fd) {
    const EntryChoice wanted({entry_path});
    std::string path;
    while (in.next_path(path)) {
        if (!wanted.names(path)) {
            in.pass_over(path);
            in.entry_done();
            continue;
        }
        std::uint64_t size = in.read_size(path);
        const std::string shown_output = "standard output";
        format::Digest computed =
            in.read_content(size, [&](const std::uint8_t* data, std::size_t n) {
                write_all(output_fd, data, n, shown_output);
            });
        format::Digest stored;
        if (!in.read_digest(stored) || stored != computed)
            throw std::runtime_error("File corruption detected in " + escape_path(path));
        in.entry_done();
        in.drain();
        return true;
    }
    in.expect_end();
    return false;
}

}  // namespace

ListSummary list_binary(const std::string& binary_file,
                 const std::function<void(const ArchiveEntry&)>& on_entry,
                 ProgressObserver* observer) {
    return read_archive(
        "Listing failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return list(in, on_entry); });
}

ListSummary list_stream(int input_fd, const std::string& name,
                 const std::function<void(const ArchiveEntry&)>& on_entry,
                 ProgressObserver* observer) {
    return read_archive(
        "Listing failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return list(in, on_entry); });
}

VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string&)>& on_corrupt,
                            ProgressObserver* observer) {
    return read_archive(
        "Verification failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return verify(in, on_corrupt); });
}

VerifySummary verify_stream(int input_fd, const std::string& name,
                            const std::function<void(const std::string&)>& on_corrupt,
                            ProgressObserver* observer) {
    return read_archive(
        "Verification failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return verify(in, on_corrupt); });
}

bool binary_entry_to_stream(const std::string& binary_file, const std::string& entry_path,
                            int output_fd, ProgressObserver* observer) {
    return read_archive(
        "Extraction failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return entry_to_stream(in, entry_path, output_fd); });
}

bool stream_entry_to_stream(int input_fd, const std::string& name, const std::string& entry_path,
                            int output_fd, ProgressObserver* observer) {
    return read_archive(
        "Extraction failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return entry_to_stream(in, entry_path, output_fd); });
}

}  // namespace ostrel
