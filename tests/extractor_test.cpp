// binary_to_folder against malformed and hostile archives, and round trips of real trees.
// Every archive is built from its bytes inside the test that reads it, and every case looks
// at what is left on disk as well as at the failure text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/ordered_work.h"
#include "codec/archive_index.h"
#include "codec/extractor.h"
#include "codec/list_verify.h"
#include "codec/reader.h"
#include "codec/posix_file.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using namespace std::string_literals;
using Files = std::vector<std::pair<std::string, Bytes>>;
using Paths = std::vector<std::string>;

const std::string FAILED = "Extraction failed: ";

// What a case expects of binary_to_folder. A text the system fixes is compared whole; where
// the wording is ours, only the pieces that must appear in it (the path, the cause) are.
struct Expect {
    enum Kind { SUCCESS, EXACT, HOLDING } kind = SUCCESS;
    std::string inner;
    std::vector<std::string> pieces;
};
Expect succeeds() { return {}; }
Expect fails_with(std::string inner) { return {Expect::EXACT, std::move(inner), {}}; }
Expect fails_holding(std::vector<std::string> pieces) {
    return {Expect::HOLDING, "", std::move(pieces)};
}

void check(const std::string& error, const Expect& want);
void check(const Failure& failure, const Expect& want) { check(failure.text(), want); }

void check(const std::string& error, const Expect& want) {
    switch (want.kind) {
        case Expect::SUCCESS:
            EXPECT_EQ(error, "");
            break;
        case Expect::EXACT:
            EXPECT_EQ(error, FAILED + want.inner);
            break;
        case Expect::HOLDING:
            EXPECT_TRUE(error.starts_with(FAILED) && error.size() > FAILED.size())
                << '"' << error << '"';
            for (const auto& piece : want.pieces)
                EXPECT_NE(error.find(piece), std::string::npos)
                    << '"' << error << "\" lacks \"" << piece << '"';
            break;
    }
}

// The same archive fed through a pipe, the stream named as the file is, must meet the same
// verdict, with the same text, and leave the same files. Only where `out` is still to be
// made, with no trap planted: the file's extraction is undone and the pipe's goes to the
// same place, since a path may come back in by the folder's own name.
Failure extract(const fs::path& archive, const fs::path& out) {
    // Without throwing where a file stands in the way of the path.
    auto present = [](const fs::path& path) {
        std::error_code ignored;
        return fs::exists(fs::symlink_status(path, ignored));
    };
    const bool fresh = !out.empty() && !present(out) && fs::is_regular_file(archive);
    const Failure error = failure_of([&] { binary_to_folder(archive, out); });
    if (!fresh) return error;
    SCOPED_TRACE("the same archive through a pipe");
    const bool made = present(out);
    const std::vector<std::string> paths = made ? tree_paths(out) : std::vector<std::string>{};
    const auto files = made ? tree_files(out) : std::vector<std::pair<std::string, Bytes>>{};
    if (made) fs::remove_all(out);
    const std::string piped = error_reading_pipe(
        read_file(archive), [&](int fd) { fd_to_folder(fd, archive.string(), out.string()); });
    EXPECT_EQ(piped, error.text());
    EXPECT_EQ(present(out), made);
    if (made) {
        EXPECT_EQ(tree_paths(out), paths);
        EXPECT_EQ(tree_files(out), files);
    }
    return error;
}

// Sets the child's limit of open descriptors as `ulimit -n` sets it for a command started
// from a shell that holds only the standard three: `limit - 3` more can be opened. What
// this process holds already (its sanitizers' own pipes, say) is left open and not counted.
void limit_descriptors_as_a_shell_would(rlim_t limit) {
    rlim_t free = 0;
    int fd = 3;
    for (; free < limit - 3; ++fd)
        if (::fcntl(fd, F_GETFD) == -1) ++free;
    const rlimit as_set{static_cast<rlim_t>(fd), static_cast<rlim_t>(fd)};
    if (::setrlimit(RLIMIT_NOFILE, &as_set) != 0) throw std::runtime_error("setrlimit failed");
}

// The house form of a file-system failure.
std::string os_error(const fs::path& path, int err) {
    return path.string() + ": " + std::strerror(err);
}

// Content whose every byte depends on its offset, so a chunk written twice, dropped or
// shifted shows. 251 is prime, so the pattern never lines up with CHUNK_SIZE.
Bytes pattern(std::size_t size) {
    Bytes out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7919 % 251);
    return out;
}

Bytes entry_with_digest(const Bytes& path, const Bytes& content, const Bytes& digest) {
    return be64(path.size()) + path + be64(content.size()) + content + digest;
}

std::uint64_t from_be64(const Bytes& bytes) {
    std::uint64_t value = 0;
    for (unsigned char c : bytes) value = value << 8 | c;
    return value;
}

Paths sorted(Paths paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

class WorkingDirectory {
  public:
    explicit WorkingDirectory(const fs::path& path) : old_(fs::current_path()) {
        fs::current_path(path);
    }
    ~WorkingDirectory() { fs::current_path(old_); }

  private:
    fs::path old_;
};

class Umask {
  public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 07777;
}

// The index a mount is built from judges an archive's structure as verify does and leaves
// its content alone: it fails with verify's kind and text where verify fails for anything
// but digests, and is built wherever verify fails only on them. A cut that leaves the last
// entry's content short, or its digest, leaves that entry whole in the framing, damaged,
// and the index takes it so: its last file then reaches past the archive's end.
void expect_index_agrees(const fs::path& archive, const Failure& verified) {
    SCOPED_TRACE("the index agrees with verify");
    FileHandle fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // never mounted
    bool cut_in_a_file = false;
    const Failure indexed = failure_of([&] {
        ArchiveIndex index(fd.get(), archive.string(), "Indexing failed: ");
        for (ArchiveIndex::Node node = 0; node < index.nodes(); ++node)
            if (!index.is_folder(node) &&
                (!index.digest_whole(node) ||
                 index.offset(node) + index.size(node) > static_cast<std::uint64_t>(st.st_size)))
                cut_in_a_file = true;
    });
    if (!verified.failed || verified.is(ErrorKind::DIGEST_MISMATCH)) {
        EXPECT_FALSE(indexed.failed) << indexed.text();
    } else if (verified.is(ErrorKind::CUT_SHORT) && !indexed.failed) {
        EXPECT_TRUE(cut_in_a_file) << verified.text();
    } else {
        EXPECT_EQ(indexed.kind, verified.kind) << indexed.text();
        EXPECT_EQ(indexed.text(), "Indexing failed: " + verified.inner);
    }
}

// A clash of two entries' paths, with the system's word for it (`err`), or none (0).
void expect_clash(const Failure& error, int err) {
    if (err == 0) {
        EXPECT_FALSE(error.failed) << error.text();
        return;
    }
    EXPECT_TRUE(error.is(ErrorKind::CLASH)) << error.text();
    EXPECT_NE(error.text().find(std::strerror(err)), std::string::npos) << error.text();
}

// Verification promises extraction's verdict for a new, empty output folder, without writing
// a byte. Given what extracting `archive` into `output`, such a folder, gave, this checks
// that verify agrees: on content it fails on content; on the framing or a path with
// extraction's kind and words, but that a path the system refuses is named in `output` by
// extraction and as stored by verify. A clash or a system failure is met where extraction
// writes, and told from there, which verify knows nothing of: where verify fails too, it is
// of that kind.
void expect_verify_agrees(const fs::path& archive, const Failure& extracted, const fs::path& output) {
    SCOPED_TRACE("verify agrees with extraction");
    const Paths before = tree_paths(archive.parent_path());
    const Failure verified = failure_of([&] { verify_binary(archive); });
    EXPECT_EQ(tree_paths(archive.parent_path()), before);
    EXPECT_EQ(
        error_reading_pipe(read_file(archive), [&](int fd) { verify_fd(fd, archive.string()); }),
        verified.text())
        << "verifying from a pipe";
    expect_index_agrees(archive, verified);
    if (!extracted.failed) {
        EXPECT_FALSE(verified.failed) << verified.text();
        return;
    }
    if (extracted.is(ErrorKind::CLASH) || extracted.is(ErrorKind::IO)) {
        if (verified.failed) {
            EXPECT_EQ(verified.kind, extracted.kind) << verified.text();
        }
        return;
    }
    EXPECT_TRUE(verified.failed);
    EXPECT_EQ(verified.prefix, VERIFICATION_FAILED);
    // Extraction stops at the first corrupt entry; verify goes on past it, and may meet a
    // cut. Extraction keeps the window's words for a cut, verify says it is one.
    if (extracted.is(ErrorKind::DIGEST_MISMATCH)) {
        EXPECT_TRUE(verified.is(ErrorKind::DIGEST_MISMATCH) || verified.is(ErrorKind::CUT_SHORT))
            << verified.text();
        return;
    }
    EXPECT_EQ(verified.kind, extracted.kind) << verified.text();
    if (extracted.is(ErrorKind::CUT_SHORT)) return;
    if (extracted.is(ErrorKind::PATH_REFUSED) && extracted.inner == (output / verified.inner).string()) return;
    EXPECT_EQ(verified.inner, extracted.inner);
}

TEST(ExtractHeader, IsCheckedBeforeAnythingIsCreated) {
    struct Case {
        const char* name;
        Bytes archive;
        Expect expect;
    };
    const Case cases[] = {
        {"empty file", "", fails_holding({"File is too short to be an archive: ", "/t.ostr"})},
        {"three bytes", "OST", fails_holding({"File is too short to be an archive: ", "/t.ostr"})},
        {"seven bytes", HEADER.substr(0, 7), fails_holding({"File is too short to be an archive: ", "/t.ostr"})},
        {"wrong magic", "XSTR" + be32(1) + END, fails_with("Invalid file format")},
        {"magic in lower case", "ostr" + be32(1) + END, fails_with("Invalid file format")},
        {"magic is judged before the version", "XSTR" + be32(2) + END,
         fails_with("Invalid file format")},
        {"version 2", "OSTR" + be32(2) + END, fails_with("Unsupported version")},
        {"version 0", "OSTR" + be32(0) + END, fails_with("Unsupported version")},
        {"version 1 little-endian", "OSTR\x01\0\0\0"s + END, fails_with("Unsupported version")},
        {"the end marker alone", END, fails_with("Unsupported version")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "t.ostr", c.archive);
        const Failure error = extract(tmp / "t.ostr", tmp / "out/nested");
        check(error, c.expect);
        EXPECT_FALSE(fs::exists(tmp / "out"));
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out/nested");
    }
}

// Found by the fuzz target: after a corrupt entry, verify tells a cut with how many of the
// files before it are whole, counting the corrupt one out. The index reads no content, so
// it can't count it out; it names the same entry and the same place of the cut.
TEST(ExtractIndex, TellsACutAfterACorruptEntryWhereVerifyDoes) {
    TempDir tmp;
    const Bytes cut = entry("c", "content");
    write_file(tmp / "t.ostr", HEADER + entry_with_wrong_digest("a", "1") + entry("b", "2") +
                                   cut.substr(0, cut.size() - 40));
    const Failure verified = failure_of([&] { verify_binary(tmp / "t.ostr"); });
    FileHandle fd(::open((tmp / "t.ostr").c_str(), O_RDONLY | O_CLOEXEC));
    const Failure indexed = failure_of([&] { ArchiveIndex index(fd.get(), tmp / "t.ostr", VERIFICATION_FAILED); });
    const std::string place = "Verification failed: The archive is cut short: it ends in entry 3 (c), in its size; ";
    EXPECT_EQ(verified.text(), place + "1 of the 2 files before it is whole");
    EXPECT_EQ(indexed.text(), place + "the 2 files before it are whole");
    EXPECT_TRUE(indexed.is(ErrorKind::CUT_SHORT));
}

// Found by the fuzz target: extraction reads an entry's size before it makes the file, so
// with the archive cut after a path whose name the file system can't take, it tells the
// cut. Verify and the index judge in the same order.
TEST(ExtractIndex, VerifyMeetsACutBeforeANameTooLong) {
    TempDir tmp;
    const Bytes last = "d/" + Bytes(300, 'n');
    write_file(tmp / "t.ostr", HEADER + entry("a", "1") + be64(last.size()) + last);
    const Failure extracted = failure_of([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); });
    const Failure verified = failure_of([&] { verify_binary(tmp / "t.ostr"); });
    FileHandle fd(::open((tmp / "t.ostr").c_str(), O_RDONLY | O_CLOEXEC));
    const Failure indexed = failure_of([&] { ArchiveIndex index(fd.get(), tmp / "t.ostr", VERIFICATION_FAILED); });
    EXPECT_TRUE(extracted.is(ErrorKind::CUT_SHORT)) << extracted.text();
    EXPECT_EQ(verified.kind, extracted.kind) << verified.text();
    EXPECT_EQ(indexed.text(), verified.text());
}

