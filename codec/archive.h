// The archive codec: packs a folder tree into one .ostr file and extracts it again.
// It knows nothing of any user interface; every operation is synchronous, keeps no state
// between calls, and may run on any thread.
//
// The words the codec and its front ends use, one idea each:
//   archive   one .ostr file: a header, entries, and the end marker once a packing has
//             finished (codec/format.h). Named by a path, it is the "binary" of the calls'
//             names; given as an open descriptor, the caller's, it is the "fd".
//   entry     one file in an archive: its path, its size, its content and its digest.
//   pack      write a folder's files into an archive ("folder" is the source's name).
//   extract   write an archive's entries as files under a folder, checking each digest.
//   list      name the entries, reading the framing only.
//   verify    check everything extraction checks, writing nothing.
//   diff      compare an archive with a folder, entry by entry, by digest.
//   salvage   take what a damaged archive still holds whole, past a fault where it can.
//   framing   the fields around the content (lengths, paths, sizes, digests, markers);
//             a fault in them ends the reading, a digest mismatch does not.
//   the helper  a thread an operation starts beside the calling one for its own work
//             (hashing, reading ahead, writing, checking); none outlives the call.
//   failure   an Error below: a kind for front ends to decide on, and a text for people.
//   commit    give a finished archive its name, replacing what was there in one step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The only archive version written and the only one accepted.
inline constexpr std::uint32_t BINARY_FORMAT_VERSION = 1;

// The most file content either operation holds or moves in one step.
inline constexpr std::size_t CHUNK_SIZE = 1024 * 1024;

// The longest entry path, in bytes, that the packer writes and the extractor accepts. Linux
// takes a path of at most PATH_MAX (4,096) bytes *with* its terminating NUL, so 4,095 is
// the longest that can be created under the output folder in one call; the packer refuses
// longer ones, so that it never reports success for an archive that can't be extracted.
// The bound also caps what a hostile length field can make the extractor set aside.
inline constexpr std::uint64_t MAX_PATH_LENGTH = 4095;

// What ended an operation, for a front end to decide on; the text is for people only, and
// no front end looks into it.
enum class ErrorKind {
    // The archive's framing is broken, or the file is no archive of this version: nothing
    // after the fault can be read.
    CORRUPT,
    // An entry's content does not match its digest. The framing up to there is sound:
    // verify goes on past it to name them all.
    DIGEST_MISMATCH,
    // The archive ends inside an entry: in its path length, path, size, content or digest,
    // as a download or a copy that stopped early leaves it. The entries before are whole
    // as far as the framing goes; nothing after the cut can be read. A cut that falls
    // between two entries is no failure of its own: the end marker is missing.
    CUT_SHORT,
    // The archive has no end marker, where the caller vouches for it as a whole.
    NO_END_MARKER,
    // An entry path, or a name met while packing, that the codec will not write or store:
    // not UTF-8, empty, absolute, leading out of the folder (by "..", a symbolic link or a
    // mount point), or too long.
    PATH_REFUSED,
    // Something stands where the operation must write: a file where a new one is asked,
    // a file where a folder is needed or the other way round, something that is not a
    // regular file, a file with other hard links, or the archive being read.
    CLASH,
    // The system failed or refused: opening, reading, writing, space, permissions, limits,
    // memory; or the source changed while it was read.
    IO,
    // The ProgressObserver threw Cancelled.
    CANCELLED,
    // The call asked for something that can't be: an archive that is a folder or not a
    // regular file.
    USAGE,
};

// The failure of every operation. what() is prefix() and inner() together: prefix() is
// the operation's (one of the *_FAILED below), inner() says what ended it.
class Error : public std::runtime_error {
  public:
    Error(ErrorKind kind, const std::string& inner, const std::string& prefix = {})
        : std::runtime_error(prefix + inner), kind_(kind), prefix_(prefix), inner_(inner) {}

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& prefix() const noexcept { return prefix_; }
    const std::string& inner() const noexcept { return inner_; }

  private:
    ErrorKind kind_;
    std::string prefix_;
    std::string inner_;
};

// The failure of packing and extracting, the two conversions: every call that packs into
// an archive or extracts from one (a single entry to a descriptor included). Listing,
// verification and comparison throw Error itself.
class ConversionError : public Error {
  public:
    using Error::Error;
};

// What a ProgressObserver throws to stop the operation at the user's word; the operation
// then fails with ErrorKind::CANCELLED.
class Cancelled : public Error {
  public:
    Cancelled() : Error(ErrorKind::CANCELLED, "Cancelled") {}
};

