#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "codec/archive.h"
#include "codec/posix_file.h"
#include "codec/read_ahead.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

// ---- helpers ---------------------------------------------------------------------------

// The text of the ConversionError that packing throws, "" on success. Any other exception
// escapes, so a failure of the wrong type does not pass for a right one.
std::string pack_error(const fs::path& folder, const fs::path& output) {
    try {
        folder_to_binary(folder, output);
    } catch (const ConversionError& e) {
        return e.what();
    }
    return "";
}

std::string fs_failure(const fs::path& path, int err) {
    return "Conversion failed: " + path.string() + ": " + std::strerror(err);
}

struct ParsedEntry {
    std::string path;
    Bytes content;
    bool digest_ok;
};

// An archive read front to back. `rest` is whatever follows the last complete entry that
// is not the end marker: an entry cut short by a failure, or bytes after the marker.
struct Parsed {
    bool header_ok = false;
    std::vector<ParsedEntry> entries;
    bool ended = false;
    Bytes rest;
};

Parsed parse_archive(const Bytes& archive) {
    Parsed parsed;
    parsed.header_ok = archive.compare(0, HEADER.size(), HEADER) == 0;
    if (!parsed.header_ok) return parsed;
    std::size_t pos = HEADER.size();
    auto number = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>(archive[at + i]);
        return value;
    };
    while (pos < archive.size()) {
        if (archive.compare(pos, END.size(), END) == 0) {
            parsed.ended = true;
            parsed.rest = archive.substr(pos + END.size());
            break;
        }
        std::size_t left = archive.size() - pos;
        if (left < 8 || number(pos) > left - 8) break;
        std::size_t path_length = number(pos);
        std::size_t size_at = pos + 8 + path_length;
        if (archive.size() - size_at < 8 || number(size_at) > archive.size() - size_at - 8) break;
        std::size_t size = number(size_at);
        std::size_t digest_at = size_at + 8 + size;
        if (archive.size() - digest_at < 32) break;
        Bytes content = archive.substr(size_at + 8, size);
        parsed.entries.push_back(
            {archive.substr(pos + 8, path_length), content, archive.substr(digest_at, 32) == sha256(content)});
        pos = digest_at + 32;
    }
    if (!parsed.ended) parsed.rest = archive.substr(pos);
    return parsed;
}

std::vector<std::string> paths_of(const Parsed& parsed) {
    std::vector<std::string> paths;
    for (const ParsedEntry& e : parsed.entries) paths.push_back(e.path);
    return paths;
}

// Packs in a child whose files may grow to `limit` bytes at most: writes past it fail
// with EFBIG, as they would on a disk that fills up at that point.
std::string pack_with_size_limit(const fs::path& src, const fs::path& out, rlim_t limit) {
    return run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("setrlimit failed");
        folder_to_binary(src, out);
    });
}

// ---- format ----------------------------------------------------------------------------

TEST(PackerFormat, SmallExamplesByteForByte) {
    TempDir tmp;
    fs::create_directory(tmp / "empty");
    folder_to_binary(tmp / "empty", tmp / "empty.ostr");
    EXPECT_EQ(read_file(tmp / "empty.ostr"), Bytes("OSTR\0\0\0\1OSTR_END", 16));

    write_file(tmp / "one/a.txt", "abc");
    folder_to_binary(tmp / "one", tmp / "one.ostr");
    const Bytes abc_digest("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
                           "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad",
                           32);
    const Bytes expected = Bytes("OSTR\0\0\0\1", 8) + Bytes("\0\0\0\0\0\0\0\5", 8) + "a.txt" +
                           Bytes("\0\0\0\0\0\0\0\3", 8) + "abc" + abc_digest + "OSTR_END";
    EXPECT_EQ(expected.size(), 72u);
    EXPECT_EQ(read_file(tmp / "one.ostr"), expected);
}