// Found by the fuzz target: extraction opens a file's folder by its whole path, and makes
// the folders one by one only where that finds one missing. So a folder's name too long for
// the file system is told with the file's folder where every folder before it is there, and
// with the path up to the name where one is not; verify and the index name the same path.
TEST(ExtractIndex, VerifyNamesAFolderTooLongAsExtractionDoes) {
    const Bytes L(300, 'L');
    const std::vector<std::vector<std::string>> archives = {
        {L + "/f/g"},
        {"d/x", "d/" + L + "/f/g"},
        {"a/" + L + "/f"},
        {"d/docs/s/f", "d/s/" + L + "/s/d/f"},
        {"d/x", "d/" + L},
    };
    for (const auto& paths : archives) {
        SCOPED_TRACE(paths.back().substr(0, 12));
        TempDir tmp;
        Bytes archive = HEADER;
        for (const std::string& path : paths) archive += entry(path, "x");
        write_file(tmp / "t.ostr", archive + END);
        const Failure extracted = failure_of([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); });
        const Failure verified = failure_of([&] { verify_binary(tmp / "t.ostr"); });
        FileHandle fd(::open((tmp / "t.ostr").c_str(), O_RDONLY | O_CLOEXEC));
        const Failure indexed = failure_of([&] { ArchiveIndex index(fd.get(), tmp / "t.ostr", VERIFICATION_FAILED); });
        EXPECT_TRUE(extracted.is(ErrorKind::PATH_REFUSED)) << extracted.text();
        EXPECT_EQ((tmp / "out" / verified.inner).string(), extracted.inner);
        EXPECT_EQ(indexed.text(), verified.text());
    }
}

// A reader fills its buffer a half at a time, so an end marker can end exactly where a half
// does, and the bytes after it lie in the next one: the check for them must look there too.
// The end marker here ends at each multiple of every half a reader of the archive takes (one
// helper and several, extraction with one writer and two), and one or eight bytes follow it.
// The entries hold no content, so that no reader seeks and the halves start at 0; from a
// pipe the same bytes come in two writes, split where the marker ends.
TEST(ExtractFraming, ExtraDataAfterTheEndMarkerAtEveryBufferBoundary) {
    const std::size_t halves[] = {reader_half(1), reader_half(2), reader_half(cores()),
                                  (CHUNK_SIZE - CHUNK_SIZE / 4) / 2};
    std::set<std::size_t> ends;
    for (std::size_t half : halves)
        for (std::size_t k = 1; k <= 3; ++k) ends.insert(k * half);

    // Entries of `length` bytes of path: one path for all but the last, so that extraction
    // writes few files, and another for the last, whose length fills the archive to `end`.
    auto path_of = [](char c, std::size_t length) {
        Bytes path(length, c);
        for (std::size_t at = 200; at + 1 < length; at += 201) path[at] = '/';
        return path;
    };
    const Bytes common = path_of('x', 4000);
    auto archive_ending_at = [&](std::size_t end) {
        Bytes bytes = HEADER;
        const std::size_t per_entry = 2 * 8 + common.size() + 32;
        while (end - END.size() - bytes.size() > per_entry + 2 * 8 + 32 + 1) bytes += entry(common, "");
        bytes += entry(path_of('y', end - END.size() - bytes.size() - 2 * 8 - 32), "");
        bytes += END;
        EXPECT_EQ(bytes.size(), end);
        return bytes;
    };
    auto expect_refused = [](const Failure& failure, const char* prefix) {
        EXPECT_TRUE(failure.is(ErrorKind::CORRUPT)) << failure.text();
        EXPECT_EQ(failure.text(), prefix + "Extra data found after end marker"s);
    };

    TempDir tmp;
    const fs::path archive = tmp / "t.ostr";
    for (std::size_t end : ends) {
        const Bytes whole = archive_ending_at(end);
        for (const Bytes& junk : {"x"s, END}) {
            SCOPED_TRACE("the marker ends at " + std::to_string(end) + ", " + std::to_string(junk.size()) +
                         " bytes after it");
            write_file(archive, whole + junk);
            for (unsigned writers : {1u, 2u}) {
                SCOPED_TRACE(std::to_string(writers) + " writers");
                ExtractOptions options;
                options.sync = false;
                options.writers = writers;
                expect_refused(failure_of([&] { binary_to_folder(archive, tmp / "out", options); }),
                               EXTRACTION_FAILED);
                fs::remove_all(tmp / "out");
                expect_refused(failure_reading_pipe({whole, junk}, [&](int fd) {
                                   fd_to_folder(fd, archive.string(), (tmp / "out").string(), options);
                               }),
                               EXTRACTION_FAILED);
                fs::remove_all(tmp / "out");
            }
            for (unsigned helpers : {1u, 3u})
                expect_refused(failure_of([&] { verify_binary(archive, {}, nullptr, helpers); }),
                               VERIFICATION_FAILED);
            expect_refused(failure_of([&] { verify_binary(archive); }), VERIFICATION_FAILED);
            expect_refused(failure_reading_pipe({whole, junk}, [&](int fd) { verify_fd(fd, archive.string()); }),
                           VERIFICATION_FAILED);
            expect_refused(failure_of([&] { list_binary(archive, [](const ArchiveEntry&) {}); }),
                           LISTING_FAILED);
            expect_refused(failure_reading_pipe({whole, junk}, [&](int fd) {
                               list_fd(fd, archive.string(), [](const ArchiveEntry&) {});
                           }),
                           LISTING_FAILED);
        }
    }
}