// Each operation's prefix, which starts the text of its failures.
inline constexpr const char* PACKING_FAILED = "Conversion failed: ";
inline constexpr const char* EXTRACTION_FAILED = "Extraction failed: ";
inline constexpr const char* LISTING_FAILED = "Listing failed: ";
inline constexpr const char* VERIFICATION_FAILED = "Verification failed: ";
inline constexpr const char* COMPARISON_FAILED = "Comparison failed: ";
inline constexpr const char* SALVAGE_FAILED = "Salvage failed: ";

// How far a running operation has got. Bytes are content bytes read for packing, and
// archive bytes consumed for the operations that read an archive.
struct Progress {
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;  // the archive's size where one is read; 0 for packing
    std::uint64_t files_done = 0;
};

// An optional watcher of a running operation. It is called on the thread that called the
// operation, after every chunk and every entry, so one that draws must pace itself. What
// it throws ends the operation like any other failure.
class ProgressObserver {
  public:
    virtual ~ProgressObserver() = default;
    virtual void progress(const Progress& progress) = 0;
};

// How the packer opens its output and when it lets go of it. The front end chooses: the
// codec holds the one implementation of each.
enum class OutputMode {
    // Created or truncated in place; a failed packing leaves what it wrote, which reads as
    // an archive cut short.
    TRUNCATE_IN_PLACE,
    // Written as a new file with no name in the output's folder, which takes the output's
    // name only once the packing has succeeded, replacing what was there in one step. A
    // failure, or a signal that ends the process, leaves the old file as it was.
    REPLACE_ATOMICALLY,
    // The same, except that an existing output is never replaced: the packing then fails
    // with "File exists" and leaves it alone.
    CREATE_NEW,
};

// The order of the entries within each folder. Either way a folder's files come first,
// then each subfolder's whole subtree.
enum class EntryOrder {
    // As the file system lists them: it differs between file systems, and after a copy.
    LISTING,
    // By the bytes of their names, whatever the locale: the same tree gives the same
    // archive, byte for byte, wherever it is packed.
    NAME,
};

// What the archive can't hold and the packing met: an entry keeps a file's path and bytes,
// nothing else. Counted as the walk goes, from what it has looked at anyway, so that asking
// costs the packing nothing measurable. Times are not counted: every file loses its own, so
// a line about them would say the same thing after every packing.
struct PackReport {
    enum Kind {
        OWNER_ONLY,    // a file that only its owner may read: readable by others once extracted
        EXECUTE,       // a file with an execute bit
        PERMISSIONS,   // any other mode than rw-r--r-- or rw-rw-r--, setuid, setgid and sticky
        EMPTY_FOLDER,  // a folder with nothing in it, which extraction can't make again
        FOLDER_LINK,   // a symbolic link to a folder: neither stored nor entered
        FILE_LINK,     // a symbolic link to a file: stored as a copy of the file
        SPECIAL,       // a pipe, socket or device: passed over
        KINDS
    };
    // The paths below the packed folder, as entries name them, of the first few found.
    static constexpr std::size_t EXAMPLES = 3;
    struct Found {
        std::uint64_t count = 0;
        std::vector<std::string> examples;
    };
    std::array<Found, KINDS> found{};

    bool any() const;
    bool wants_example(Kind kind) const { return found[kind].examples.size() < EXAMPLES; }
    void note(Kind kind, const std::string& path) {
        if (wants_example(kind)) found[kind].examples.push_back(path);
        ++found[kind].count;
    }
    // The kinds that describe a regular file's mode, as stat(2) gives it.
    void note_mode(unsigned mode, const std::string& path);
};

// One line for each kind found, in the order of Kind, such as "Not kept: execute permission
// of 3 files (run.sh, tools/build, tools/test, …)"; paths are shown through escape_path.
std::vector<std::string> not_kept_lines(const PackReport& report);

