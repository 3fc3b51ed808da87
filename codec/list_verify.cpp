// list_binary and verify_binary: read an archive through the same framing reader as
// extraction, and write nothing.

#include <climits>
#include <cstring>
#include <unordered_set>

#include "codec/archive.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

void list(ArchiveReader& in, const std::function<void(const ArchiveEntry&)>& on_entry) {
    ArchiveEntry entry;
    while (in.next_path(entry.path)) {
        entry.size = in.read_size(entry.path);
        in.skip_content(entry.size);
        // As for extraction, a digest cut short by the archive's end is a corrupt entry.
        if (!in.read_digest(entry.digest))
            throw std::runtime_error("File corruption detected in " + printable(entry.path));
        on_entry(entry);
        in.entry_done();
    }
    in.expect_end();
    in.close();
}

// What extraction into a new, empty folder would find there when it comes to each entry:
// the files and folders the entries before it have made. Extraction fails where a file
// stands in the place of a folder it needs, or a folder in the place of its file, and the
// file system refuses a name longer than NAME_MAX; the same is refused here.
class EmptyFolder {
  public:
    void place(const std::string& target) {
        for (std::size_t start = 0;;) {
            std::size_t slash = target.find('/', start);
            std::size_t end = slash == std::string::npos ? target.size() : slash;
            if (end - start > NAME_MAX) throw system_error(target.substr(0, end), ENAMETOOLONG);
            if (slash == std::string::npos) break;
            std::string folder = target.substr(0, slash);
            if (files_.contains(folder)) throw system_error(folder, ENOTDIR);
            folders_.insert(std::move(folder));
            start = slash + 1;
        }
        if (folders_.contains(target)) throw system_error(target, EISDIR);
        files_.insert(target);
    }

  private:
    std::unordered_set<std::string> files_;
    std::unordered_set<std::string> folders_;
};

VerifySummary verify(ArchiveReader& in, const std::function<void(const std::string&)>& on_corrupt) {
    const std::vector<std::string> base = unnamed_folder();
    EmptyFolder folder;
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
            throw std::runtime_error("File corruption detected in " + printable(path));
        in.entry_done();
        in.drain();
        return true;
    }
    in.expect_end();
    return false;
}

}  // namespace

void list_binary(const std::string& binary_file,
                 const std::function<void(const ArchiveEntry&)>& on_entry,
                 ProgressObserver* observer) {
    read_archive(
        "Listing failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { list(in, on_entry); });
}

void list_stream(int input_fd, const std::string& name,
                 const std::function<void(const ArchiveEntry&)>& on_entry,
                 ProgressObserver* observer) {
    read_archive(
        "Listing failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { list(in, on_entry); });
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

std::string escape_path(std::string_view path) { return shown(path); }

}  // namespace ostrel