TEST(ExtractFraming, EntriesEndOnlyWhereTheFormatSays) {
    const Bytes lower_end = "ostr_end";
    const Bytes long_name(MAX_PATH_LENGTH + 1, 'a');
    const Bytes longest_name(MAX_PATH_LENGTH, 'a');
    struct Case {
        const char* name;
        Bytes archive;
        Expect expect;
        Files files;  // every file in the output folder afterwards
    };
    const Case cases[] = {
        {"header alone", HEADER, succeeds(), {}},
        {"header and end marker", HEADER + END, succeeds(), {}},
        {"entries without an end marker",
         HEADER + entry("a", "1") + entry("b", "2"),
         succeeds(),
         {{"a", "1"}, {"b", "2"}}},
        {"empty file", HEADER + entry("e", "") + END, succeeds(), {{"e", ""}}},
        {"one byte after the end marker",
         HEADER + END + "x",
         fails_with("Extra data found after end marker"),
         {}},
        {"a second end marker",
         HEADER + END + END,
         fails_with("Extra data found after end marker"),
         {}},
        {"stray bytes after entries keep what came before",
         HEADER + entry("a", "1") + entry("d/b", "2") + END + "junk",
         fails_with("Extra data found after end marker"),
         {{"a", "1"}, {"d/b", "2"}}},
        {"three stray bytes", HEADER + "abc", fails_with("Unexpected data at end of file"), {}},
        {"seven bytes of an end marker",
         HEADER + entry("a", "1") + END.substr(0, 7),
         fails_with("Unexpected data at end of file"),
         {{"a", "1"}}},
        // The marker is compared byte for byte, so anything else in its place is a length.
        {"end marker in lower case",
         HEADER + lower_end,
         fails_holding({std::to_string(from_be64(lower_end))}),
         {}},
        {"path length one above the limit",
         HEADER + entry(long_name, "z") + END,
         fails_holding({std::to_string(MAX_PATH_LENGTH + 1)}),
         {}},
        // Nothing must be set aside for a length like this before it is refused.
        {"largest path length",
         HEADER + be64(UINT64_MAX),
         fails_holding({"18446744073709551615"}),
         {}},
        // At the limit the length passes, and the file system has the last word.
        {"path length at the limit",
         HEADER + entry(longest_name, "z") + END,
         fails_holding({std::strerror(ENAMETOOLONG)}),
         {}},
        {"size far beyond the archive",
         HEADER + be64(1) + "f" + be64(UINT64_MAX) + "abc",
         fails_with("Unexpected end of file"),
         {{"f", "abc"}}},
        {"empty file with a wrong digest",
         HEADER + entry_with_digest("e", "", Bytes(32, '\0')) + END,
         fails_with("File corruption detected in e"),
         {{"e", ""}}},
        {"changed content stops the archive there",
         HEADER + entry("a", "1") + entry_with_digest("b", "hellO", sha256("hello")) +
             entry("c", "3") + END,
         fails_with("File corruption detected in b"),
         {{"a", "1"}, {"b", "hellO"}}},
        {"changed digest",
         HEADER + entry_with_digest("b", "hello", sha256("hellO")) + END,
         fails_with("File corruption detected in b"),
         {{"b", "hello"}}},
        {"corruption names the path as stored",
         HEADER + entry_with_digest("./x//y", "v", sha256("w")) + END,
         fails_with("File corruption detected in ./x//y"),
         {{"x/y", "v"}}},
        // Control characters, C1 ones too, would reach a terminal as commands.
        {"corruption shows control characters in the path escaped",
         HEADER + entry_with_digest("a\x1b[2J\xC2\x9B\nb", "v", sha256("w")) + END,
         fails_with("File corruption detected in a\\x1B[2J\\xC2\\x9B\\x0Ab"),
         {{"a\x1b[2J\xC2\x9B\nb", "v"}}},
        {"corruption names a non-ASCII path as stored",
         HEADER + entry_with_digest("d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC", "v", sha256("w")) + END,
         fails_with("File corruption detected in d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC"),
         {{"d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC", "v"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "t.ostr", c.archive);
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        check(error, c.expect);
        ASSERT_TRUE(fs::is_directory(tmp / "out"));
        EXPECT_EQ(tree_files(tmp / "out"), c.files);
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
    }
}

TEST(ExtractCuts, ArchiveEndingAtEachBoundaryOfAnEntry) {
    const Bytes path = "dir/sub/f";
    const Bytes content = "hello";
    const Bytes whole = HEADER + entry(path, content) + END;
    const std::size_t path_at = HEADER.size() + 8;
    const std::size_t size_at = path_at + path.size();
    const std::size_t content_at = size_at + 8;
    const std::size_t digest_at = content_at + content.size();
    const std::size_t end_at = digest_at + 32;
    const Expect corrupt = fails_with("File corruption detected in " + path);
    const Paths folders = {"dir", "dir/sub"};
    const Paths all = {"dir", "dir/sub", "dir/sub/f"};
    struct Case {
        const char* name;
        std::size_t keep;
        Expect expect;
        Paths paths;
        Bytes file;  // what dir/sub/f holds, when it exists
    };
    const Case cases[] = {
        {"inside the path length",
         HEADER.size() + 3,
         fails_with("Unexpected data at end of file"),
         {},
         ""},
        {"right after the path length", path_at, fails_holding({}), {}, ""},
        // A cut path is taken as it is: its folders are made, and the size read fails.
        {"inside the path", path_at + 6, fails_holding({"dir/su"}), {"dir"}, ""},
        {"right after the path", size_at, fails_holding({path}), folders, ""},
        {"inside the size", size_at + 5, fails_holding({path}), folders, ""},
        {"right after the size", content_at, fails_with("Unexpected end of file"), all, ""},
        {"inside the content", content_at + 2, corrupt, all, "he"},
        {"right after the content", digest_at, corrupt, all, content},
        {"inside the digest", digest_at + 31, corrupt, all, content},
        {"right after the digest", end_at, succeeds(), all, content},
        {"inside the end marker", end_at + 4, fails_with("Unexpected data at end of file"), all,
         content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "t.ostr", whole.substr(0, c.keep));
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        check(error, c.expect);
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
        EXPECT_EQ(tree_paths(tmp / "out"), c.paths);
        if (fs::exists(tmp / "out" / path)) {
            EXPECT_EQ(read_file(tmp / "out" / path), c.file);
        }
    }
}

// Content is asked for in CHUNK_SIZE steps from its start. A cut inside the last step only
// leaves the digest short; a cut before it leaves a later step with nothing.
TEST(ExtractCuts, ContentCutBeforeItsLastChunkIsAnUnexpectedEnd) {
    const std::size_t C = CHUNK_SIZE;
    struct Case {
        std::size_t size;
        std::size_t kept;  // content bytes left in the archive
        bool in_last_chunk;
    };
    const Case cases[] = {
        {C, 0, false},
        {C, 1, true},
        {C, C - 1, true},
        {C, C, true},
        {C + 1, C - 1, false},
        {C + 1, C, false},
        {C + 1, C + 1, true},
        {2 * C, C - 1, false},
        {2 * C, C, false},
        {2 * C, C + 1, true},
        {2 * C, 2 * C - 1, true},
        {2 * C + 9, 1, false},
        {2 * C + 9, C, false},
        {2 * C + 9, C + 1, false},
        {2 * C + 9, 2 * C, false},
        {2 * C + 9, 2 * C + 1, true},
        {2 * C + 9, 2 * C + 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", kept " + std::to_string(c.kept));
        TempDir tmp;
        const Bytes content = pattern(c.size);
        write_file(tmp / "t.ostr",
                   HEADER + be64(3) + "big" + be64(c.size) + content.substr(0, c.kept));
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        check(error, fails_with(c.in_last_chunk ? "File corruption detected in big"
                                                : "Unexpected end of file"));
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
        // What was read is on disk, no more and no less.
        EXPECT_TRUE(read_file(tmp / "out/big") == content.substr(0, c.kept));
    }
}

// Small entries are hashed ahead of the files being written, many at a time, from content
// still in the buffer. The first bad one must still end the extraction at itself, written
// whole with its bad content, whether it lies at the start of a batch, inside one, across
// the buffer's turn or at the end, with everything before it in place and nothing after.
TEST(ExtractCorruption, FirstBadEntryAmongManySmallOnesEndsItWherever) {
    std::vector<Bytes> contents;
    std::vector<std::size_t> starts;  // of each entry's content in the archive
    std::size_t offset = HEADER.size();
    std::size_t across = 0;  // the first entry whose content crosses the buffer's half
    for (std::size_t i = 0; i < 700; ++i) {
        contents.push_back(pattern(i * 37 % 3001).substr(i % 5));
        const std::size_t name = 1 + std::to_string(i).size();
        starts.push_back(offset + 8 + name + 8);
        offset = starts.back() + contents.back().size() + 32;
        if (across == 0 && offset - 32 > CHUNK_SIZE / 2) across = i;
    }
    ASSERT_GT(across, 300u);
    for (std::size_t bad : {0ul, 1ul, 255ul, 256ul, 257ul, across - 1, across, across + 1, 699ul}) {
        SCOPED_TRACE(bad);
        TempDir tmp;
        Bytes archive = HEADER;
        Bytes bad_content = contents[bad].empty() ? "!" : contents[bad];
        bad_content.back() ^= 1;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const Bytes name = Bytes("f").append(std::to_string(i));
            archive += i == bad ? be64(name.size()) + name + be64(bad_content.size()) + bad_content +
                                      sha256(contents[i])
                                : entry(name, contents[i]);
        }
        write_file(tmp / "t.ostr", archive + END);
        check(extract(tmp / "t.ostr", tmp / "out"),
              fails_with(Bytes("File corruption detected in f").append(std::to_string(bad))));
        Files expected;
        for (std::size_t i = 0; i <= bad; ++i)
            expected.emplace_back(Bytes("f").append(std::to_string(i)), i == bad ? bad_content : contents[i]);
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(tree_files(tmp / "out") == expected);
    }
}

TEST(ExtractPaths, RefusedBeforeAnythingIsCreatedForThem) {
    // "{tmp}" stands for the test's own folder, so that an absolute path that got through
    // would land where the check below sees it.
    struct Case {
        const char* name;
        Bytes path;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"parent", "../x", {"../x"}},
        {"parent after a folder", "a/../../x", {"a/../../x"}},
        {"double dot alone", "..", {".."}},
        {"dot alone", ".", {"."}},
        {"folder and its parent", "a/..", {"a/.."}},
        {"dot and separator", "./", {"./"}},
        {"empty", "", {}},
        // Compared component by component: "out-sibling" merely starts with "out".
        {"sibling sharing the folder's name as a prefix", "../out-sibling/x", {"../out-sibling/x"}},
        {"sibling reached from deep inside",
         "a/b/../../../out-sibling/x",
         {"a/b/../../../out-sibling/x"}},
        {"absolute", "{tmp}/x", {"{tmp}/x"}},
        {"absolute, though inside the output folder", "{tmp}/out/x", {"{tmp}/out/x"}},
        {"double leading separator", "//x", {"//x"}},
        {"root", "/", {"/"}},
        {"NUL inside", "a\0b"s, {"a\\x00b"}},
        {"NUL alone", "\0"s, {"\\x00"}},
        {"NUL hiding a parent", "a\0/../../x"s, {"a\\x00/../../x"}},
        {"overlong dots", "\xC0\xAE\xC0\xAE/x", {"\\xC0\\xAE\\xC0\\xAE/x"}},
        {"overlong three-byte separator",
         "a\xE0\x80\xAF"
         "b",
         {"a\\xE0\\x80\\xAFb"}},
        {"overlong four-byte separator", "\xF0\x80\x80\xAF", {"\\xF0\\x80\\x80\\xAF"}},
        {"surrogate", "a\xED\xA0\x80", {"a\\xED\\xA0\\x80"}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {"\\xF4\\x90\\x80\\x80"}},
        {"lead byte beyond Unicode", "\xF5\x80\x80\x80", {"\\xF5"}},
        {"truncated at the end", "caf\xC3", {"caf\\xC3"}},
        {"truncated before an ASCII byte", "\xE2\x82x", {"\\xE2\\x82x"}},
        {"lone continuation byte", "\x80", {"\\x80"}},
        {"byte never used", "\xFE", {"\\xFE"}},
    };
    auto expand = [](std::string text, const fs::path& tmp) {
        if (auto at = text.find("{tmp}"); at != std::string::npos)
            text.replace(at, 5, tmp.string());
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::vector<std::string> pieces;
        for (const auto& piece : c.pieces) pieces.push_back(expand(piece, tmp.path()));
        write_file(tmp / "t.ostr",
                   HEADER + entry("first", "1") + entry(expand(c.path, tmp.path()), "x") + END);
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        check(error, fails_holding(pieces));
        EXPECT_EQ(tree_paths(tmp.path()), (Paths{"out", "out/first", "t.ostr"}));
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
    }
}