struct PackOptions {
    OutputMode output = OutputMode::TRUNCATE_IN_PLACE;
    // The archive's data, and the folder entry that names it, are on disk before the call
    // returns; without it they may still be in the page cache, and a power cut can take them.
    // A sync or close that fails ends the packing at once, and is never tried again: the
    // failure is reported, the archive that REPLACE_ATOMICALLY would replace stays as it
    // was, and the new file is removed. One exception: where only the sync of the folder
    // fails, after REPLACE_ATOMICALLY gave the new archive its name, the new archive stays
    // (whole, its data on disk, its name perhaps not), since removing it would leave
    // neither.
    bool sync = true;
    // Listing order where not asked otherwise, as the main window has always packed.
    EntryOrder order = EntryOrder::LISTING;
    // Where given, receives the SHA-256 of every byte of the archive, once it is written.
    std::array<std::uint8_t, 32>* archive_digest = nullptr;
    // Threads that open and read files: 1, or more to have the others read small files
    // ahead, folders ahead of the one being packed; with three or more, they also write
    // large files into the archive at their places, and one writes the rest of it while the
    // packing goes on. 0 takes one a core this process was given (codec/cores.h). The
    // archive is the same, byte for byte, and so is any failure, for any number.
    unsigned readers = 0;
    // Filled in, where given, with what the archive does not keep; kept as it stands at a
    // failure.
    PackReport* report = nullptr;
    // 1 to 19: the archive is written compressed, at that zstd level (codec/zstd_frames.h),
    // on every core; the same tree and level give the same bytes on any number. 0: plain.
    int compression_level = 0;
};

// What an extraction takes from the archive, what it may replace, and when it lets go.
struct ExtractOptions {
    // Every file written and folder made is on disk before the call returns.
    bool sync = true;
    // Entry paths to take: each entry whose path is one of these, or lies beneath one as a
    // folder, compared by whole components ("a/b" takes "a/b/c" but not "a/bc"). Empty
    // takes every entry. The others are passed over, sought over where the archive can
    // seek, and still checked for framing; only the taken ones are judged and written.
    std::vector<std::string> chosen;
    // With an empty `chosen`, take no entry instead of every one: the archive is still
    // read through and checked as for any choice, and only the output folder is made. For
    // a list of paths that came out empty.
    bool nothing_chosen = false;
    // Fails on the first file that exists already instead of replacing it, leaving it as
    // it was.
    bool keep_old_files = false;
    // Threads that make and write files: 1, or more to share small files out to the others;
    // 0 takes one a core this process was given (codec/cores.h). The files left and the
    // failure met are the same for any number.
    unsigned writers = 0;
    // An output folder that the caller holds open (O_DIRECTORY, or O_PATH): the files go
    // beneath this descriptor, whatever now bears the name, and output_folder only names
    // it in messages. Nothing is created for it, and the descriptor stays the caller's.
    // -1 opens output_folder by its name, made if missing.
    int folder_fd = -1;
    // A compressed archive is read as the archive it holds; false takes only what begins as
    // an archive does, as the main window has always done.
    bool decompress = true;
};

// Packs every file under folder_path into output_file, which is created or truncated.
void folder_to_binary(const std::string& folder_path, const std::string& output_file);
void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      ProgressObserver* observer);
void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      const PackOptions& options, ProgressObserver* observer = nullptr);

// Packs a selection of files and folders into output_file, each under its own name (the
// last component of its path): a file as one entry, a folder as the entries below it. Two
// paths of the same name, or one with no name to give ("." or "/"), fail before the output
// is touched. Links among the paths are followed, as the folder of folder_to_binary is.
void paths_to_binary(const std::vector<std::string>& paths, const std::string& output_file,
                     const PackOptions& options, ProgressObserver* observer = nullptr);

// Whether `path` is a regular file that begins as an archive does, so that a front end can
// refuse to replace anything else without being told to. False for what can't be opened or
// read, and for what is not a regular file.
bool starts_as_archive(const std::string& path);
// The same for a compressed archive: a zstd stream whose content begins as an archive does.
bool starts_as_compressed_archive(const std::string& path);

// Where REPLACE_ATOMICALLY or CREATE_NEW packs into a folder whose file system can't make a
// file without a name, the packing writes a named temporary file beside the output. A
// handler of a signal that ends the process calls this to remove it: it uses unlink(2) only,
// and is async-signal-safe.
void remove_temporary_output() noexcept;

// Packs into `output_fd` instead, which stays the caller's: a pipe, a socket or a file
// opened by someone else; `name` stands for it in messages. It is written as it stands,
// whatever options.output says: nothing is truncated or replaced. options.sync syncs it
// where it is a file; a pipe has nothing to sync. The packing passes over the file the
// descriptor writes to, where it is one, as it passes over a named archive.
void folder_to_fd(const std::string& folder_path, int output_fd, const std::string& name,
                  const PackOptions& options = {}, ProgressObserver* observer = nullptr);