// Each tree holds at most one file per folder, so the whole archive is fixed whatever
// order the file system lists names in.
TEST(PackerFormat, TreesPackToExactBytes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& tmp)> build;  // fills tmp/"src"
        Bytes entries;
    };
    const Case cases[] = {
        {"only empty subfolders",
         [](const fs::path& tmp) {
             fs::create_directories(tmp / "src/a/b");
             fs::create_directories(tmp / "src/c");
         },
         ""},
        {"empty file", [](const fs::path& tmp) { write_file(tmp / "src/e", ""); }, entry("e", "")},
        {"hidden file and folder, files first",
         [](const fs::path& tmp) {
             write_file(tmp / "src/.d/.x", "2");
             write_file(tmp / "src/.h", "1");
         },
         entry(".h", "1") + entry(".d/.x", "2")},
        {"non-ASCII names: the length counts bytes",
         [](const fs::path& tmp) { write_file(tmp / "src/\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "x"); },
         be64(13) + "\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt" + be64(1) + "x" + sha256("x")},
        {"link to a file: the link's path, the target's content",
         [](const fs::path& tmp) {
             write_file(tmp / "target.txt", "linked");
             fs::create_directory(tmp / "src");
             fs::create_symlink("../target.txt", tmp / "src/l");
         },
         entry("l", "linked")},
        {"links to folders, inside and outside, leave no trace",
         [](const fs::path& tmp) {
             write_file(tmp / "elsewhere/f", "outside");
             write_file(tmp / "src/sub/f", "inside");
             fs::create_directory_symlink("../elsewhere", tmp / "src/out");
             fs::create_directory_symlink("sub", tmp / "src/in");
             fs::create_directory_symlink("..", tmp / "src/sub/up");
         },
         entry("sub/f", "inside")},
        {"a large file crosses chunk boundaries",
         [](const fs::path& tmp) { write_file(tmp / "src/big", Bytes(2 * CHUNK_SIZE + 3, 'z')); },
         entry("big", Bytes(2 * CHUNK_SIZE + 3, 'z'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.build(tmp.path());
        ASSERT_EQ(pack_error(tmp / "src", tmp / "out.ostr"), "");
        EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + c.entries + END);
    }
}

// Relative paths in the archive are relative to the folder however it was named: with a
// trailing slash, through "." or "..", relative to the working directory, or as a link.
TEST(PackerFormat, FolderSpellingsGiveTheSameArchive) {
    TempDir tmp;
    write_file(tmp / "real/f", "F");
    write_file(tmp / "real/sub/g", "G");
    fs::create_directory(tmp / "other");
    fs::create_directory_symlink("real", tmp / "link");
    const std::vector<std::string> spellings = {
        (tmp / "real").string(), "real", "real/", "./real", "real/.", "other/../real", "link", "link/", "./link/.",
    };
    std::string error = run_in_child([&] {
        if (::chdir(tmp.path().c_str()) != 0) throw std::runtime_error("chdir failed");
        for (std::size_t i = 0; i < spellings.size(); ++i)
            folder_to_binary(spellings[i], "out" + std::to_string(i) + ".ostr");
    });
    ASSERT_EQ(error, "");
    for (std::size_t i = 0; i < spellings.size(); ++i)
        EXPECT_EQ(read_file(tmp / ("out" + std::to_string(i) + ".ostr")), HEADER + entry("f", "F") + entry("sub/g", "G") + END)
            << spellings[i];
}

// A file of 4 GiB or more keeps its whole size in the 64-bit field. The file is sparse and
// a file size limit on the archive stops the packer after its first chunk, so nothing near
// 5 GiB is read or written; what reached the archive is exactly the prefix written.
TEST(PackerFormat, SizeFieldHoldsSizesPast4GiB) {
    TempDir tmp;
    const std::uint64_t huge = 5ull << 30 | 7;
    fs::create_directory(tmp / "src");
    int fd = ::open((tmp / "src/huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(huge)), 0);
    ::close(fd);

    const Bytes start = HEADER + be64(4) + "huge" + be64(huge);
    const rlim_t limit = start.size() + 1000;
    std::string error = pack_with_size_limit(tmp / "src", tmp / "out.ostr", limit);
    EXPECT_EQ(error, fs_failure(tmp / "out.ostr", EFBIG));
    EXPECT_EQ(read_file(tmp / "out.ostr"), start + Bytes(1000, '\0'));
}

// ---- walk order ------------------------------------------------------------------------

// The walk as readdir lists the tree: a folder's files in listing order, then each
// subfolder's subtree in listing order.
void readdir_walk(const fs::path& dir, const std::string& relative, std::vector<std::string>& out,
                  bool by_name = false) {
    std::vector<std::string> files, folders;
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        (fs::is_directory(fs::symlink_status(dir / name)) ? folders : files).push_back(name);
    }
    ::closedir(d);
    if (by_name) {
        std::sort(files.begin(), files.end());
        std::sort(folders.begin(), folders.end());
    }
    for (const auto& f : files) out.push_back(relative + f);
    for (const auto& f : folders) readdir_walk(dir / f, relative + f + "/", out, by_name);
}

// Independent of any listing order: within each folder its own files come before
// anything from its subfolders, and every folder's entries form one unbroken run.
void expect_depth_first(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<std::size_t>> below, own_files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        below[""].push_back(i);
        std::size_t slash = paths[i].rfind('/');
        own_files[slash == std::string::npos ? "" : paths[i].substr(0, slash)].push_back(i);
        for (std::size_t at = paths[i].find('/'); at != std::string::npos; at = paths[i].find('/', at + 1))
            below[paths[i].substr(0, at)].push_back(i);
    }
    for (const auto& [folder, indices] : below) {
        EXPECT_EQ(indices.back() - indices.front() + 1, indices.size()) << "'" << folder << "' is not contiguous";
        const auto& files = own_files[folder];
        if (!files.empty() && files.size() < indices.size()) {
            EXPECT_EQ(files.back(), indices.front() + files.size() - 1)
                << "'" << folder << "' has a file after its subfolders' entries";
        }
    }
}

TEST(PackerWalk, FilesFirstThenWholeSubtreesInListingOrder) {
    TempDir tmp;
    // Names interleave files and folders, so neither creation order nor sorting puts the
    // files first by chance.
    std::function<void(const fs::path&, int)> grow = [&](const fs::path& dir, int depth) {
        fs::create_directories(dir);
        for (int i = 0; i < 4; ++i) {
            write_file(dir / (std::to_string(2 * i + 1) + "n"), (dir / std::to_string(i)).string());
            if (depth < 3 && i < 3) grow(dir / (std::to_string(2 * i) + "n"), depth + 1);
        }
    };
    grow(tmp / "src", 0);
    fs::create_directories(tmp / "src/0n/empty/emptier");

    ASSERT_EQ(pack_error(tmp / "src", tmp / "out.ostr"), "");
    Parsed parsed = parse_archive(read_file(tmp / "out.ostr"));
    ASSERT_TRUE(parsed.header_ok);
    EXPECT_TRUE(parsed.ended);
    EXPECT_EQ(parsed.rest, "");
    for (const ParsedEntry& e : parsed.entries) {
        EXPECT_TRUE(e.digest_ok) << e.path;
        EXPECT_EQ(e.content, read_file(tmp / "src" / e.path)) << e.path;
    }

    std::vector<std::string> listed;
    readdir_walk(tmp / "src", "", listed);
    EXPECT_EQ(listed.size(), 4u * (1 + 3 + 9 + 27));
    EXPECT_EQ(paths_of(parsed), listed);
    expect_depth_first(paths_of(parsed));
}

// By name: byte order (upper case, '_', lower case, then bytes past 0x7F, as no locale
// sorts them), whatever order the names were made in, the same for one reader and two, and
// the digest handed back is the archive's, written in place, to a file or to a stream.
TEST(PackerWalk, ByNameIsByteOrderForAnyReadersAndDigestIsTheArchives) {
    TempDir tmp;
    std::vector<std::string> names = {"b", "B", "_", "a0", "\xC3\xA9", "Z10", "z2", "a"};
    for (int i = 0; i < 60; ++i) names.push_back(std::string("n").append(std::to_string(i)));
    std::mt19937 shuffle(7);
    std::shuffle(names.begin(), names.end(), shuffle);
    for (const std::string& name : names) {
        write_file(tmp / "src" / name, name);
        write_file(tmp / "src/sub" / name, name + name);
        if (name.size() == 1) write_file(tmp / "src" / (name + "dir") / "x", name);
    }
    std::vector<std::string> expected;
    readdir_walk(tmp / "src", "", expected, true);

    for (unsigned readers : {1u, 2u}) {
        SCOPED_TRACE(readers);
        PackOptions options;
        options.sync = false;
        options.readers = readers;
        options.order = EntryOrder::NAME;
        std::array<std::uint8_t, 32> digest{};
        options.archive_digest = &digest;
        const fs::path out = tmp / ("out" + std::to_string(readers) + ".ostr");
        folder_to_binary(tmp / "src", out, options);
        EXPECT_EQ(paths_of(parse_archive(read_file(out))), expected);
        EXPECT_EQ(Bytes(digest.begin(), digest.end()), sha256(read_file(out)));

        const int stream = ::open((tmp / "stream.ostr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(stream, 0);
        digest = {};
        folder_to_fd(tmp / "src", stream, "stream", options);
        ::close(stream);
        EXPECT_TRUE(read_file(tmp / "stream.ostr") == read_file(out));
        EXPECT_EQ(Bytes(digest.begin(), digest.end()), sha256(read_file(out)));
    }
}

// Large files are written in place, at offsets the packer works out, where the output is a
// regular file: into a descriptor that stands past the file's start, or one open for
// appending (where pwrite would append), the archive is still the one a single reader writes
// after what was there.
TEST(PackerReaders, AnArchiveInPlaceFollowsWhatTheDescriptorHasBefore) {
    TempDir tmp;
    write_file(tmp / "src/a/big", Bytes(3 * CHUNK_SIZE / 2, 'a'));
    write_file(tmp / "src/a/small", "s");
    write_file(tmp / "src/b/bigger", Bytes(5 * CHUNK_SIZE / 2, 'b'));
    PackOptions options;
    options.sync = false;
    options.readers = 1;
    folder_to_binary(tmp / "src", tmp / "one.ostr", options);
    const Bytes one = read_file(tmp / "one.ostr");
    const Bytes before = "what the file held before";
    for (int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
        for (unsigned readers : thread_counts()) {
            SCOPED_TRACE(std::to_string(readers) + (flags & O_APPEND ? " readers, appending" : " readers"));
            write_file(tmp / "out", before);
            const int out = ::open((tmp / "out").c_str(), flags);
            ASSERT_GE(out, 0);
            ASSERT_EQ(::lseek(out, 0, SEEK_END), static_cast<off_t>(before.size()));
            options.readers = readers;
            folder_to_fd(tmp / "src", out, "out", options);
            ::close(out);
            EXPECT_TRUE(read_file(tmp / "out") == before + one);
        }
    }
}

// The walk holds one folder open at a time and climbs back through "..". A folder moved out
// of the tree while the walk is below it leads ".." elsewhere: the walk must notice, not
// carry on in the new place as if it were the old parent. An observer moves it at a known
// point: right after the first file of the tree, the one in b, is packed.
TEST(PackerWalk, FolderMovedOutMidWalkEndsThePacking) {
    // However far ahead of the packing the walk has climbed, with any number of readers.
    for (unsigned readers : {1u, 2u, 4u, 0u}) {
        SCOPED_TRACE(std::to_string(readers) + " readers");
        TempDir tmp;
        write_file(tmp / "src/a/b/f1", "1");
        write_file(tmp / "src/a/b/c/f2", "2");
        write_file(tmp / "elsewhere/secret", "outside");  // what a lost walk would find next
        struct Mover : ProgressObserver {
            fs::path from, to;
            bool moved = false;
            void progress(const Progress& p) override {
                if (p.files_done == 1 && !moved) {
                    fs::rename(from, to);
                    moved = true;
                }
            }
        } mover;
        mover.from = tmp / "src/a/b";
        mover.to = tmp / "elsewhere/b";
        PackOptions options;
        options.readers = readers;
        std::string error;
        try {
            folder_to_binary(tmp / "src", tmp / "out.ostr", options, &mover);
        } catch (const ConversionError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Conversion failed: Folder moved while it was being packed: " + (tmp / "src/a").string());
        Parsed parsed = parse_archive(read_file(tmp / "out.ostr"));
        for (const ParsedEntry& e : parsed.entries) EXPECT_NE(e.content, "outside") << e.path;
    }
}

// A folder that goes from its name once the walk has listed it ahead of the packing, or is
// shut, before the packing gets there, fails the packing where one thread would have failed
// to open it, after the same entries; and a folder put in its place is not passed for it.
TEST(PackerWalk, FolderGoneAfterTheWalkListedItFailsWhereOneThreadFails) {
    struct Change {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& tmp)> make;
        const char* failure;  // after the folder's path
        bool unprivileged = false;
    };
    const Change changes[] = {
        {"removed", [](const fs::path& at, const fs::path&) { fs::remove_all(at); }, ": No such file or directory"},
        {"moved out of the tree", [](const fs::path& at, const fs::path& tmp) { fs::rename(at, tmp / "elsewhere"); },
         ": No such file or directory"},
        {"swapped for another", [](const fs::path& at, const fs::path& tmp) {
             fs::rename(at, tmp / "elsewhere");
             write_file(at / "other", "another folder's");
         }, ""},
        {"shut", [](const fs::path& at, const fs::path&) { fs::permissions(at, fs::perms::none); },
         ": Permission denied", true},
    };
    for (const Change& change : changes) {
        for (unsigned readers : {1u, 2u, 4u, 0u}) {
            SCOPED_TRACE(std::string(change.name) + ", " + std::to_string(readers) + " readers");
            TempDir tmp;
            for (int d = 0; d < 12; ++d)
                for (int f = 0; f < 10; ++f)
                    write_file(tmp / "src" / Bytes("d").append(std::to_string(d + 10)) / Bytes("f").append(std::to_string(f)), "content");
            const fs::path gone = tmp / "src/d18";
            struct Changer : ProgressObserver {
                std::function<void()> change;
                void progress(const Progress& p) override {
                    if (p.files_done == 3 && change) std::exchange(change, nullptr)();
                }
            } changer;
            changer.change = [&] { change.make(gone, tmp.path()); };
            PackOptions options;
            options.readers = readers;
            options.order = EntryOrder::NAME;
            if (change.unprivileged) give_to_nobody(tmp.path());
            auto pack = [&] { folder_to_binary(tmp / "src", tmp / "out.ostr", options, &changer); };
            const std::string error = change.unprivileged ? run_unprivileged(pack) : error_of(pack);
            Parsed parsed = parse_archive(read_file(tmp / "out.ostr"));
            if (*change.failure) {
                EXPECT_EQ(error, "Conversion failed: " + gone.string() + change.failure);
                EXPECT_EQ(parsed.entries.size(), 80u);
                EXPECT_EQ(parsed.rest, "");
            } else {
                // One thread packs the folder in its place; the walk, past it, can only fail.
                EXPECT_TRUE(error.empty() ||
                            error == "Conversion failed: Folder moved while it was being packed: " + gone.string())
                    << error;
                for (const ParsedEntry& e : parsed.entries) EXPECT_FALSE(e.path.starts_with("d18/f")) << e.path;
            }
        }
    }
}

// ---- failures on names and links ---------------------------------------------------------

// The entry is started when the link turns out dangling: its path length and path are
// in the archive, and nothing after them. The text says it is a link, and where it points.
TEST(PackerFailure, DanglingLinkFailsAfterItsPath) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    fs::create_directory(tmp / "src/sub");
    fs::create_symlink("../missing", tmp / "src/sub/dangle");
    EXPECT_EQ(pack_error(tmp / "src", tmp / "out.ostr"),
              "Conversion failed: Symbolic link whose target is missing: " +
                  (tmp / "src/sub/dangle").string() + " -> ../missing");
    EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc") + be64(10) + "sub/dangle");
}

// A name given as nothing at all shows as '' in the text, not as an empty space.
TEST(PackerFailure, EmptyArgumentsShowAsQuotes) {
    TempDir tmp;
    fs::create_directory(tmp / "src");
    EXPECT_EQ(pack_error("", tmp / "out.ostr"), "Conversion failed: '': " + std::string(std::strerror(ENOENT)));
    EXPECT_FALSE(fs::exists(tmp / "out.ostr"));
    EXPECT_EQ(pack_error(tmp / "src", ""), "Conversion failed: '': " + std::string(std::strerror(ENOENT)));
}

// A name with no UTF-8 form fails before any byte of its entry, so the archive is a
// complete one of what came before and extracts cleanly.
TEST(PackerFailure, NameWithoutUtf8FormStopsBeforeItsEntry) {
    struct Case {
        const char* name;
        std::string bad;    // below src/sub, as bytes on disk
        std::string shown;  // as the failure text shows it
    };
    const Case cases[] = {
        {"stray byte in a file name", "bad\xFF.txt", "bad\\xFF.txt"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate in a folder name, a file below it", "d\xED\xA0\x80/f.txt", "d\\xED\\xA0\\x80/f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "src/a.txt", "abc");
        write_file(tmp / "src/sub" / c.bad, "never packed");
        EXPECT_EQ(pack_error(tmp / "src", tmp / "out.ostr"),
                  "Conversion failed: File name is not valid UTF-8: " + (tmp / "src/sub").string() + "/" + c.shown);
        EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc"));
        binary_to_folder(tmp / "out.ostr", tmp / "out");
        EXPECT_EQ(tree_files(tmp / "out"), (std::vector<std::pair<std::string, Bytes>>{{"a.txt", "abc"}}));
    }
}

TEST(PackerFailure, EmptyFolderWithoutUtf8NameLeavesNoTrace) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    fs::create_directories(tmp / "src/\xFF");
    fs::create_directories(tmp / "src/ok/\xFE/\xC0\xAF");
    EXPECT_EQ(pack_error(tmp / "src", tmp / "out.ostr"), "");
    EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc") + END);
}

// ---- the folder to pack --------------------------------------------------------------

// A source that can't be listed fails before the output is touched: an existing archive
// keeps its bytes and a new one is not created.
TEST(PackerFailure, SourceThatCannotBeListedLeavesOutputAlone) {
    struct Case {
        const char* name;
        int err;
    };
    const Case cases[] = {
        {"missing", ENOENT}, {"file", ENOTDIR}, {"dangling", ENOENT}, {"file_link", ENOTDIR}, {"locked", EACCES},
    };
    TempDir tmp;
    write_file(tmp / "file", "not a folder");
    fs::create_symlink("missing", tmp / "dangling");
    fs::create_symlink("file", tmp / "file_link");
    write_file(tmp / "locked/inside", "x");
    fs::permissions(tmp / "locked", fs::perms::none);
    write_file(tmp / "keep.ostr", "precious");
    give_to_nobody(tmp.path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = run_unprivileged([&] {
            // The child's results come back as the text of what it throws.
            throw std::runtime_error(pack_error(tmp / c.name, tmp / "keep.ostr") + "\n" +
                                     pack_error(tmp / c.name, tmp / "new.ostr"));
        });
        EXPECT_EQ(error, fs_failure(tmp / c.name, c.err) + "\n" + fs_failure(tmp / c.name, c.err));
        EXPECT_EQ(read_file(tmp / "keep.ostr"), "precious");
        EXPECT_FALSE(fs::exists(tmp / "new.ostr"));
    }
}

// What can't be read below the folder fails the whole packing and names what it was.
// Runs as "nobody" when we are root, since root reads past permission bits.
TEST(PackerFailure, UnreadableEntriesBelowFailNamingThem) {
    struct Case {
        const char* name;
        const char* locked;  // made unreadable (and unsearchable, if a folder)
        fs::perms perms;
        const char* named;  // what the failure names
        Bytes after_a;      // the archive after HEADER + entry("a.txt")
    };
    const Case cases[] = {
        {"unreadable file", "sub/secret", fs::perms::none, "sub/secret", be64(10) + "sub/secret"},
        {"unlistable folder", "sub", fs::perms::none, "sub", ""},
        {"listable folder without search permission", "sub", fs::perms::owner_read | fs::perms::group_read,
         "sub/secret", be64(10) + "sub/secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "src/a.txt", "abc");
        write_file(tmp / "src/sub/secret", "hidden");
        fs::permissions(tmp / "src" / c.locked, c.perms);
        give_to_nobody(tmp.path());
        EXPECT_EQ(run_unprivileged([&] {
                      if (std::string e = pack_error(tmp / "src", tmp / "out.ostr"); !e.empty())
                          throw std::runtime_error(e);
                  }),
                  fs_failure(tmp / "src" / c.named, EACCES));
        EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc") + c.after_a);
    }
}

// A path in a system's failure is shown as every path is, a backslash doubled once.
TEST(PackerFailure, UnreadableFileNamedWithABackslashIsShownEscapedOnce) {
    TempDir tmp;
    write_file(tmp / "src/back\\slash", "hidden");
    fs::permissions(tmp / "src/back\\slash", fs::perms::none);
    give_to_nobody(tmp.path());
    EXPECT_EQ(run_unprivileged([&] {
                  if (std::string e = pack_error(tmp / "src", tmp / "out.ostr"); !e.empty())
                      throw std::runtime_error(e);
              }),
              fs_failure(tmp / "src/back\\\\slash", EACCES));
}

// ---- the archive being written ---------------------------------------------------------

// The walk meets its own output and passes over it, however it is reached; the archive
// is the one the folder would give without it.
TEST(PackerOutput, OwnArchiveInsideTheTreeIsPassedOver) {
    struct Case {
        const char* name;
        const char* output;  // relative to tmp
        std::function<void(const fs::path& tmp)> link;
    };
    const Case cases[] = {
        {"in the folder", "src/self.ostr", nullptr},
        {"in a subfolder", "src/sub/self.ostr", nullptr},
        {"hard link in the folder", "self.ostr",
         [](const fs::path& tmp) { fs::create_hard_link(tmp / "self.ostr", tmp / "src/alias"); }},
        {"symbolic link in the folder", "self.ostr",
         [](const fs::path& tmp) { fs::create_symlink("../self.ostr", tmp / "src/alias"); }},
        // The walk passes over its own archive before it asks whether the name is UTF-8.
        {"hard link whose name has no UTF-8 form", "self.ostr",
         [](const fs::path& tmp) { fs::create_hard_link(tmp / "self.ostr", tmp / "src/\xFF"); }},
    };
    // In place, the old archive is the new one's file; replaced, it is another file, which
    // the new one replaces and must not hold. Packed twice, the second time over the first.
    for (OutputMode mode : {OutputMode::TRUNCATE_IN_PLACE, OutputMode::REPLACE_ATOMICALLY}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(static_cast<int>(mode)));
            TempDir tmp;
            write_file(tmp / "src/a.txt", "abc");
            // An old archive with content shows that a truncated, half-written self is skipped too.
            write_file(tmp / c.output, Bytes(3 * CHUNK_SIZE, 'o'));
            if (c.link) c.link(tmp.path());
            for (int round = 0; round < 2; ++round) {
                ASSERT_EQ(error_of([&] {
                              folder_to_binary(tmp / "src", tmp / c.output, PackOptions{mode, false});
                          }),
                          "");
                EXPECT_EQ(read_file(tmp / c.output), HEADER + entry("a.txt", "abc") + END);
                // A hard link keeps the replaced file under its other name: a file of the
                // tree like any other for the next packing.
                if (mode == OutputMode::REPLACE_ATOMICALLY && c.link &&
                    !fs::is_symlink(fs::symlink_status(tmp / "src/alias")))
                    break;
            }
        }
    }
}

TEST(PackerOutput, WriteFailuresNameTheArchive) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    fs::create_directory(tmp / "a_folder");
    EXPECT_EQ(pack_error(tmp / "src", tmp / "no/such/out.ostr"), fs_failure(tmp / "no/such/out.ostr", ENOENT));
    EXPECT_EQ(pack_error(tmp / "src", tmp / "a_folder"), fs_failure(tmp / "a_folder", EISDIR));
}

// Only a regular file, or a name not yet taken, can become the archive. A named pipe or a
// device fails at once: opening a pipe would wait for a reader for ever, and a device
// would be written to. The alarm in the child turns a hang into a failure.
TEST(PackerOutput, PipesAndDevicesAreNotArchives) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", tmp / "fifo_link");
    for (const fs::path& output : {tmp / "fifo", tmp / "fifo_link", fs::path("/dev/null"), fs::path("/dev/full")}) {
        for (OutputMode mode : {OutputMode::TRUNCATE_IN_PLACE, OutputMode::REPLACE_ATOMICALLY}) {
            SCOPED_TRACE(output.string() + " in mode " + std::to_string(static_cast<int>(mode)));
            EXPECT_EQ(run_in_child([&] { folder_to_binary(tmp / "src", output, PackOptions{mode, false}); }, 10),
                      "Conversion failed: Not a regular file: " + output.string());
        }
    }
    EXPECT_TRUE(fs::is_fifo(tmp / "fifo"));
}