// Paths that look odd but stay inside the folder. The normalised path is what is made,
// so a folder that ".." cancels is never created.
TEST(ExtractPaths, OddPathsThatStayInsideAreNormalised) {
    struct Case {
        Bytes path;
        Paths paths;
    };
    const Case cases[] = {
        {"a/../b", {"b"}},
        {"./c", {"c"}},
        {"d//e", {"d", "d/e"}},
        {"f/", {"f"}},
        {"x/./y/../z", {"x", "x/z"}},
        {"../out/g", {"g"}},
        {"...", {"..."}},
        {"..\\h", {"..\\h"}},  // a backslash is part of a name here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir tmp;
        write_file(tmp / "t.ostr", HEADER + entry(c.path, "v") + END);
        check(extract(tmp / "t.ostr", tmp / "out"), succeeds());
        EXPECT_EQ(tree_paths(tmp / "out"), c.paths);
        // A path that climbs out and comes back by the folder's name extracts only into a
        // folder of that name; verification, which knows no folder, refuses it.
        if (c.path.starts_with("../out/")) {
            EXPECT_EQ(error_of([&] { verify_binary(tmp / "t.ostr"); }),
                      "Verification failed: Path leads outside the output folder: " + c.path);
        } else {
            expect_verify_agrees(tmp / "t.ostr", Failure{}, tmp / "out");
        }
        EXPECT_EQ(read_file(tmp / "out" / c.paths.back()), "v");
        EXPECT_EQ(tree_paths(tmp.path()).size(), c.paths.size() + 2);  // out and t.ostr beside them
    }
}

TEST(ExtractPaths, RelativeOutputFolderIsJudgedFromTheWorkingDirectory) {
    struct Case {
        const char* output;
        Bytes path;
        Expect expect;
        const char* lands;  // where the file must be, relative to the working directory
    };
    const Case cases[] = {
        {"out", "x", succeeds(), "out/x"},
        {"out", "../out/x", succeeds(), "out/x"},
        {"sub/../out/", "../out/x", succeeds(), "out/x"},
        {"out", "../x", fails_holding({"../x"}), nullptr},
        {"./out", "../out-sibling/x", fails_holding({"../out-sibling/x"}), nullptr},
        {".", "x", succeeds(), "x"},
        {".", "../x", fails_holding({"../x"}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " with " + c.path);
        TempDir tmp;
        fs::create_directories(tmp / "work/sub");
        write_file(tmp / "t.ostr", HEADER + entry(c.path, "v") + END);
        {
            WorkingDirectory cwd(tmp / "work");
            check(extract("../t.ostr", c.output), c.expect);
        }
        if (c.lands) {
            EXPECT_EQ(read_file(tmp / "work" / c.lands), "v");
        }
        EXPECT_EQ(tree_files(tmp.path()).size(), c.lands ? 2u : 1u);
    }
}

TEST(ExtractClashes, FilesAndFoldersInEachOthersPlace) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& out)> setup;
        Bytes entries;
        std::function<std::vector<std::string>(const fs::path& out)> pieces;
        Paths paths;
    };
    auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"a file where a folder is needed",
         nothing,
         entry("a", "1") + entry("a/b", "2"),
         [](const fs::path& out) { return std::vector{os_error(out / "a", ENOTDIR)}; },
         {"a"}},
        // The text shows a backslash doubled once, as every path it shows.
        {"a file where a folder is needed, named with a backslash",
         nothing,
         entry("b\\s", "1") + entry("b\\s/x", "2"),
         [](const fs::path& out) { return std::vector{os_error(out / "b\\\\s", ENOTDIR)}; },
         {"b\\s"}},
        {"a file further up the path",
         nothing,
         entry("a", "1") + entry("a/b/c", "2"),
         [](const fs::path& out) {
             return std::vector{(out / "a").string(), std::string(std::strerror(ENOTDIR))};
         },
         {"a"}},
        {"a folder where the file goes",
         nothing,
         entry("a/b", "1") + entry("a", "2"),
         [](const fs::path& out) { return std::vector{os_error(out / "a", EISDIR)}; },
         {"a", "a/b"}},
        {"an existing file where a folder is needed",
         [](const fs::path& out) { write_file(out / "p", "keep"); },
         entry("p/q", "2"),
         [](const fs::path& out) { return std::vector{os_error(out / "p", ENOTDIR)}; },
         {"p"}},
        {"an existing folder where the file goes",
         [](const fs::path& out) { fs::create_directories(out / "d/inner"); },
         entry("d", "2"),
         [](const fs::path& out) { return std::vector{os_error(out / "d", EISDIR)}; },
         {"d", "d/inner"}},
        // With no reader, opening a pipe to write would wait for ever.
        {"a pipe where the file goes",
         [](const fs::path& out) { ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0666), 0); },
         entry("fifo", "2"),
         [](const fs::path& out) { return std::vector{(out / "fifo").string()}; },
         {"fifo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path out = tmp / "out";
        fs::create_directory(out);
        c.setup(out);
        write_file(tmp / "t.ostr", HEADER + c.entries + END);
        const bool empty_before = fs::is_empty(out);
        const Failure error = extract(tmp / "t.ostr", out);
        check(error, fails_holding(c.pieces(out)));
        if (empty_before) expect_verify_agrees(tmp / "t.ostr", error, out);
        EXPECT_EQ(tree_paths(out), c.paths);
        // Whatever stood there before, or was written by an earlier entry, is left alone.
        for (const auto& [path, content] : tree_files(out)) EXPECT_NE(content, "2") << path;
    }
}