// Checks binary_file and writes its files under output_folder, created if missing.
void binary_to_folder(const std::string& binary_file, const std::string& output_folder);
void binary_to_folder(const std::string& binary_file, const std::string& output_folder,
                      ProgressObserver* observer);

// What a reader of an archive without its end marker is told: the packing that wrote it
// stopped, or the file was cut. Extraction still takes such an archive, entry by entry.
inline constexpr const char* NO_END_MARKER =
    "The archive has no end marker: it was cut short, or the packing that wrote it did not "
    "finish";

// The same with options. Returns the chosen paths that took no entry, in the order given,
// once every other chosen entry has been written.
std::vector<std::string> binary_to_folder(const std::string& binary_file,
                                          const std::string& output_folder,
                                          const ExtractOptions& options,
                                          ProgressObserver* observer = nullptr);

// Reads the archive from `input_fd` instead, from where it stands: a pipe as well as a
// file, and the descriptor stays the caller's. `name` stands for it in messages. Every
// check of a named archive holds.
std::vector<std::string> fd_to_folder(int input_fd, const std::string& name,
                                      const std::string& output_folder,
                                      const ExtractOptions& options = {},
                                      ProgressObserver* observer = nullptr);

// What salvage does besides extraction's work.
struct SalvageOptions {
    // A damaged entry (its framing whole, its content not matching its digest) is written
    // as "PATH.damaged" instead of being left out.
    bool keep_damaged = false;
    // As for extraction: what was written is on disk before the call returns.
    bool sync = true;
    // As ExtractOptions::writers.
    unsigned writers = 0;
    // As ExtractOptions::folder_fd: the folder to write into, held open by the caller, so
    // that what its name leads to by now does not matter.
    int folder_fd = -1;
};