// A failed write leaves the archive as far as it got. The file size limit cuts the
// output mid-chunk, as a disk filling up would.
TEST(PackerOutput, FailedWriteLeavesWhatWasWritten) {
    TempDir tmp;
    const Bytes big(3 * CHUNK_SIZE + 11, 'b');
    write_file(tmp / "src/big", big);
    const rlim_t limit = 2 * CHUNK_SIZE - 5;
    std::string error = pack_with_size_limit(tmp / "src", tmp / "out.ostr", limit);
    EXPECT_EQ(error, fs_failure(tmp / "out.ostr", EFBIG));
    EXPECT_EQ(read_file(tmp / "out.ostr"), (HEADER + entry("big", big) + END).substr(0, limit));
}

// With a core to spare, a helper writes each full half of the buffer while the packing
// fills the other, and learns of a failed write only after the packing has gone on. What is
// left must still be what one thread leaves: the same bytes, the write's failure before any
// met later, and a report that has heard of no file after the half that failed.
TEST(PackerOutput, AWriteThatFailsBehindThePackingLeavesWhatOneThreadLeaves) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    char name[16];
    for (int i = 0; i < 400; ++i) {
        std::snprintf(name, sizeof name, "f%03d", i);
        write_file(src / name, Bytes(2000, static_cast<char>('a' + i % 26)));
        if (i % 10 == 0) fs::permissions(src / name, fs::perms::owner_exec, fs::perm_options::add);
    }
    // A link that fails: before the first write, or in the half after the one whose write
    // fails (the buffer's halves are 384 KiB; an entry here takes 2052 bytes).
    const std::pair<rlim_t, const char*> cases[] = {
        {20000, "f040x"}, {300000, "f200x"}, {600000, "f390x"}, {RLIM_INFINITY, "f200x"}};
    for (const auto& [limit, dangling] : cases) {
        fs::create_symlink("missing", src / dangling);
        const fs::path output = tmp / "out.ostr";
        auto pack_with = [&](unsigned readers) {
            // Told back from the child with its failure: the report's lines after it.
            return run_in_child([&] {
                ::signal(SIGXFSZ, SIG_IGN);
                rlimit r{limit, RLIM_INFINITY};
                if (::setrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("setrlimit failed");
                PackOptions options;
                options.sync = false;
                options.readers = readers;
                options.order = EntryOrder::NAME;
                PackReport report;
                options.report = &report;
                std::string told;
                try {
                    folder_to_binary(src, output, options);
                } catch (const ConversionError& e) {
                    told = e.what();
                }
                for (const std::string& line : not_kept_lines(report)) told += "\n" + line;
                throw std::runtime_error(told);
            });
        };
        SCOPED_TRACE("limit " + std::to_string(limit));
        const std::string one = pack_with(1);
        const Bytes left = read_file(output);
        EXPECT_TRUE(one.starts_with("Conversion failed: ")) << one;
        for (unsigned readers : thread_counts()) {
            SCOPED_TRACE(std::to_string(readers) + " readers");
            EXPECT_EQ(pack_with(readers), one);
            EXPECT_TRUE(read_file(output) == left);
        }
        fs::remove(src / dangling);
    }
}