// Verify remembers each path by a key and walks it once, taking the folders it shares with
// the entry before from there; the verdict must still be extraction's, in every order.
TEST(ExtractClashes, VerifyFindsTheSameClashesInAnyOrder) {
    const std::vector<std::pair<Paths, int>> cases = {
        {{"a/b", "a/b/c"}, ENOTDIR},
        {{"a/b/c", "a/b"}, EISDIR},
        {{"x/y/z", "x"}, EISDIR},
        {{"x/y/z", "x/y/z/w"}, ENOTDIR},
        {{"d/e", "d/f", "d/e/g"}, ENOTDIR},
        {{"m/n/o", "m/n2", "m/n/o/p"}, ENOTDIR},
        {{"a/b", "c", "a"}, EISDIR},
        {{"a/b/c", "a/bc/d", "a/b/d", "a/e", "ab/c", "a/b/c"}, 0},
        {{"p/q", "p/q", "p/r/s", "p/r/t", "q/p"}, 0},
        {{"s/t", "s/t/"}, 0},  // a trailing slash names the same file
    };
    for (const auto& [paths, err] : cases) {
        SCOPED_TRACE(testing::PrintToString(paths));
        TempDir tmp;
        Bytes bytes = HEADER;
        for (const auto& path : paths) bytes += entry(path, "x");
        write_file(tmp / "t.ostr", bytes + END);
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        expect_clash(error, err);
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
    }
}

// Verify's table of keys grows in place as entries come. A path placed before the first
// growth must still be found after several, whether the archive's size bounded the table
// (a file) or nothing did (a pipe).
TEST(ExtractClashes, VerifyStillFindsTheFirstPathsAfterItsTableGrew) {
    Bytes many = HEADER;
    for (int i = 0; i < 8000; ++i)
        many += entry(Bytes("d").append(std::to_string(i % 120)).append("/f").append(std::to_string(i)), "");
    const std::vector<std::pair<Paths, int>> tails = {
        {{"d0/f0/x"}, ENOTDIR},
        {{"d1"}, EISDIR},
        {{"d79/f7999/y"}, ENOTDIR},
        {{"d0/f0", "d79/f7999", "d5/new/y", "d5/new/z"}, 0},
    };
    for (const auto& [tail, err] : tails) {
        SCOPED_TRACE(testing::PrintToString(tail));
        TempDir tmp;
        Bytes bytes = many;
        for (const auto& path : tail) bytes += entry(path, "x");
        write_file(tmp / "t.ostr", bytes + END);
        const Failure error = extract(tmp / "t.ostr", tmp / "out");
        expect_clash(error, err);
        expect_verify_agrees(tmp / "t.ostr", error, tmp / "out");
    }
}

TEST(ExtractOverwrite, LaterContentWinsAndExistingFilesKeepTheirMode) {
    TempDir tmp;
    Umask mask(027);
    const fs::path out = tmp / "out";
    write_file(out / "existing", Bytes(5000, 'o'));
    ASSERT_EQ(::chmod((out / "existing").c_str(), 0604), 0);
    write_file(out / "untouched", "stays");
    write_file(tmp / "t.ostr", HEADER + entry("dup", "a longer first version") +
                                   entry("existing", "new") + entry("dup", "short") +
                                   entry("made/file", "m") + END);
    check(extract(tmp / "t.ostr", out), succeeds());
    EXPECT_EQ(
        tree_files(out),
        (Files{{"dup", "short"}, {"existing", "new"}, {"made/file", "m"}, {"untouched", "stays"}}));
    EXPECT_EQ(mode_of(out / "existing"), 0604u);
    EXPECT_EQ(mode_of(out / "made/file"), 0640u);
    EXPECT_EQ(mode_of(out / "made"), 0750u);
}

// No entry may write outside the output folder, whatever links already stand inside it.
// Links that stay inside are followed.
TEST(ExtractLinks, LinksLeadingOutAreRefusedAndLinksStayingInsideWork) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& tmp)> setup;  // outside/ and out/ exist
        Bytes path;
        bool refused;
        std::function<void(const fs::path& tmp)> then = [](const fs::path&) {};
    };
    const Case cases[] = {
        {"absolute link to an outside folder as a parent",
         [](const fs::path& tmp) { fs::create_directory_symlink(tmp / "outside", tmp / "out/l"); },
         "l/f", true},
        {"relative link to an outside folder as a parent",
         [](const fs::path& tmp) { fs::create_directory_symlink("../outside", tmp / "out/l"); },
         "l/f", true},
        {"outside link among the parents, with folders still to make below it",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "out/a");
             fs::create_directory_symlink("../../outside", tmp / "out/a/b");
         },
         "a/b/c/d/f", true},
        {"outside link reached after a cancelled folder",
         [](const fs::path& tmp) { fs::create_directory_symlink("../outside", tmp / "out/l"); },
         "x/../l/f", true},
        {"inside link whose own link leads out",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "out/sub");
             fs::create_directory_symlink("sub", tmp / "out/in");
             fs::create_directory_symlink("../../outside", tmp / "out/sub/esc");
         },
         "in/esc/f", true},
        {"absolute link to an outside file at the file's place",
         [](const fs::path& tmp) { fs::create_symlink(tmp / "outside/victim", tmp / "out/f"); },
         "f", true},
        {"relative link to an outside file at the file's place",
         [](const fs::path& tmp) { fs::create_symlink("../outside/victim", tmp / "out/f"); }, "f",
         true},
        // A hard link is no link to the path walk: only its count of names gives it away.
        {"hard link to an outside file at the file's place",
         [](const fs::path& tmp) { fs::create_hard_link(tmp / "outside/victim", tmp / "out/f"); },
         "f", true},
        {"dangling link at the file's place, aimed outside",
         [](const fs::path& tmp) { fs::create_symlink("../outside/new", tmp / "out/f"); }, "f",
         true},
        {"relative link to an inside folder",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "out/real");
             fs::create_directory_symlink("real", tmp / "out/l");
         },
         "l/f", false,
         [](const fs::path& tmp) { EXPECT_EQ(read_file(tmp / "out/real/f"), "new"); }},
        {"relative link to an inside file",
         [](const fs::path& tmp) {
             write_file(tmp / "out/real/target", "old content");
             fs::create_symlink("real/target", tmp / "out/alias");
         },
         "alias", false,
         [](const fs::path& tmp) {
             EXPECT_EQ(read_file(tmp / "out/real/target"), "new");
             EXPECT_TRUE(fs::is_symlink(tmp / "out/alias"));
         }},
        {"relative link that climbs but stays inside",
         [](const fs::path& tmp) {
             fs::create_directory(tmp / "out/a");
             fs::create_directory_symlink("..", tmp / "out/a/up");
         },
         "a/up/g", false, [](const fs::path& tmp) { EXPECT_EQ(read_file(tmp / "out/g"), "new"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "outside/victim", "original");
        fs::create_directory(tmp / "outside/dir");
        fs::create_directory(tmp / "out");
        c.setup(tmp.path());
        const Paths before = tree_paths(tmp / "out");
        write_file(tmp / "t.ostr", HEADER + entry("first", "1") + entry(c.path, "new") + END);
        Failure error = extract(tmp / "t.ostr", tmp / "out");
        EXPECT_EQ(tree_paths(tmp / "outside"), (Paths{"dir", "victim"}));
        EXPECT_EQ(read_file(tmp / "outside/victim"), "original");
        if (c.refused) {
            check(error, fails_holding({c.path}));
            Paths after = before;
            after.push_back("first");
            EXPECT_EQ(tree_paths(tmp / "out"), sorted(after));
        } else {
            check(error, succeeds());
            c.then(tmp.path());
        }
    }
}