// One thing a damaged archive did not give back, in archive order.
struct SalvageLoss {
    enum Kind {
        DAMAGED,        // `path`: framing whole, content not matching; `kept` under the
                        // name `text`, where extraction writes PATH, with ".damaged"
        UNREADABLE,     // bytes `first` to `last` (inclusive) of the archive held no entry
                        // that could be read and checked
        NOT_WRITTEN,    // `text`: a whole, genuine entry that extraction's checks refused or
                        // that could not be written (a file there already, a full disk)
        NO_END_MARKER,  // the archive ends without it: whatever followed the cut is gone
    };
    Kind kind;
    std::string path;  // as stored: show it through escape_path
    std::string text;
    bool kept = false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The one way a loss is said: "Corrupt: PATH", with " (kept as PATH.damaged)";
// "Lost: bytes A–B of the archive"; "Not written: " and why; "Lost: the end marker: the
// archive was cut short". Paths are escaped as escape_path shows them.
std::string describe_loss(const SalvageLoss& loss);

// What salvage's judging pass cost: every byte it read from the archive, and every byte it
// hashed, for the archive of `size` bytes it judged (of a compressed one, what its frames
// gave). The writing pass after it reads each entry it writes once more (see salvage_binary).
// The judging holds read <= salvage_read_bound(size) and hashed <= salvage_hash_bound(size).
struct SalvageWork {
    std::uint64_t size = 0;
    std::uint64_t read = 0;
    std::uint64_t hashed = 0;
};

// The most the judging pass of an archive of `size` bytes reads, and hashes, whatever the
// damage: a constant times the archive, and 64 MiB more for a small one.
inline constexpr std::uint64_t SALVAGE_ALLOWANCE = 64 * 1024 * 1024;
inline constexpr std::uint64_t salvage_read_bound(std::uint64_t size) { return 4 * size + SALVAGE_ALLOWANCE; }
inline constexpr std::uint64_t salvage_hash_bound(std::uint64_t size) { return 3 * size + SALVAGE_ALLOWANCE; }

struct SalvageSummary {
    std::uint64_t recovered = 0;  // files written, each matching its digest
    std::uint64_t damaged = 0;
    std::uint64_t not_written = 0;
    std::uint64_t unreadable_bytes = 0;
    // The entries found, whatever became of them. Where `counted` is false, unreadable bytes
    // or a missing end marker may have held more, and how many can't be known.
    std::uint64_t files = 0;
    bool counted = true;
    // The scan over damage stopped at its limit (see salvage_binary), and counted the rest
    // of the archive as unreadable.
    bool scan_limited = false;
    std::vector<SalvageLoss> losses;
    SalvageWork work;
    bool lost() const { return !losses.empty(); }
};

// Writes under output_folder every entry of binary_file that can be found and whose content
// matches its digest, and only those, with every path check of extraction; nothing that
// existed before is replaced, and of two entries that land on one path the later is written,
// as extraction leaves it. Where the framing breaks, it scans on for the earliest offset
// where a whole entry lies and matches its digest, and goes on from there. An archive stored
// as an entry's content is never taken apart: its own entry begins before any of its
// entries, and where that entry's framing is lost, the stored archive's header, met by the
// scan, has its entries passed over to its end marker. Fails, with "Salvage failed: ", only
// where nothing of an entry is to blame: the archive can't be opened or read, the output
// folder can't be made.
//
// It judges the whole archive first, writing nothing, then writes what it believes, so that
// no entry is written before its framing is: a damaged entry's once what follows it is (the
// end marker, or an entry that matches), a matching one at once. The judging is linear by
// construction: the scan tries each offset once, with a look at a length field; a candidate
// is hashed at once only where its end is followed by what could be framing, and otherwise
// only once the scan has found the next entry it can be sure of, and only where it ends
// before that one. All its reading and hashing are held to salvage_read_bound and
// salvage_hash_bound of the archive's size, whatever the damage, and reported in `work`;
// past them the rest is counted as unreadable (scan_limited). The writing reads each run of
// entries it writes once more, and again from after an entry that could not be written.
SalvageSummary salvage_binary(const std::string& binary_file, const std::string& output_folder,
                              const SalvageOptions& options = {},
                              ProgressObserver* observer = nullptr);

// Whether, after the first fault in binary_file's framing, an entry still lies whole and
// matching its digest: what salvage_binary would then recover. False where the framing is
// whole, or the header fails. The same scan, within the same bounds.
bool salvage_would_help(const std::string& binary_file);

// Whether binary_file, whose header passes, is damaged: its framing breaks somewhere, or
// an entry's content doesn't match its digest. It reads the archive through as verify does,
// without judging paths. False where the header fails, and where the framing is whole and
// every digest matches, so that a failure of extraction lay elsewhere (a path refused, a
// file that could not be written). What the observer throws ends it, and is thrown on.
bool archive_damaged(const std::string& binary_file, ProgressObserver* observer = nullptr);

// One entry as an archive stores it. The path is the stored bytes, unchecked: it may hold
// anything, so show it through escape_path.
struct ArchiveEntry {
    std::string path;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> digest{};
};

struct ListSummary {
    std::uint64_t files = 0;
    bool end_marker = false;  // false: the archive ends after its last whole entry
    // Where the archive is compressed: the compressed file's size, and the archive's it
    // holds; 0 for an archive that is not, and where a stream can't tell.
    std::uint64_t compressed_size = 0;
    std::uint64_t archive_size = 0;
};

// Calls on_entry for every entry, in archive order, reading the framing and seeking over
// the content. A compressed archive with a sound index is listed from the index alone, in
// the time it takes to read it; without one, it is read through. Fails, with LISTING_FAILED, where the framing fails as
// extraction would fail on it; entries before the fault have been handed out.
ListSummary list_binary(const std::string& binary_file,
                        const std::function<void(const ArchiveEntry&)>& on_entry,
                        ProgressObserver* observer = nullptr);

// What a listing checks beyond the framing.
struct ListOptions {
    // Judges every path as verification does, refusing one that extraction would refuse
    // (not UTF-8, absolute, leaving the folder, a name too long) or that clashes with
    // another (a file where a folder is needed, or the other way round), with verification's
    // text after the prefix. A listing that succeeds so is one whose every entry extraction
    // into a new folder would place, the digests apart; it still reads no content.
    bool judge_paths = false;
};

ListSummary list_binary(const std::string& binary_file,
                        const std::function<void(const ArchiveEntry&)>& on_entry,
                        const ListOptions& options, ProgressObserver* observer = nullptr);

ListSummary list_fd(int input_fd, const std::string& name,
                    const std::function<void(const ArchiveEntry&)>& on_entry,
                    ProgressObserver* observer = nullptr);

struct VerifySummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;  // content bytes
    // As for extraction, an archive without its end marker is not a failure here; a caller
    // that vouches for the archive as a whole refuses it (see NO_END_MARKER).
    bool end_marker = false;
    // As for ListSummary.
    std::uint64_t compressed_size = 0;
    std::uint64_t archive_size = 0;
};