// The three ways an output is opened, after a packing that succeeds and one that fails: in
// place, a failure leaves what was written; the other two leave either the new archive or
// what was there before, and never a file of their own.
// Packs in every mode into `out`, a folder that exists and is empty, over an old archive and
// over none, succeeding and failing, and checks what each leaves.
void check_every_mode(const fs::path& out) {
    const Bytes old = "the old archive";
    const Bytes packed = HEADER + entry("a", "abc") + END;
    const Bytes partial = HEADER + entry("a", "abc");  // the dangling link fails after "a"
    struct Case {
        OutputMode mode;
        bool exists;
        bool fails;
        std::string error;  // after "Conversion failed: <out>"; "" for success
        Bytes left;         // the output afterwards; "-" for none
    };
    const Case cases[] = {
        {OutputMode::TRUNCATE_IN_PLACE, true, false, "", packed},
        {OutputMode::TRUNCATE_IN_PLACE, true, true, "dangling", partial},
        {OutputMode::REPLACE_ATOMICALLY, true, false, "", packed},
        {OutputMode::REPLACE_ATOMICALLY, false, false, "", packed},
        {OutputMode::REPLACE_ATOMICALLY, true, true, "dangling", old},
        {OutputMode::REPLACE_ATOMICALLY, false, true, "dangling", "-"},
        {OutputMode::CREATE_NEW, false, false, "", packed},
        {OutputMode::CREATE_NEW, true, false, ": File exists", old},
        {OutputMode::CREATE_NEW, false, true, "dangling", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.exists ? " over a file" : "") +
                     (c.fails ? " failing" : ""));
        TempDir tmp;
        // Listing order is the file system's: the link must come after "a" to fail after it.
        write_file(tmp / "src/a", "abc");
        if (c.fails) {
            fs::create_directory(tmp / "src/z");
            fs::create_symlink("no-such", tmp / "src/z/dangling");
        }
        if (c.exists) write_file(out / "t.ostr", old);
        const std::string error =
            error_of([&] { folder_to_binary(tmp / "src", out / "t.ostr", PackOptions{c.mode, true}); });
        if (c.error.empty()) EXPECT_EQ(error, "");
        else EXPECT_NE(error.find(c.error), std::string::npos) << error;
        if (c.left == "-") {
            EXPECT_TRUE(fs::is_empty(out));
        } else {
            EXPECT_EQ(tree_paths(out), std::vector<std::string>{"t.ostr"});
            Bytes left = read_file(out / "t.ostr");
            if (c.left == partial) EXPECT_TRUE(left.starts_with(partial));
            else EXPECT_EQ(left, c.left);
        }
        fs::remove(out / "t.ostr");
    }
}