TEST(ExtractLinks, OutputFolderMayItselfBeALink) {
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute link" : "relative link");
        TempDir tmp;
        fs::create_directory(tmp / "real");
        fs::create_directory_symlink(absolute ? tmp / "real" : fs::path("real"), tmp / "link");
        write_file(tmp / "t.ostr", HEADER + entry("x", "1") + entry("d/y", "2") + END);
        check(extract(tmp / "t.ostr", tmp / "link"), succeeds());
        EXPECT_EQ(tree_files(tmp / "real"), (Files{{"d/y", "2"}, {"x", "1"}}));
    }
}

TEST(ExtractSelf, EntryAimedAtTheArchiveBeingReadLeavesItIntact) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& out)> setup;
        Bytes path;
    };
    auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"by its own name", nothing, "self.ostr"},
        {"through a cancelled folder", nothing, "sub/../self.ostr"},
        {"through a hard link",
         [](const fs::path& out) { fs::create_hard_link(out / "self.ostr", out / "hard"); },
         "hard"},
        {"through a symbolic link",
         [](const fs::path& out) { fs::create_symlink("self.ostr", out / "soft"); }, "soft"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path out = tmp / "out";
        const Bytes archive =
            HEADER + entry("a", "1") + entry(c.path, "overwritten") + entry("b", "2") + END;
        write_file(out / "self.ostr", archive);
        c.setup(out);
        check(extract(out / "self.ostr", out), fails_holding({c.path}));
        EXPECT_TRUE(read_file(out / "self.ostr") == archive);
        EXPECT_EQ(read_file(out / "a"), "1");
        EXPECT_FALSE(fs::exists(out / "b"));
        EXPECT_FALSE(fs::exists(out / "sub"));
    }
}

TEST(ExtractOpen, ArchiveThatCannotBeReadFailsBeforeAnythingIsCreated) {
    TempDir tmp;
    fs::create_directory(tmp / "folder.ostr");
    check(extract(tmp / "folder.ostr", tmp / "out"),
          fails_holding({os_error(tmp / "folder.ostr", EISDIR)}));
    check(extract(tmp / "missing.ostr", tmp / "out"),
          fails_holding({os_error(tmp / "missing.ostr", ENOENT)}));
    EXPECT_FALSE(fs::exists(tmp / "out"));

    // As root no permission bit stops a read, so this runs as an ordinary user. The same call
    // first succeeds on a readable archive, so the refusal below is the archive's own mode
    // and not a folder on the way that the user cannot enter.
    write_file(tmp / "t.ostr", HEADER + entry("a", "1") + END);
    give_to_nobody(tmp.path());
    EXPECT_EQ(run_unprivileged([&] { binary_to_folder(tmp / "t.ostr", tmp / "control"); }), "");
    EXPECT_EQ(read_file(tmp / "control/a"), "1");
    ASSERT_EQ(::chmod((tmp / "t.ostr").c_str(), 0), 0);
    check(run_unprivileged([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); }),
          fails_holding({os_error(tmp / "t.ostr", EACCES)}));
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Only a regular file is read as an archive. A named pipe would wait for a writer for ever
// and a device may never end, so both fail at once; the alarm in the child turns a hang
// into a failure.
TEST(ExtractOpen, PipesAndDevicesAreNotArchives) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", tmp / "fifo_link");
    for (const fs::path& archive : {tmp / "fifo", tmp / "fifo_link", fs::path("/dev/null"), fs::path("/dev/zero")}) {
        SCOPED_TRACE(archive.string());
        EXPECT_EQ(run_in_child([&] { binary_to_folder(archive, tmp / "out"); }, 10),
                  FAILED + "Not a regular file: " + archive.string());
        EXPECT_FALSE(fs::exists(tmp / "out"));
    }
}

// A name given as nothing at all shows as '' in the text.
TEST(ExtractOpen, EmptyArgumentsShowAsQuotes) {
    TempDir tmp;
    write_file(tmp / "t.ostr", HEADER + entry("a", "1") + END);
    const std::string missing = std::strerror(ENOENT);
    check(extract("", tmp / "out"), fails_with("'': " + missing));
    EXPECT_FALSE(fs::exists(tmp / "out"));
    check(extract(tmp / "t.ostr", ""), fails_with("'': " + missing));
}

TEST(ExtractOpen, FoldersAndFilesThatCannotBeMadeNameTheirPath) {
    TempDir tmp;
    write_file(tmp / "t.ostr", HEADER + entry("a", "1") + END);
    write_file(tmp / "file", "");
    check(extract(tmp / "t.ostr", tmp / "file/out"),
          fails_holding({os_error(tmp / "file/out", ENOTDIR)}));

    write_file(tmp / "in-folder.ostr", HEADER + entry("d/a", "1") + END);
    fs::create_directory(tmp / "locked");
    give_to_nobody(tmp.path());
    ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
    check(run_unprivileged([&] { binary_to_folder(tmp / "t.ostr", tmp / "locked"); }),
          fails_holding({os_error(tmp / "locked/a", EACCES)}));
    check(run_unprivileged([&] { binary_to_folder(tmp / "in-folder.ostr", tmp / "locked"); }),
          fails_holding({os_error(tmp / "locked/d", EACCES)}));
    EXPECT_TRUE(fs::is_empty(tmp / "locked"));
}

// A file or folder mounted inside the destination leads wherever it was mounted from, and
// has one link like any other: extraction must not write through it. Mounting needs root;
// the child gets a mount namespace of its own, so nothing stays mounted if it fails.
TEST(ExtractMounts, NothingIsWrittenAcrossAMountPoint) {
    struct Case {
        const char* entry;
        const char* mounted;  // below out/, the mount point
        bool folder;
    };
    const Case cases[] = {
        {"x", "x", false},
        {"d/y", "d", true},
        {"d/sub/y", "d", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        TempDir tmp;
        write_file(tmp / "outside/secret", "SECRET\n");
        fs::create_directories(tmp / "out");
        if (c.folder) fs::create_directory(tmp / "out" / c.mounted);
        else write_file(tmp / "out" / c.mounted, "");
        write_file(tmp / "t.ostr", HEADER + entry(c.entry, "overwritten\n") + END);
        const fs::path source = c.folder ? tmp / "outside" : tmp / "outside/secret";
        // The child says it could not mount by leaving a file, not in its text, which is
        // extraction's.
        const std::string error = run_in_child([&] {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(source.c_str(), (tmp / "out" / c.mounted).c_str(), nullptr, MS_BIND,
                        nullptr) != 0) {
                write_file(tmp / "no mount", std::strerror(errno));
                return;
            }
            binary_to_folder(tmp / "t.ostr", tmp / "out");
        });
        if (fs::exists(tmp / "no mount"))
            GTEST_SKIP() << "bind mounts need root: " << read_file(tmp / "no mount");
        EXPECT_EQ(error, FAILED + "Path crosses a mount point: " + c.entry);
        EXPECT_EQ(tree_paths(tmp / "outside"), Paths{"secret"});
        EXPECT_EQ(read_file(tmp / "outside/secret"), "SECRET\n");
    }
}

// A lease lets its holder hear before anyone writes the file; opening it for writing waits
// while the lease is broken. Extraction must wait as any program does, not spin: the holder
// here ignores SIGIO (whose default action would end it at once and hide the fault) and
// lets go after a while.
TEST(ExtractOpen, FileUnderALeaseIsWaitedForWithoutSpinning) {
    TempDir tmp;
    write_file(tmp / "out/leased", "old");
    write_file(tmp / "t.ostr", HEADER + entry("leased", "new") + END);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::signal(SIGIO, SIG_IGN);
        int fd = ::open((tmp / "out/leased").c_str(), O_RDONLY);
        char ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        ::usleep(1500 * 1000);
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = '0';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    if (ok != '1') {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no lease could be taken here";
    }
    const std::string error = run_in_child([&] {
        binary_to_folder(tmp / "t.ostr", tmp / "out");
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // A busy loop over the holder's 1.5 s would cost about that much CPU; a wait, none.
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (cpu > 0.5) throw std::runtime_error("spun for " + std::to_string(cpu) + " s of CPU");
    });
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(tmp / "out/leased"), "new");
}