// Checks everything extraction checks, writing nothing: it succeeds exactly when extracting
// binary_file into a new, empty folder would, apart from a path that leaves the folder and
// comes back in by the folder's own name, which only a named folder can take. A digest
// mismatch leaves the framing sound, so every corrupt entry is handed to on_corrupt (its
// stored path) and the check goes on; it then fails with DIGEST_MISMATCH,
// VERIFICATION_FAILED and a count. Any other fault fails at once with VERIFICATION_FAILED,
// and the kind and the text extraction would give.
VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string& path)>& on_corrupt = {},
                            ProgressObserver* observer = nullptr);

VerifySummary verify_fd(int input_fd, const std::string& name,
                        const std::function<void(const std::string& path)>& on_corrupt = {},
                        ProgressObserver* observer = nullptr);

// The verdict of a caller that vouches for the archive as a whole, as `ostr verify` and the
// task window do: extraction takes an archive whose packing did not finish, they must not.
// Throws Error(NO_END_MARKER) with VERIFICATION_FAILED and NO_END_MARKER's text where
// `summary` has no end marker.
void require_end_marker(const VerifySummary& summary);

// Writes the content of the entry whose path is `entry_path` (compared by whole
// components) to `output_fd`, then checks its digest: on a mismatch it fails with
// DIGEST_MISMATCH and "Extraction failed: File corruption detected in <path>", after every
// byte has been written. Where the archive holds the path more than once, the last entry is
// the one written, as extraction leaves it. The archive's framing is read to its end first,
// so a fault anywhere in it fails the call before any byte is written; from a pipe, the
// entry is held in an unnamed temporary file in $TMPDIR (or /tmp) meanwhile. From a
// compressed archive file with a sound index (for fd_entry_to_fd, open on a file and at its
// first byte), only the frames that hold the entry are read, its header checked against
// the index first: a fault elsewhere in the archive is then not seen, as one entry is all
// that is asked for. Returns false, having written nothing, where no entry has that path.
bool binary_entry_to_fd(const std::string& binary_file, const std::string& entry_path,
                        int output_fd, ProgressObserver* observer = nullptr);
bool fd_entry_to_fd(int input_fd, const std::string& name, const std::string& entry_path,
                    int output_fd, ProgressObserver* observer = nullptr);

// One way in which a folder differs from an archive.
struct Difference {
    enum Kind : char {
        MODIFIED = 'M',  // both hold a file, with other content
        DELETED = 'D',   // in the archive, not in the folder
        ADDED = 'A',     // in the folder, not in the archive
        TYPE = 'T',      // a folder in one where the other holds a file
    };
    Kind kind;
    std::string path;  // as the archive stores it, or relative to the folder
};

// Compares a folder with an archive by SHA-256, entry by entry, reading the archive's
// framing and digests but not its content, and the folder's files only where their sizes
// agree. The folder is walked by the packer's rules, so what packing would pass over is
// passed over here (pipes, sockets, devices, links to folders, the archive itself).
// Differences go to on_difference in archive order, then the additions in the folder's
// order; a type change covers everything below it. Says how many there were, and whether
// the archive had its end marker (see NO_END_MARKER). Fails with COMPARISON_FAILED on a
// malformed archive, as verification would, and on anything in the folder that can't be
// read.
struct DiffSummary {
    std::uint64_t differences = 0;
    bool end_marker = false;  // false: the archive ends after its last whole entry
};

DiffSummary diff_binary(const std::string& binary_file, const std::string& folder_path,
                        const std::function<void(const Difference&)>& on_difference,
                        ProgressObserver* observer = nullptr);
DiffSummary diff_fd(int input_fd, const std::string& name, const std::string& folder_path,
                    const std::function<void(const Difference&)>& on_difference,
                    ProgressObserver* observer = nullptr);

// The one way a path is shown, in listings and in every message: each control character
// and each byte that is not UTF-8 as \xHH, each format or separator character (bidi
// controls, zero-width characters, BOM, line and paragraph separators) as \u{202E}, and a
// backslash as \\, so that no path can move the cursor, reorder what follows it on the
// screen, or show the same as another path. An empty path shows as ''.
std::string escape_path(std::string_view path);

// A count as every message writes it, in English whatever the locale: "1,204"; and with
// the word that agrees with it: "1 file", "1,204 files".
std::string grouped(std::uint64_t n);
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace ostrel