TEST(PackerOutput, EachModeLeavesWhatItPromises) {
    TempDir tmp;
    fs::create_directory(tmp / "out");
    check_every_mode(tmp / "out");
}

// A FUSE file system makes no file without a name, and refuses the flag that keeps rename
// from replacing (as ntfs-3g does for the USB disks formatted for Windows): every mode still
// keeps its promise there. The test mounts one itself, and fails where it can't.
TEST(PackerOutput, EachModeLeavesWhatItPromisesOnFuse) {
    TempDir tmp;
    fs::create_directory(tmp / "back");
    fs::create_directory(tmp / "mnt");
    const std::string mount = "bindfs " + (tmp / "back").string() + " " + (tmp / "mnt").string();
    ASSERT_EQ(std::system(mount.c_str()), 0) << mount;
    struct Unmount {
        fs::path at;
        ~Unmount() {
            if (std::system(("fusermount -u " + at.string()).c_str()) != 0) std::perror("fusermount");
        }
    } unmount{tmp / "mnt"};
    // What makes this file system worth the test; should bindfs learn the flag, another one
    // that refuses it takes its place here.
    write_file(tmp / "mnt/probe", "x");
    ASSERT_NE(::renameat2(AT_FDCWD, (tmp / "mnt/probe").c_str(), AT_FDCWD,
                          (tmp / "mnt/probed").c_str(), RENAME_NOREPLACE), 0);
    ASSERT_EQ(errno, EINVAL);
    fs::remove(tmp / "mnt/probe");
    check_every_mode(tmp / "mnt");
}