// Small files go to other threads, and the extraction must still end as one thread ends
// it: for each way an entry can fail, placed at every entry of an archive in turn, an
// extraction by 2, 4 or every core's thread leaves the same tree, with the same contents,
// and says the same as one thread's. The archive mixes new folders, a file written twice, files that
// are there already, and a file too large to share out, so that failures land while jobs
// before and after them are still in flight.
TEST(ExtractWriters, AnyNumberLeaveWhatOneLeaves) {
    Files entries;
    for (int i = 0; i < 12; ++i) entries.emplace_back("d0/f" + std::to_string(i), pattern(i * 97));
    entries.emplace_back("top", "top");
    for (int i = 0; i < 8; ++i) entries.emplace_back("d1/e/g" + std::to_string(i), pattern(i + 1));
    entries.emplace_back("pre/old", "new content");
    entries.emplace_back("big", pattern(200 * 1024));
    entries.emplace_back("d0/f3", "written twice");
    for (int i = 0; i < 24; ++i)
        entries.emplace_back("d2/x" + std::to_string(i % 3) + "/h" + std::to_string(i), pattern(i * 31));
    entries.emplace_back("pre/old", "and again");
    entries.emplace_back("d3/y/z/w", "deep");

    // Each way replaces one entry, or cuts the archive inside it.
    struct Way {
        const char* name;
        std::function<Bytes(const std::string& path, const Bytes& content)> broken;
        bool cut = false;
    };
    const std::string long_name(300, 'n');
    const Way ways[] = {
        {"bad digest", [](const std::string& path, const Bytes& content) {
             return entry_with_wrong_digest(path, content);
         }},
        {"leads outside", [](const std::string&, const Bytes& content) { return entry("../out", content); }},
        {"a name too long to make", [&](const std::string& path, const Bytes& content) {
             return entry(path.substr(0, path.rfind('/') + 1) + long_name, content);
         }},
        {"a file where a folder is needed", [](const std::string&, const Bytes& content) {
             return entry("pre/file/below", content);
         }},
        {"a file of the archive where a folder is needed", [](const std::string&, const Bytes& content) {
             return entry("top/below", content);
         }},
        {"a folder where the file goes", [](const std::string&, const Bytes& content) {
             return entry("pre", content);
         }},
        {"a file with another link", [](const std::string&, const Bytes& content) {
             return entry("pre/linked", content);
         }},
        {"cut inside the content", [](const std::string& path, const Bytes& content) {
             return be64(path.size()) + path + be64(content.size() + 2) + content.substr(0, content.size() / 2);
         }, true},
        {"cut after the path", [](const std::string& path, const Bytes&) {
             return be64(path.size()) + path;
         }, true},
    };

    auto extract_with = [](unsigned writers, const fs::path& archive, const fs::path& out, bool piped = false) {
        fs::create_directories(out / "pre");
        write_file(out / "pre/old", "old");
        write_file(out / "pre/file", "a file");
        write_file(out / "pre/linked", "linked");
        fs::create_hard_link(out / "pre/linked", out.parent_path() / (out.filename().string() + ".link"));
        ExtractOptions options;
        options.sync = false;
        options.writers = writers;
        // Through a pipe the content comes in the ring, which the writers of a folder's run
        // take it from, where they read a file themselves.
        if (piped)
            return error_reading_pipe(read_file(archive),
                                      [&](int fd) { fd_to_folder(fd, archive.string(), out.string(), options); });
        return error_of([&] { binary_to_folder(archive, out, options); });
    };

    // Both into one folder, one after the other, so that the texts compare as they stand.
    TempDir tmp;
    auto compare = [&](const Bytes& archive) {
        write_file(tmp / "t.ostr", archive);
        const std::string one = extract_with(1, tmp / "t.ostr", tmp / "out");
        const Paths one_paths = tree_paths(tmp / "out");
        const Files one_files = tree_files(tmp / "out");
        fs::remove_all(tmp / "out");
        fs::remove(tmp / "out.link");
        // Each count as timing has it; every core's also with the helpers writing every job
        // they may before one is judged, in order and backwards, so that later copies of a
        // path and later folders are made before the jobs ahead of them.
        struct Run {
            unsigned writers;
            Schedule schedule;
            bool piped = false;
        };
        std::vector<Run> runs;
        for (unsigned writers : thread_counts()) runs.push_back({writers, Schedule::TIMING});
        runs.push_back({thread_counts().back(), Schedule::HELPERS_FIRST});
        runs.push_back({thread_counts().back(), Schedule::HELPERS_BACKWARDS});
        runs.push_back({thread_counts().back(), Schedule::HELPERS_BACKWARDS, true});
        for (const auto& [writers, schedule, piped] : runs) {
            SCOPED_TRACE(std::to_string(writers) + " writers" +
                         (schedule == Schedule::TIMING          ? ""
                          : schedule == Schedule::HELPERS_FIRST ? ", ahead"
                                                                : ", ahead backwards") +
                         (piped ? ", through a pipe" : ""));
            work_schedule = schedule;
            const std::string two = extract_with(writers, tmp / "t.ostr", tmp / "out", piped);
            work_schedule = Schedule::TIMING;
            EXPECT_EQ(two, one);
            EXPECT_EQ(tree_paths(tmp / "out"), one_paths);
            EXPECT_TRUE(tree_files(tmp / "out") == one_files);
            fs::remove_all(tmp / "out");
            fs::remove(tmp / "out.link");
        }
        return one;
    };

    Bytes whole = HEADER;
    for (const auto& [path, content] : entries) whole += entry(path, content);
    {
        SCOPED_TRACE("no failure");
        EXPECT_EQ(compare(whole + END), "");
    }
    for (const Way& way : ways) {
        for (std::size_t bad = 0; bad < entries.size(); ++bad) {
            SCOPED_TRACE(std::string(way.name) + " at entry " + std::to_string(bad));
            Bytes archive = HEADER;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const auto& [path, content] = entries[i];
                if (i != bad) {
                    archive += entry(path, content);
                    continue;
                }
                archive += way.broken(path, content);
                if (way.cut) break;
            }
            const std::string error = compare(way.cut ? archive : archive + END);
            // Only the entry the broken one would clash with, broken itself, leaves no clash.
            if (entries[bad].first != "top") {
                EXPECT_TRUE(error.starts_with(FAILED)) << error;
            }
        }
    }
}

