// An archive's tree whose file content is handed out only as checked: what a mount, or a
// window that opens one file of a large archive, reads from an ArchiveIndex.
//
// The rule: no byte leaves here that was not proven to be the checked one. A file's first
// read checks its whole entry against the stored digest, and keeps, beside the verdict,
// a tag of each PIECE of its content: a keyed tag under a key drawn for this index alone,
// which nobody outside the process knows or sees, so that nobody who can change the
// archive can make other bytes carry it. Every later read of the content reads whole
// pieces again and hands them out only where their tags agree; where one does not, the
// file is damaged from then on. A verdict is therefore never trusted for bytes read after
// it: media that rot below the file system, a writer through a shared mapping (which moves
// no mtime) and a writer that puts the mtime back are all caught at the piece they touch.
//
// The content comes through a ContentSource, so that a decompressing source can stand
// under the index as well as the archive file itself.
//
// Checking ahead: files that follow an opened one in archive order are checked on helpers
// of the ordered-work primitive (codec/ordered_work.h) while the opened one is read, as a
// copy or a grep opens them next, and their content is then handed to the watch, proven
// again. stop() ends that: each check in progress gives up at its next chunk, and nothing
// is checked after.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/archive_index.h"

namespace ostrel {

// Where an index reads an archive's bytes.
class ContentSource {
  public:
    virtual ~ContentSource() = default;
    // Up to `size` bytes at `offset` of the archive; fewer only where it ends first. A
    // failure to read throws an Error of kind IO.
    virtual std::size_t read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size) = 0;
};

// The archive file itself, read positionally through a descriptor that stays the caller's.
class FileSource : public ContentSource {
  public:
    FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size) override;

  private:
    int fd_;
    std::string name_;
};

class CheckedIndex {
  public:
    using Node = ArchiveIndex::Node;
    enum class Verdict : std::uint8_t { UNCHECKED = 0, INTACT = 1, DAMAGED = 2 };

    // A file's content is proven in pieces of this size, from its start; a file up to this
    // size is one piece. Smaller pieces cost more tags; larger ones, more to read again
    // for a small read that misses.
    static constexpr std::size_t PIECE = 256 * 1024;
    // A file up to this size is checked in one read, and handed to `checked` whole.
    static constexpr std::uint64_t SMALL = 128 * 1024;

    // What the reader of the checks is told, on whichever thread checks. `checked` is handed
    // a file's content once its verdict is kept and proven again (a mount puts it in the
    // page cache), never while a lock is held that a read of the file may wait for: the
    // kernel holds the pages of a read it waits for, and a store into them waits for the
    // read. `refused`: a file did not pass, so that what was handed on goes again.
    struct Watch {
        std::function<void(Node, std::uint64_t at, const std::uint8_t* data, std::size_t size)> checked;
        std::function<void(Node)> refused;
        // Asked at each chunk of a check: true where nobody will read the files any more,
        // and checks give up.
        std::function<bool()> abandoned;
    };

    // Small files checked together, with their content kept for whoever handed them in.
    struct SmallFiles {
        std::vector<std::uint8_t> bytes;  // the entries read, as they lie in the archive
        struct Intact {
            Node file;
            std::size_t at;  // of its content in `bytes`
        };
        std::vector<Intact> intact;  // checked here and found intact
    };

    // Reads content through `source`, which must outlive the index; `helpers` check ahead
    // where it is above 0.
    CheckedIndex(ArchiveIndex&& index, ContentSource& source, Watch watch, unsigned helpers);
    ~CheckedIndex();
    CheckedIndex(const CheckedIndex&) = delete;
    CheckedIndex& operator=(const CheckedIndex&) = delete;

    const ArchiveIndex& index() const { return index_; }

    // The file's verdict, checked now where none is kept, then kept; none where the check
    // gave up (stop() or Watch::abandoned). Two first reads of one file check it once: the
    // second waits. A failed read of the archive throws.
    std::optional<Verdict> verdict(Node file);
    // The verdict kept, without checking.
    Verdict kept(Node file) const;

    // Checks the small files (up to SMALL) among `files` that have no verdict yet, in as few
    // reads as the archive allows: entries that lie close together are read at once. Those
    // found intact keep their content in `out`, for the caller to hand on. It stops once
    // `out` holds 16 MiB; the files after are left to their first read.
    void check_small(std::span<const Node> files, SmallFiles& out);

    // Copies `size` bytes of the file from `at` into `out`, each piece they touch read
    // again and proven against its tag; returns how many (fewer only at the file's end),
    // or none where a piece is no longer what was checked: the file is DAMAGED from then
    // on. Only for a file whose verdict is INTACT.
    std::optional<std::size_t> read(Node file, std::uint64_t at, std::uint8_t* out, std::size_t size);

    // Checks the files after `opened` in archive order on the helpers, a few and a bounded
    // size of them, where they have no verdict yet, and hands on their content; and where
    // `opened` is being read up to `read_to`, its own content after that. Any thread may
    // call it.
    void check_ahead(Node opened, std::optional<std::uint64_t> read_to = std::nullopt);

    // Ends every check, now and later: those in progress give up at their next chunk, and
    // the helpers are gone when it returns.
    void stop();

  private:
    using Tag = std::array<std::uint8_t, 16>;
    struct Ahead;

    std::optional<bool> check_one_small(Node file);
    std::optional<bool> check_large(Node file);
    bool small_intact(Node file, const std::uint8_t* entry);
    void warm(Node file, std::uint64_t from);
    bool giving_up() const;
    Tag piece_tag(Node file, std::uint64_t piece, const std::uint8_t* data, std::size_t size) const;
    bool proven(Node file, std::uint64_t piece, const std::uint8_t* data, std::size_t size) const;

    ArchiveIndex index_;
    ContentSource& source_;
    Watch watch_;
    std::array<std::uint8_t, 32> key_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> verdicts_;
    // Written before the verdict that makes them valid is published, read after it: a
    // file of one piece keeps its tag inline, a larger one an array of them. Allocated
    // zeroed and untouched, so that a million files nobody reads cost no memory.
    struct Free {
        void operator()(void* p) const;
    };
    std::unique_ptr<Tag[], Free> single_;
    std::unique_ptr<Tag*[], Free> pieces_;
    std::array<std::mutex, 64> checking_, checking_small_;  // see verdict()
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Ahead> ahead_;
};

}  // namespace ostrel