// ---- entries that are not plain files ----------------------------------------------------

// Pipes, sockets, devices and links to them hold no content with a size: they are passed
// over unopened. Opening the pipe would wait for a writer forever, and /dev/zero never
// ends, so a regression here hangs; the child's alarm turns that into a failure.
TEST(PackerSpecial, PipesSocketsAndDevicesArePassedOver) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    ASSERT_EQ(::mkfifo((tmp / "src/fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", tmp / "src/fifo_link");
    fs::create_symlink("/dev/zero", tmp / "src/zero_link");
    fs::create_symlink("/dev/null", tmp / "src/null_link");
    {
        int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (tmp / "src/sock").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(sock);
    }
    // A device node of its own, where this process may make one.
    ::mknod((tmp / "src/zero_node").c_str(), S_IFCHR | 0666, makedev(1, 5));

    EXPECT_EQ(run_in_child([&] { folder_to_binary(tmp / "src", tmp / "out.ostr"); }, 20), "");
    EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc") + END);
}

// ---- reading ahead ---------------------------------------------------------------------

// Small files are read ahead by a helper and taken in order, and the packing thread
// reads the rest. The archive must be the one a single reader writes, byte for byte, and
// where the packing fails, the failure and the bytes written before it must be too: with a
// file that fails in the middle of a folder of small files, at each place in turn.
TEST(PackerReaders, AnyNumberWriteWhatOneWrites) {
    const std::size_t slot = 16 * 1024;
    struct Trouble {
        const char* name;
        std::function<void(const fs::path& at)> make;  // puts it at `at`
        bool unprivileged = false;
    };
    const Trouble troubles[] = {
        {"none", [](const fs::path&) {}},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("missing", at); }},
        {"a name without UTF-8 form", [](const fs::path& at) {
             write_file(at.parent_path() / (at.filename().string() + "\xFF"), "bad name");
         }},
        {"an unreadable file", [](const fs::path& at) {
             write_file(at, "secret");
             fs::permissions(at, fs::perms::none);
         }, true},
        {"a file that grows as it is read", [](const fs::path& at) { fs::create_symlink("/proc/self/status", at); }},
        {"a pipe, passed over", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to a file", [](const fs::path& at) { fs::create_symlink("f0", at); }},
    };
    for (const Trouble& trouble : troubles) {
        for (int place : {0, 1, 7, 20, 39}) {
            SCOPED_TRACE(std::string(trouble.name).append(" at ").append(std::to_string(place)));
            TempDir tmp;
            const fs::path src = tmp / "src";
            // Names sort as the folder lists them on no file system in particular; what
            // matters is that both readers meet the same listing.
            for (int i = 0; i < 40; ++i) {
                const std::size_t sizes[] = {0, 1, 100, slot - 2, slot - 1, slot, slot + 1, 3000};
                write_file(src / "many" / Bytes("f").append(std::to_string(i)), Bytes(sizes[i % 8], static_cast<char>('a' + i % 26)));
            }
            write_file(src / "top.txt", "top");
            write_file(src / "many/deeper/large", Bytes(3 * CHUNK_SIZE / 2, 'L'));
            // Large files are written in place by helpers, side by side: two of them, and
            // small ones between.
            write_file(src / "many/deeper/larger", Bytes(CHUNK_SIZE / 2, 'M'));
            write_file(src / "many/deeper/small", "s");
            for (int i = 0; i < 5; ++i) write_file(src / "few" / Bytes("g").append(std::to_string(i)), "g");
            trouble.make(src / "many" / Bytes("t").append(std::to_string(place)));
            if (trouble.unprivileged) give_to_nobody(tmp.path());

            auto pack_with = [&](unsigned readers, const fs::path& output) {
                PackOptions options;
                options.sync = false;
                options.readers = readers;
                auto pack = [&] { folder_to_binary(src, output, options); };
                return trouble.unprivileged ? run_unprivileged(pack) : error_of(pack);
            };
            const std::string one = pack_with(1, tmp / "one.ostr");
            // Left to timing, and then with the other readers ahead on every file they may
            // read, so that their every hand-over is met on every run.
            for (unsigned readers : thread_counts()) {
                for (bool ahead : {false, true}) {
                    SCOPED_TRACE(std::to_string(readers) + (ahead ? " readers, the others always ahead" : " readers, as it comes"));
                    work_schedule = ahead ? Schedule::HELPERS_FIRST : Schedule::TIMING;
                    const std::string two = pack_with(readers, tmp / "two.ostr");
                    work_schedule = Schedule::TIMING;
                    EXPECT_EQ(two, one);
                    EXPECT_TRUE(read_file(tmp / "two.ostr") == read_file(tmp / "one.ostr"));
                }
            }
            EXPECT_EQ(one.empty(), std::string_view(trouble.name) == "none" ||
                                       std::string_view(trouble.name).starts_with("a pipe") ||
                                       std::string_view(trouble.name).starts_with("a link"))
                << one;
        }
    }
}