// The destination and the process's limits can make two names one file, or end an entry
// midway; any number of writers must still leave what one leaves. Each extraction runs in a child,
// under the limit of its case, so that a file-size limit, a descriptor limit or a signal
// ends that child and not the test.
TEST(ExtractWriters, AnyNumberLeaveWhatOneLeavesThroughLinksAndLimits) {
    struct Case {
        const char* name;
        Files entries;
        std::function<void(const fs::path& out)> prepare;
        bool tiny_disk = false;     // the output folder is a file system of 1 MiB
        int limit = -1;             // a resource of the child's (RLIMIT_*), if any
        rlim_t value = 0;
        std::uint64_t signal_after = 0;  // archive bytes read when SIGTERM ends the child
        std::string cut_short;      // an entry a signal may leave shorter, by any amount
    };
    Files small;
    for (int i = 0; i < 6; ++i) small.emplace_back("s" + std::to_string(i), pattern(100 + i));
    auto with = [](Files first, const Files& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    Files full;
    for (int i = 0; i < 40; ++i)
        full.emplace_back(std::string("f").append(std::to_string(i)), pattern(30000 + i));
    Files many;
    for (int i = 0; i < 45; ++i)
        many.emplace_back(std::string("d").append(std::to_string(i)).append("/e/f"), pattern(i * 13));
    // Files of one folder go to one writer as a run, beside the runs of other folders.
    auto folder_of = [](const std::string& folder, int files, int seed) {
        Files out;
        // Each with content of its own, so that a file written into another's place shows.
        for (int i = 0; i < files; ++i)
            out.emplace_back(folder + "/f" + std::to_string(i), Bytes(seed + i, static_cast<char>('a' + (seed + i) % 26)));
        return out;
    };
    const Case cases[] = {
        {"two entries reach one file through a link",
         with({{"c", Bytes(3000, 'A')}, {"q", Bytes(6000, 'B')}}, small),
         [](const fs::path& out) { fs::create_symlink("q", out / "c"); }, false, -1, 0, 0, ""},
        {"a link to a folder", {{"D/f", "first"}, {"L/f", pattern(100000)}},
         [](const fs::path& out) {
             fs::create_directory(out / "D");
             fs::create_directory_symlink("D", out / "L");
         },
         false, -1, 0, 0, ""},
        {"a full disk", {{"a", pattern(30000)}, {"b", pattern(1040000)}}, nullptr, true, -1, 0, 0, ""},
        {"a file-size limit", {{"a", pattern(30000)}, {"b", pattern(1000000)}}, nullptr, false,
         RLIMIT_FSIZE, 200 * 1024, 0, ""},
        {"a file-size limit that a small file meets", with(small, {{"a", pattern(30000)}, {"b", "b"}}),
         nullptr, false, RLIMIT_FSIZE, 20 * 1024, 0, ""},
        {"a full disk, small files", full, nullptr, true, -1, 0, 0, ""},
        {"a signal during a large entry", {{"a", pattern(30000)}, {"b", pattern(1000000)}},
         nullptr, false, -1, 0, 600000, "b"},
        {"few descriptors", many, nullptr, false, RLIMIT_NOFILE, 7, 0, ""},
        {"few descriptors, one folder", folder_of("d", 45, 7), nullptr, false, RLIMIT_NOFILE, 7, 0, ""},
        // The run of L, beside D's, may make D's files through the link before D's own
        // run does; the one that comes later in the archive must still win.
        {"an earlier run's folder reached again through a link",
         with(folder_of("D", 6, 1), with(folder_of("L", 6, 50), folder_of("E", 6, 90))),
         [](const fs::path& out) { fs::create_directory_symlink("D", out / "L"); }, false, -1, 0, 0, ""},
        {"a later file of one run reaching an earlier one's through a link",
         with(folder_of("r", 3, 1), with({{"r/x", Bytes(3000, 'X')}, {"r/y", Bytes(2000, 'Y')}}, folder_of("r", 3, 9))),
         [](const fs::path& out) {
             fs::create_directory(out / "r");
             fs::create_symlink("x", out / "r/y");
         },
         false, -1, 0, 0, ""},
        {"a full disk met inside a run of one folder", with(folder_of("a", 20, 30000), folder_of("b", 40, 30100)), nullptr, true,
         -1, 0, 0, ""},
    };

    struct Progress final : ProgressObserver {
        std::uint64_t signal_after = 0;
        void progress(const ostrel::Progress& progress) override {
            if (signal_after > 0 && progress.bytes_done >= signal_after) ::raise(SIGTERM);
        }
    };

    TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes archive = HEADER;
        for (const auto& [path, content] : c.entries) archive += entry(path, content);
        write_file(tmp / "t.ostr", archive + END);
        // One writer; then 2, 4 and every core's, as timing has it, and with the helpers
        // writing every job they may before this thread judges one, in order and
        // backwards, so that the jobs after one that meets a limit have met it too, and
        // before it.
        struct Run {
            unsigned writers;
            Schedule schedule;
        };
        std::vector<Run> runs{{1, Schedule::TIMING}};
        std::vector<std::string> named{"one writer"};
        for (unsigned writers : thread_counts()) {
            const std::string n = std::to_string(writers) + " writers";
            runs.push_back({writers, Schedule::TIMING});
            named.push_back(n + " as timing has it");
            runs.push_back({writers, Schedule::HELPERS_FIRST});
            named.push_back(n + " with the helpers ahead");
            runs.push_back({writers, Schedule::HELPERS_BACKWARDS});
            named.push_back(n + " with the helpers ahead, backwards");
        }
        std::vector<std::string> said(runs.size());
        std::vector<std::vector<std::pair<std::string, Bytes>>> left(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const unsigned writers = runs[r].writers;
            work_schedule = runs[r].schedule;
            // One name for every run, each removed before the next, so that the texts
            // compare as they stand.
            const fs::path out = tmp / "out";
            fs::create_directories(out);
            if (c.tiny_disk) {
                ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=1m"), 0)
                    << "a tiny file system needs root: " << std::strerror(errno);
            }
            if (c.prepare) c.prepare(out);
            const std::string error = run_in_child([&] {
                // As ostr takes it: an error of the write that meets it, not a signal.
                ::signal(SIGXFSZ, SIG_IGN);
                if (c.limit == RLIMIT_NOFILE) {
                    limit_descriptors_as_a_shell_would(c.value);
                } else if (c.limit >= 0) {
                    const rlimit limit{c.value, c.value};
                    if (::setrlimit(c.limit, &limit) != 0) throw std::runtime_error("setrlimit failed");
                }
                Progress progress;
                progress.signal_after = c.signal_after;
                ExtractOptions options;
                options.sync = false;
                options.writers = writers;
                binary_to_folder(tmp / "t.ostr", out, options, &progress);
            });
            work_schedule = Schedule::TIMING;
            said[r] = error;
            left[r] = tree_files(out);
            if (c.tiny_disk) ::umount2(out.c_str(), MNT_DETACH);
            fs::remove_all(out);
        }
        for (std::size_t r = 1; r < runs.size(); ++r) EXPECT_EQ(said[r], said[0]) << named[r];
        // What a signal leaves of the entry it interrupts depends on how much each writer
        // reads at a time; it is a start of the entry's content, and nothing follows it.
        if (!c.cut_short.empty()) {
            for (auto& files : left)
                for (auto& [path, content] : files)
                    if (path == c.cut_short) {
                        const Bytes& whole = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) {
                                                 return e.first == path;
                                             })->second;
                        EXPECT_TRUE(whole.starts_with(content));
                        content = "(cut short)";
                    }
        }
        for (std::size_t r = 1; r < runs.size(); ++r) {
            EXPECT_TRUE(left[r] == left[0]) << named[r];
            if (left[r] == left[0]) continue;
            for (const auto& [path, content] : left[0]) ADD_FAILURE() << "one leaves " << path << " of " << content.size();
            for (const auto& [path, content] : left[r]) ADD_FAILURE() << named[r] << " leave " << path << " of " << content.size();
        }
    }
}


// A helper may make an earlier entry's file after this thread has found a later entry's
// folder missing and before its walk down to make it reaches the file's name. The later
// entry then fails as one writer fails it, naming its folder and not the file met on the
// way, and leaves what one writer leaves. (Found by the fuzz target, under load.)
TEST(ExtractWriters, AFileMadeDuringTheWalkDownFailsAsOneWriterFails) {
    TempDir tmp;
    write_file(tmp / "t.ostr", HEADER + entry("lib", "abcdef") + entry("lib/a/b", "x") + END);
    static fs::path lib;  // where the pause makes the first entry's file, as its helper would
    const fs::path out = tmp / "out";
    lib = out / "lib";
    std::vector<std::string> said;
    std::vector<Files> left;
    for (unsigned writers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        // Jobs are written only as they are judged, so that the file is not there yet when
        // the second entry's folder is looked up, and the pause puts it there.
        work_schedule = Schedule::CALLER_ONLY;
        pause_before_making_folders = [](const std::string&) { write_file(lib, "abcdef"); };
        ExtractOptions options;
        options.sync = false;
        options.writers = writers;
        const Failure failure = failure_of([&] { binary_to_folder(tmp / "t.ostr", out, options, nullptr); });
        pause_before_making_folders = nullptr;
        work_schedule = Schedule::TIMING;
        EXPECT_TRUE(failure.failed);
        said.push_back(failure.text());
        left.push_back(tree_files(out));
        fs::remove_all(out);
    }
    EXPECT_EQ(said[1], said[0]);
    EXPECT_EQ(said[0], FAILED + (out / "lib/a").string() + ": Not a directory");
    EXPECT_EQ(left[1], left[0]);
}

TEST(RoundTrip, TreeSurvivesPackAndExtract) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    write_file(tmp / "src/sub/deeper/b.bin", Bytes(3 * CHUNK_SIZE + 7, 'x'));
    write_file(tmp / "src/sub/empty", "");
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    binary_to_folder(tmp / "t.ostr", tmp / "out");
    EXPECT_EQ(tree_files(tmp / "out"), tree_files(tmp / "src"));
}

TEST(RoundTrip, AwkwardTreeComesBackByteForByte) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    const Files files = {
        {"plain.txt", "plain"},
        {"with space/and  two spaces .txt", "spaces"},
        {"na\xC3\xAFve caf\xC3\xA9.txt", "latin"},
        {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt", "cjk"},
        {"\xF0\x9F\x90\x99 octopus/\xF0\x9F\x8E\x89", "four-byte"},
        {".hidden", "h"},
        {"-dash", "d"},
        {"back\\slash", "b"},
        {"empty", ""},
        {"empty folder of its own/empty too", ""},
        {"one byte", "1"},
        {"chunk minus one", pattern(CHUNK_SIZE - 1)},
        {"chunk", pattern(CHUNK_SIZE)},
        {"chunk plus one", pattern(CHUNK_SIZE + 1)},
        {"two chunks and a bit", pattern(2 * CHUNK_SIZE + 3)},
    };
    for (const auto& [path, content] : files) write_file(src / path, content);
    fs::path deep = src;
    for (int level = 0; level < 60; ++level) deep /= "level " + std::to_string(level);
    write_file(deep / "bottom", "deep");
    fs::create_directories(src / "folder left empty/and below");

    folder_to_binary(src, tmp / "t.ostr");
    for (int pass = 0; pass < 2; ++pass) {  // the second pass overwrites every file
        SCOPED_TRACE(pass == 0 ? "into a new folder" : "over the first extraction");
        check(extract(tmp / "t.ostr", tmp / "out"), succeeds());
        Paths expected = tree_paths(src);
        std::erase_if(expected,
                      [](const std::string& p) { return p.starts_with("folder left empty"); });
        EXPECT_EQ(tree_paths(tmp / "out"), expected);
        EXPECT_TRUE(tree_files(tmp / "out") == tree_files(src));
    }
}

}  // namespace
}  // namespace ostrel::test