// The walk lists folders ahead of the packing, so that the readers have files to read at
// every folder's end. What it meets there, and what the report hears of a folder, must
// still come where one thread, walking as it packs, meets them: after every entry before,
// with the same text, and nothing in the report of the folders after.
TEST(PackerReaders, WhatTheWalkMeetsAheadComesWhereOneThreadMeetsIt) {
    struct Trouble {
        const char* name;
        std::function<void(const fs::path& folder)> make;  // in the folder given
        bool unprivileged = false;
    };
    const Trouble troubles[] = {
        {"none", [](const fs::path&) {}},
        {"a folder that can't be opened", [](const fs::path& at) {
             write_file(at / "shut/inside", "x");
             fs::permissions(at / "shut", fs::perms::none);
         }, true},
        {"a folder whose files can't be opened", [](const fs::path& at) {
             write_file(at / "unsearchable/inside", "x");
             fs::permissions(at / "unsearchable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }, true},
        {"a dangling link after the folder's files", [](const fs::path& at) { fs::create_symlink("missing", at / "zz"); }},
        {"a subfolder without UTF-8 form", [](const fs::path& at) { write_file(at / "sub\xFF/file", "x"); }},
    };
    for (const Trouble& trouble : troubles) {
        for (int place : {0, 3, 23}) {
            SCOPED_TRACE(std::string(trouble.name).append(" in folder ").append(std::to_string(place)));
            TempDir tmp;
            const fs::path src = tmp / "src";
            // Each folder gives the report something to hear: a link to a folder, an empty
            // folder and a file with its execute bit, so a report that heard of folders the
            // packing never reached counts more of them.
            for (int d = 0; d < 24; ++d) {
                const fs::path folder = src / Bytes("d").append(std::to_string(d + 10));
                for (int f = 0; f < 12; ++f)
                    write_file(folder / Bytes("f").append(std::to_string(f)), Bytes(static_cast<std::size_t>(f * 250), 'a' + d % 26));
                fs::create_symlink("..", folder / "up");
                fs::create_directory(folder / "empty");
                fs::permissions(folder / "f1", fs::perms::owner_exec, fs::perm_options::add);
                if (d == place) trouble.make(folder);
            }
            if (trouble.unprivileged) give_to_nobody(tmp.path());
            auto pack_with = [&](unsigned readers, const fs::path& output, std::vector<std::string>& report) {
                PackOptions options;
                options.sync = false;
                options.readers = readers;
                options.order = EntryOrder::NAME;
                PackReport found;
                options.report = &found;
                auto pack = [&] { folder_to_binary(src, output, options); };
                const std::string error = trouble.unprivileged ? run_unprivileged(pack) : error_of(pack);
                report = not_kept_lines(found);
                return error;
            };
            std::vector<std::string> one_report;
            const std::string one = pack_with(1, tmp / "one.ostr", one_report);
            EXPECT_EQ(one.empty(), std::string_view(trouble.name) == "none") << one;
            for (unsigned readers : thread_counts()) {
                for (bool ahead : {false, true}) {
                    SCOPED_TRACE(std::to_string(readers) + (ahead ? " readers, the others always ahead" : " readers, as it comes"));
                    work_schedule = ahead ? Schedule::HELPERS_FIRST : Schedule::TIMING;
                    std::vector<std::string> report;
                    const std::string many = pack_with(readers, tmp / "many.ostr", report);
                    work_schedule = Schedule::TIMING;
                    EXPECT_EQ(many, one);
                    EXPECT_TRUE(read_file(tmp / "many.ostr") == read_file(tmp / "one.ostr"));
                    // Packed in a child, the report stays there.
                    if (!trouble.unprivileged) {
                        EXPECT_EQ(report, one_report);
                    }
                }
            }
        }
    }
}

// The readers hand each file over by its place among those queued, across folders; a
// caller that asked for another name there would pack one file's bytes under another's.
TEST(PackerReaders, AFileIsHandedOverOnlyUnderItsOwnName) {
    TempDir tmp;
    write_file(tmp / "one/a", "first");
    write_file(tmp / "one/b", "second");
    write_file(tmp / "two/a", "third");
    auto open_dir = [&](const char* name) {
        return std::make_shared<const FileHandle>(
            ::open((tmp / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    const std::vector<std::string> one = {"a", "b"}, two = {"a"};
    for (unsigned helpers : {1u, 3u}) {
        SCOPED_TRACE(helpers);
        ReadAhead ahead(0, 0, helpers);
        ahead.queue(open_dir("one"), one);
        ahead.queue(open_dir("two"), two);
        EXPECT_THROW(ahead.collect("b"), std::logic_error);
        // Read ahead or left to the caller, a file handed over is the one named.
        for (const auto& [name, content] : {std::pair{"a", "first"}, {"b", "second"}, {"a", "third"}}) {
            const ReadAhead::File* file = ahead.collect(name);
            if (file) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data), file->size), content);
            }
            if (std::string_view(name) == "b") {
                EXPECT_THROW(ahead.collect("b"), std::logic_error);
            }
        }
        EXPECT_THROW(ahead.collect("c"), std::logic_error);
    }
}

// ---- files that change size ---------------------------------------------------------------

// Kernel files give deterministic mismatches: /proc reports size 0 and yields text, sysfs
// reports a page and yields a line. Either way the entry is left cut short, never
// completed with content its size field disagrees with.
TEST(PackerSizeChange, FileThatDisagreesWithItsSizeFails) {
    struct Case {
        const char* name;
        const char* target;
        const char* how;
    };
    const Case cases[] = {
        {"status", "/proc/self/status", "grew"},
        {"online", "/sys/devices/system/cpu/online", "shrank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        if (::stat(c.target, &st) != 0) {
            ADD_FAILURE() << c.target << " is missing here";  // both are in every Linux we run on
            continue;
        }
        TempDir tmp;
        fs::create_directory(tmp / "src");
        fs::create_symlink(c.target, tmp / "src" / c.name);
        EXPECT_EQ(pack_error(tmp / "src", tmp / "out.ostr"), std::string("Conversion failed: File ") + c.how +
                                                                 " while it was being packed: " +
                                                                 (tmp / "src" / c.name).string());
        Bytes archive = read_file(tmp / "out.ostr");
        const Bytes start = HEADER + be64(std::strlen(c.name)) + c.name + be64(static_cast<std::uint64_t>(st.st_size));
        EXPECT_EQ(archive.substr(0, start.size()), start);
        Parsed parsed = parse_archive(archive);
        EXPECT_TRUE(parsed.entries.empty());
        EXPECT_FALSE(parsed.ended);
    }
}

// A real file resized over and over while it is packed. Whether one packing catches a
// change is up to timing, so the test asks only what must hold every time: success with
// an archive whose every entry agrees with its size and digest, or a failure naming the
// file and an archive with no complete entry for it.
TEST(PackerSizeChange, FileResizedDuringPackingNeverGivesABadEntry) {
    TempDir tmp;
    write_file(tmp / "src/sub/after", "after");
    int fd = ::open((tmp / "src/moving").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop = false;
    std::thread resizer([&] {
        const off_t sizes[] = {0, 3 * CHUNK_SIZE + 1, 17, 2 * CHUNK_SIZE};
        for (std::size_t i = 0; !stop; ++i) {
            if (::ftruncate(fd, sizes[i % 4]) != 0) break;
            ssize_t ignored = ::pwrite(fd, "edge", 4, sizes[i % 4] / 2);
            (void)ignored;
        }
    });
    const std::string moving = (tmp / "src/moving").string();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string error = pack_error(tmp / "src", tmp / "out.ostr");
        Parsed parsed = parse_archive(read_file(tmp / "out.ostr"));
        ASSERT_TRUE(parsed.header_ok);
        for (const ParsedEntry& e : parsed.entries) EXPECT_TRUE(e.digest_ok) << e.path;
        if (error.empty()) {
            EXPECT_TRUE(parsed.ended);
            EXPECT_EQ(parsed.rest, "");
            EXPECT_EQ(paths_of(parsed), (std::vector<std::string>{"moving", "sub/after"}));
        } else {
            EXPECT_TRUE(error == "Conversion failed: File grew while it was being packed: " + moving ||
                        error == "Conversion failed: File shrank while it was being packed: " + moving)
                << error;
            EXPECT_TRUE(parsed.entries.empty());
            EXPECT_FALSE(parsed.ended);
        }
    }
    stop = true;
    resizer.join();
    ::close(fd);
}


// ---- long paths and deep trees -------------------------------------------------------------

// Makes `levels` nested folders named `name` below `root`, and a file `leaf` at the bottom
// holding `content`. Paths this deep are longer than the kernel takes, so every step goes
// from the descriptor of the level above, and only two are open at once.
void make_chain(const fs::path& root, const std::string& name, int levels, const std::string& leaf,
                const Bytes& content) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0) << "level " << i;
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        ::close(dir);
        dir = next;
    }
    if (!leaf.empty()) {
        int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    ::close(dir);
}

// Removes what make_chain made (and the files and empty folders beside the chain),
// climbing back through "..", since the tree's own paths are too long to name.
void remove_chain(const fs::path& root, const std::string& name) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int depth = 0;
    for (int next; (next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++depth) {
        ::close(dir);
        dir = next;
    }
    for (; depth >= 0; --depth) {
        DIR* listing = ::fdopendir(::dup(dir));
        ASSERT_NE(listing, nullptr);
        while (dirent* e = ::readdir(listing)) {
            std::string entry = e->d_name;
            if (entry == "." || entry == ".." || entry == name) continue;
            if (::unlinkat(dir, entry.c_str(), 0) != 0) ::unlinkat(dir, entry.c_str(), AT_REMOVEDIR);
        }
        ::closedir(listing);
        if (depth == 0) break;
        int up = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(up, 0);
        ::close(dir);
        dir = up;
        ASSERT_EQ(::unlinkat(dir, name.c_str(), AT_REMOVEDIR), 0) << "depth " << depth;
    }
    ::close(dir);
}

class DeepTree : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* folder : {"src", "out"})
            if (fs::exists(tmp / folder)) remove_chain(tmp / folder, name);
    }
    TempDir tmp;
    std::string name;
};

// The packer writes no path that the extractor would refuse: up to MAX_PATH_LENGTH bytes a
// path packs and comes back; one byte more fails before any byte of its entry, with a text
// that names it, and the archive stays one that extracts.
TEST_F(DeepTree, PathLengthIsBoundedWhereTheExtractorBoundsIt) {
    name = Bytes(254, 'n');  // each level adds 255 bytes with its slash
    const int levels = 16;   // 16 * 255 = 4080 bytes of folders
    const std::string fits(MAX_PATH_LENGTH - levels * 255, 'f');
    const std::string one_more(fits.size() + 1, 'f');
    write_file(tmp / "src/a.txt", "abc");
    make_chain(tmp / "src", name, levels, fits, "deep");

    ASSERT_EQ(pack_error(tmp / "src", tmp / "fits.ostr"), "");
    binary_to_folder(tmp / "fits.ostr", tmp / "out");
    std::string folders;
    for (int i = 0; i < levels; ++i) folders += name + "/";
    EXPECT_EQ(read_file(tmp / "fits.ostr"), HEADER + entry("a.txt", "abc") + entry(folders + fits, "deep") + END);
    remove_chain(tmp / "out", name);

    // The same tree with the file's name one byte longer.
    remove_chain(tmp / "src", name);
    write_file(tmp / "src/a.txt", "abc");
    make_chain(tmp / "src", name, levels, one_more, "deep");
    const std::string error = pack_error(tmp / "src", tmp / "long.ostr");
    EXPECT_TRUE(error.starts_with("Conversion failed: Path is longer than 4095 bytes: " + (tmp / "src").string() + "/nnn"))
        << error;
    EXPECT_TRUE(error.ends_with("/" + one_more)) << error;
    EXPECT_LT(error.size(), 1000u);  // shortened, not the whole path
    EXPECT_EQ(read_file(tmp / "long.ostr"), HEADER + entry("a.txt", "abc"));
    EXPECT_EQ(error_of([&] { binary_to_folder(tmp / "long.ostr", tmp / "out"); }), "");
}

// Far below the bound, folders are walked all the same: an over-long chain with no file in
// it leaves no trace, and one with a file at the bottom fails on that file. Neither needs
// more than a few descriptors, however deep.
TEST_F(DeepTree, OverlongFoldersFailOnlyWhereAFileLies) {
    name = Bytes(255, 'x');
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "a file at the bottom" : "no file");
        if (fs::exists(tmp / "src")) remove_chain(tmp / "src", name);
        fs::create_directory(tmp / "src");
        write_file(tmp / "src/a.txt", "abc");
        make_chain(tmp / "src", name, 1000, with_file ? "bottom" : "", "b");
        std::string error = run_in_child([&] {
            rlimit r{32, 32};
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("setrlimit failed");
            folder_to_binary(tmp / "src", tmp / "out.ostr");
        });
        if (with_file) {
            EXPECT_TRUE(error.starts_with("Conversion failed: Path is longer than 4095 bytes: ")) << error;
            EXPECT_TRUE(error.ends_with("\u2026/bottom")) << error;
            EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc"));
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(read_file(tmp / "out.ostr"), HEADER + entry("a.txt", "abc") + END);
        }
    }
}

// A tree far deeper than the open-file limit packs and extracts, in the walk's order.
TEST_F(DeepTree, DeeperThanTheOpenFileLimitRoundTrips) {
    name = "d";
    const int levels = 1500;
    fs::create_directory(tmp / "src");
    make_chain(tmp / "src", name, levels, "bottom", "deep down");
    write_file(tmp / "src/top", "top");
    write_file(tmp / "src/d/d/second", "2");
    fs::create_directory(tmp / "src/d/d/empty");
    std::string error = run_in_child([&] {
        rlimit r{256, 256};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("setrlimit failed");
        folder_to_binary(tmp / "src", tmp / "out.ostr");
        binary_to_folder(tmp / "out.ostr", tmp / "out");
    });
    ASSERT_EQ(error, "");
    std::string bottom;
    for (int i = 0; i < levels; ++i) bottom += "d/";
    bottom += "bottom";
    EXPECT_EQ(read_file(tmp / "out.ostr"),
              HEADER + entry("top", "top") + entry("d/d/second", "2") + entry(bottom, "deep down") + END);
    EXPECT_EQ(read_file(tmp / "out/d/d/second"), "2");
    EXPECT_EQ(read_file(tmp / "out" / bottom), "deep down");
}

}  // namespace
}  // namespace ostrel::test
