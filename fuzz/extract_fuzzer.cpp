// libFuzzer target for binary_to_folder: every input is written out as an archive and
// extracted into a fresh folder; verify_binary and list_binary read it too, and must agree
// with an extraction into a new, empty folder (check_verify_and_list), and so must an
// extraction of the same bytes through a pipe, text for text. diff_binary then compares the
// archive with what it left in its output folder, traps and all, and must report the same
// on workers as alone (check_diff). A run fails (abort) when the call crashes, leaks memory
// or a descriptor, throws anything but the codec's Error, or changes anything outside its
// output folder. The index that a mount is built from must refuse exactly the structures
// verify refuses, with its text. The extraction runs twice, with every file written by one
// thread and with small files shared out to several, and both must leave the same tree and
// say the same. What it left is then packed with one reader and with several, to the same
// bytes. Where extraction into a new folder takes the input whole, every other reader is
// held to what it left (check_readers): cat of every file, extraction of chosen paths and
// of a list of them, diff against that very tree, the mount's checked index read without
// FUSE, the browsing window's tree; and the tree is packed as users pack it, into a new
// file, over an old archive and into itself, to the same bytes, which extract to the same
// files. Verdicts are taken on an Error's kind and parts, never on the words of its text.
// Inputs are mostly changed as archives, entry by entry (archive_mutator.cpp).
// Every input is salvaged too, into a new folder and into the trapped one (check_salvage):
// each file salvage writes must be an entry's content as the input stores it, followed there
// by its digest, and where extraction that keeps old files takes the input whole, salvage
// must write the same tree and find nothing lost but perhaps the end marker.
// The input is also packed as a compressed archive's content and damaged in a frame, its
// index or its seek table (check_compressed).
//
// Each run gets a sandbox, laid out under one private directory W of the process:
//
//   W/s/a.ostr          the input, written byte for byte
//   W/s/decoy/          keep (a file) and sub/ (an empty folder): what an escape would hit
//   W/s/out/            the output folder, already holding traps for the extractor:
//        up -> ../decoy        abs -> W/s/decoy      top -> ../..        self -> .
//        dangling -> ../new    arc -> ../a.ostr      hard (a hard link to a.ostr)
//        pipe (a FIFO)         d/ (an empty folder)
//        in -> d               alias -> d/x  (links that stay inside: two names, one file)
//
// Archives carry no links, so these planted ones are the only way a path can try to
// leave through the file system; the dictionary names them so the fuzzer finds them
// quickly. The links that stay inside let two entries reach one file, which one writer
// and two must settle alike. An input whose size is a multiple of 3 is extracted, both
// times, under a file-size limit of half its size, so that a limit met midway is
// compared too. After the call, W must hold only s, s only a.ostr, decoy and out, decoy must
// be as planted, and a.ostr must still be the input, unmodified. Then s goes.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/archive_index.h"
#include "codec/checked_index.h"
#include "codec/diff.h"
#include "codec/list_verify.h"
#include "codec/ordered_work.h"
#include "codec/sha256.h"
#include "codec/zstd_frames.h"
#include "browse/archive_tree.h"
#include "fuzz/archive_parts.h"

namespace {

std::string work_path;  // W, absolute
int work_fd = -1;       // W, so that no check depends on the length of W's path

void remove_tree(const std::string& relative);

// The input that failed is kept by libFuzzer as its crash artifact; the sandbox can go,
// so that failures do not pile up in the temporary folder.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "extract_fuzzer: %s\n", what.c_str());
    static bool failing = false;  // remove_tree itself may fail
    if (!std::exchange(failing, true) && work_fd >= 0) {
        remove_tree("s");
        ::rmdir(work_path.c_str());
    }
    std::abort();
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Everything that can be read from `fd`; `shown` names it in a failure.
std::string read_all(int fd, const std::string& shown) {
    std::string content;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) fail_errno("read " + shown);
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

// The names in the folder open as `dir`, sorted; `dir` stays open.
std::vector<std::string> names_at(int dir, const std::string& shown) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open folder " + shown);
    DIR* stream = ::fdopendir(fd);
    if (!stream) fail_errno("fdopendir " + shown);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(stream)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_in(const std::string& relative) {
    int fd = ::openat(work_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open folder " + relative);
    std::vector<std::string> names = names_at(fd, relative);
    ::close(fd);
    return names;
}

// One folder of a walk below a tree's top: its names, sorted, the next to look at, and
// its path from the top.
struct Level {
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string path;
};

// Walks the tree below the folder open as `top` in sorted order, the descriptor of the
// folder at hand always the only one open: an extracted tree can be some two thousand
// folders deep, deeper than PATH_MAX allows a path from W to reach, than a descriptor per
// level would fit the usual limit of open files, and than a frame per level fits the stack
// under ASan. A folder is entered by name and left through "..", so nothing else may
// change the tree meanwhile. `visit(dir, name, path, st)` sees every name first, and says
// whether to go down into it (a folder); `left(dir, name)` is told, from the parent, once
// the folder `name` has been walked. Closes `top` and returns its parent.
template <class Visit, class Left>
int walk_and_leave(int top, Visit&& visit, Left&& left) {
    int dir = top;
    std::vector<Level> levels;
    levels.push_back({names_at(dir, "the top of a walk"), 0, ""});
    for (;;) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) fail_errno("cannot open the folder above " + level.path);
            ::close(dir);
            dir = parent;
            levels.pop_back();
            if (levels.empty()) return dir;
            left(dir, levels.back().names[levels.back().next - 1]);
            continue;
        }
        const std::string& name = level.names[level.next++];
        const std::string path = level.path + "/" + name;
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("cannot stat " + path);
        if (!visit(dir, name, path, st)) continue;
        const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) fail_errno("cannot open folder " + path);
        ::close(dir);
        dir = child;
        levels.push_back({names_at(dir, path), 0, path});
    }
}

// Empties the folder open as `dir`, closes it, and returns its parent.
int empty_and_leave(int dir) {
    auto unlink = [](int at, const std::string& name, int flags) {
        if (::unlinkat(at, name.c_str(), flags) != 0) fail_errno("cannot remove " + name);
    };
    return walk_and_leave(
        dir,
        [&](int at, const std::string& name, const std::string&, const struct stat& st) {
            if (S_ISDIR(st.st_mode)) return true;
            unlink(at, name, 0);
            return false;
        },
        [&](int at, const std::string& name) { unlink(at, name, AT_REMOVEDIR); });
}

void remove_tree(const std::string& relative) {
    int dir = ::openat(work_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ENOENT) return;
        fail_errno("cannot open folder " + relative);
    }
    ::close(empty_and_leave(dir));
    if (::unlinkat(work_fd, relative.c_str(), AT_REMOVEDIR) != 0) fail_errno("cannot remove " + relative);
}

// Appends what lies below the folder open as `dir` to `tree`: each name with its path from
// the top, its kind, and a file's bytes or a link's target; then closes `dir` and returns
// its parent. Each file's bytes go to `on_file` as well, where one is given.
using OnFile = std::function<void(const std::string& path, const std::string& content)>;
int describe_and_leave(int dir, std::string& tree, const OnFile& on_file = {}) {
    return walk_and_leave(
        dir,
        [&](int at, const std::string& name, const std::string& path, const struct stat& st) {
            tree += path + '\0';
            if (S_ISDIR(st.st_mode)) {
                tree += "folder\n";
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = ::readlinkat(at, name.c_str(), target, sizeof target);
                if (n < 0) fail_errno("readlink " + path);
                tree += "link " + std::string(target, static_cast<std::size_t>(n)) + '\n';
            } else if (S_ISREG(st.st_mode)) {
                int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) fail_errno("cannot open " + path);
                std::string content = read_all(fd, path);
                ::close(fd);
                if (on_file) on_file(path, content);
                tree += "file " + content + '\n';
            } else {
                tree += "other\n";
            }
            return false;
        },
        [](int, const std::string&) {});
}

std::string describe(const std::string& relative, const OnFile& on_file = {}) {
    int dir = ::openat(work_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) fail_errno("cannot open folder " + relative);
    std::string tree;
    ::close(describe_and_leave(dir, tree, on_file));
    return tree;
}

void make_folder(const std::string& relative) {
    if (::mkdirat(work_fd, relative.c_str(), 0755) != 0) fail_errno("mkdir " + relative);
}

void make_link(const std::string& target, const std::string& relative) {
    if (::symlinkat(target.c_str(), work_fd, relative.c_str()) != 0) fail_errno("symlink " + relative);
}

void write_file(const std::string& relative, const std::uint8_t* data, std::size_t size) {
    int fd = ::openat(work_fd, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("create " + relative);
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) fail_errno("write " + relative);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The file's bytes, or fail when it is not a regular file any more.
std::string read_file(const std::string& relative) {
    int fd = ::openat(work_fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open " + relative);
    std::string content = read_all(fd, relative);
    ::close(fd);
    return content;
}

struct stat stat_of(const std::string& relative) {
    struct stat st;
    if (::fstatat(work_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("cannot stat " + relative);
    return st;
}

bool same_times(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Counting the table, not asking for the lowest free number: a leaked descriptor can sit
// above one that was closed later and leave the lowest free number as it was.
int open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) fail_errno("opendir /proc/self/fd");
    int count = 0;
    while (const dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

const std::string_view DECOY_CONTENT = "decoy content\n";

void expect_names(const std::string& relative, const std::vector<std::string>& expected) {
    std::vector<std::string> found = names_in(relative);
    if (found == expected) return;
    std::string list;
    for (const std::string& name : found) list += " " + name;
    fail("something changed outside the output folder: " + relative + " now holds" + list);
}

void remove_work_folder() {
    if (work_fd < 0) return;
    remove_tree("s");
    ::close(work_fd);
    ::rmdir(work_path.c_str());
}

// How a call ended: it returned, or threw the codec's Error, kept whole so that every
// verdict is taken on its kind and its parts. A message's text is compared only where two
// readers promise the same words: an entry path, escaped into a text, may hold any words.
struct Outcome {
    bool failed = false;
    ostrel::ErrorKind kind = ostrel::ErrorKind::IO;
    std::string prefix;
    std::string inner;

    bool is(ostrel::ErrorKind k) const { return failed && kind == k; }
    bool operator==(const Outcome&) const = default;
    // For the log: the text with its kind.
    std::string shown() const {
        if (!failed) return "success";
        return "kind " + std::to_string(static_cast<int>(kind)) + " \"" + prefix + inner + "\"";
    }
};

// The Outcome of `call`; anything thrown but the codec's Error (ConversionError, where
// `conversion`) is a failure of the run, and so is an Error without `prefix`.
template <class Call>
Outcome outcome_of(const char* what, const char* prefix, Call&& call, bool conversion = false) {
    Outcome outcome;
    try {
        call();
        return outcome;
    } catch (const ostrel::Error& e) {
        if (conversion && !dynamic_cast<const ostrel::ConversionError*>(&e))
            fail(std::string(what) + " threw an Error that is no ConversionError: " + e.what());
        if (e.prefix() != prefix) fail(std::string(what) + " failed without its prefix: " + e.what());
        outcome = {true, e.kind(), e.prefix(), e.inner()};
    } catch (const std::exception& e) {
        fail(std::string(what) + " threw something other than the codec's Error: " + e.what());
    } catch (...) {
        fail(std::string(what) + " threw something other than the codec's Error");
    }
    return outcome;
}

// The same bytes through a pipe, into the same new folder: the same verdict and text, the
// stream named where the file was.
void check_pipe(const std::uint8_t* data, std::size_t size, const std::string& fresh, const Outcome& from_file) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe");
    std::thread writer([&, fd = ends[1]] {
        // An extraction that fails early stops reading; EPIPE, not SIGPIPE, ends the writing.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    make_folder(fresh);
    const Outcome piped = outcome_of("extraction from a pipe", ostrel::EXTRACTION_FAILED, [&] {
        // Named as the file is, so that the two texts can be compared as they stand: an entry
        // path may hold any name given to the stream, which a replacement would mistake.
        ostrel::fd_to_folder(ends[0], work_path + "/s/a.ostr", work_path + "/" + fresh,
                             ostrel::ExtractOptions{.sync = false});
    }, true);
    ::close(ends[0]);
    writer.join();
    remove_tree(fresh);
    if (piped != from_file)
        fail("extraction from a pipe disagrees: " + piped.shown() + ", from the file " + from_file.shown());
}

// The archive against the folder it was extracted into, with the traps planted there: the
// differences in the same order, and the same failure after them, from files hashed on
// workers as from one thread.
void check_diff() {
    const std::string archive = work_path + "/s/a.ostr";
    auto run = [&](unsigned workers) {
        std::vector<std::string> seen;
        const Outcome error = outcome_of("diff", ostrel::COMPARISON_FAILED, [&] {
            ostrel::diff_binary(
                archive, work_path + "/s/out",
                [&](const ostrel::Difference& d) { seen.push_back(std::string(1, d.kind) + d.path); },
                nullptr, workers);
        });
        return std::pair(seen, error);
    };
    const auto alone = run(1);
    const auto beside = run(3);
    if (beside != alone)
        fail("diff on workers disagrees: " + beside.second.shown() + ", alone " + alone.second.shown());
}

// Extraction into a new folder at `relative`, which goes again after.
Outcome extract_fresh(const std::string& relative) {
    make_folder(relative);
    const Outcome extracted = outcome_of("extraction", ostrel::EXTRACTION_FAILED, [&] {
        ostrel::binary_to_folder(work_path + "/s/a.ostr", work_path + "/" + relative,
                                 ostrel::ExtractOptions{.sync = false});
    }, true);
    remove_tree(relative);
    return extracted;
}

// A name for a new folder in s that the input holds nowhere, so that no entry path can
// leave a folder of that name and come back in by it, which only extraction into the
// folder so named takes, and which verify, knowing no folder, refuses.
std::string unnamed_folder(std::string_view input) {
    std::string name = "fresh";
    while (input.find(name) != std::string_view::npos) name += 'h';
    return "s/" + name;
}

// What extraction into a new folder left: each file's bytes by its path from the folder.
using Files = std::map<std::string, std::string>;

Files files_in(const std::string& relative) {
    Files files;
    describe(relative, [&](const std::string& path, const std::string& content) { files[path.substr(1)] = content; });
    return files;
}

// The bytes `cat` writes of `path`, and whether it found the path; it must not fail where
// extraction took the archive whole.
bool cat(const std::string& archive, const std::string& path, std::string& bytes) {
    const int fd = ::memfd_create("cat", MFD_CLOEXEC);
    if (fd < 0) fail_errno("memfd_create");
    bool found = false;
    const Outcome outcome = outcome_of("cat", ostrel::EXTRACTION_FAILED, [&] {
        found = ostrel::binary_entry_to_fd(archive, path, fd);
    }, true);
    if (outcome.failed) fail("cat of " + ostrel::escape_path(path) + " failed: " + outcome.shown());
    if (::lseek(fd, 0, SEEK_SET) != 0) fail_errno("lseek");
    bytes = read_all(fd, "what cat wrote");
    ::close(fd);
    return found;
}

// Extraction of the chosen paths into a new folder leaves the files of the whole
// extraction at those paths and below them, and no others; a path that took no entry is
// handed back.
void check_chosen(const std::string& archive, const Files& files, const std::vector<std::string>& chosen,
                  const std::vector<std::string>& missing) {
    make_folder("s/chosen");
    std::vector<std::string> untaken;
    ostrel::ExtractOptions options{.sync = false};
    options.chosen = chosen;
    options.chosen.insert(options.chosen.end(), missing.begin(), missing.end());
    const Outcome outcome = outcome_of("extraction of chosen paths", ostrel::EXTRACTION_FAILED, [&] {
        untaken = ostrel::binary_to_folder(archive, work_path + "/s/chosen", options);
    }, true);
    if (outcome.failed) fail("extraction of chosen paths failed: " + outcome.shown());
    if (untaken != missing) fail("extraction of chosen paths hands back other paths than took nothing");
    Files expected;
    for (const auto& [path, content] : files)
        for (const std::string& c : chosen)
            if (path == c || (path.size() > c.size() && path.starts_with(c) && path[c.size()] == '/'))
                expected[path] = content;
    if (files_in("s/chosen") != expected)
        fail("extraction of " + std::to_string(chosen.size()) + " chosen paths left other files than the whole one");
    remove_tree("s/chosen");
}

// The mount's index of the archive, and its checked reading of each file's content, called
// as the mount calls them, with helpers checking ahead: the same files at the same paths,
// each intact, read back as extraction wrote it.
void check_index_content(const std::string& archive, const Files& files) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("open " + archive);
    std::size_t indexed = 0;
    const Outcome outcome = outcome_of("indexing", ostrel::VERIFICATION_FAILED, [&] {
        ostrel::FileSource source(fd, archive);
        ostrel::CheckedIndex checked(ostrel::ArchiveIndex(fd, archive, ostrel::VERIFICATION_FAILED), source, {}, 2);
        const ostrel::ArchiveIndex& index = checked.index();
        if (index.nodes() > 1) checked.check_ahead(1);
        for (ostrel::ArchiveIndex::Node node = 1; node < index.nodes(); ++node) {
            if (index.is_folder(node)) continue;
            ++indexed;
            const std::string path = index.path(node);
            const auto file = files.find(path);
            if (file == files.end())
                fail("the index holds a file extraction did not write: " + ostrel::escape_path(path));
            if (index.size(node) != file->second.size())
                fail("the index gives another size for " + ostrel::escape_path(path));
            if (checked.verdict(node) != ostrel::CheckedIndex::Verdict::INTACT)
                fail("the checked index finds damaged what extraction took: " + ostrel::escape_path(path));
            std::string read(file->second.size() + 1, '\0');
            const auto got = checked.read(node, 0, reinterpret_cast<std::uint8_t*>(read.data()), read.size());
            if (!got || read.substr(0, *got) != file->second)
                fail("the checked index reads other bytes for " + ostrel::escape_path(path));
        }
        checked.stop();
    });
    ::close(fd);
    if (outcome.failed) fail("the index failed where extraction succeeded: " + outcome.shown());
    if (indexed != files.size()) fail("the index holds another number of files than extraction wrote");
}

// The browsing window's tree, built from the listing as the window builds it.
void check_archive_tree(const std::string& archive, const Files& files) {
    ostrel::browse::ArchiveTree tree;
    const Outcome listed = outcome_of("listing", ostrel::LISTING_FAILED, [&] {
        ostrel::list_binary(archive, [&](const ostrel::ArchiveEntry& e) { tree.add(e.path, e.size, e.digest); });
    });
    if (listed.failed) fail("listing failed where extraction succeeded: " + listed.shown());
    tree.seal();
    if (tree.files() != files.size()) fail("the browsing window's tree holds another number of files");
    for (const auto& [path, content] : files) {
        const auto node = tree.find(path);
        if (node == ostrel::browse::ArchiveTree::NONE || !tree.is_file(node) || tree.size(node) != content.size() ||
            std::memcmp(tree.digest(node).data(), ostrel::fuzz::digest_of(content).data(), 32) != 0)
            fail("the browsing window's tree shows another file at " + ostrel::escape_path(path));
    }
}

// What extraction left packed as users pack it: into a new file with one reader, over an
// old archive with several readers working ahead (two helpers, a file a job), and into the
// packed folder itself, which passes over its own output, with more (files a few to a job,
// and the archive written by a helper of its own): the same bytes each time, which extract
// to the same files.
void check_packing(const std::string& tree, const Files& files, std::string_view input) {
    auto pack = [&](const std::string& output, ostrel::PackOptions options, const char* how) {
        const Outcome outcome = outcome_of("packing", ostrel::PACKING_FAILED, [&] {
            ostrel::folder_to_binary(work_path + "/" + tree, work_path + "/" + output, options);
        }, true);
        if (outcome.failed) fail(std::string("packing ") + how + " failed: " + outcome.shown());
        std::string bytes = read_file(output);
        if (::unlinkat(work_fd, output.c_str(), 0) != 0) fail_errno("unlink " + output);
        return bytes;
    };
    const std::string fresh = pack("s/new.ostr", {.output = ostrel::OutputMode::CREATE_NEW, .sync = false, .readers = 1},
                                   "into a new file");
    write_file("s/old.ostr", reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ostrel::work_schedule = ostrel::Schedule::HELPERS_FIRST;
    const std::string over =
        pack("s/old.ostr", {.output = ostrel::OutputMode::REPLACE_ATOMICALLY, .sync = false, .readers = 3},
             "over an old archive, helpers first");
    ostrel::work_schedule = ostrel::Schedule::TIMING;
    const std::string inside = pack(tree + "/" + unnamed_folder(input).substr(2) + ".ostr",
                                    {.sync = false, .readers = 5}, "into the packed folder");
    if (over != fresh || inside != fresh) fail("packing as users do gives other bytes");
    write_file("s/new.ostr", reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size());
    make_folder("s/again");
    const Outcome again = outcome_of("extraction of a packing", ostrel::EXTRACTION_FAILED, [&] {
        ostrel::binary_to_folder(work_path + "/s/new.ostr", work_path + "/s/again", {.sync = false});
    }, true);
    if (again.failed || files_in("s/again") != files) fail("what was packed extracts to other files: " + again.shown());
    remove_tree("s/again");
    if (::unlinkat(work_fd, "s/new.ostr", 0) != 0) fail_errno("unlink s/new.ostr");
}

// The input as a compressed archive beside it, at s/c.zst: its frames, entry index and seek
// table as packing writes them. Readers take it by its content, so every verdict on it must
// be the plain archive's: the same bytes come out of it.
const char* const COMPRESSED = "s/c.zst";

void write_compressed(std::string_view input) {
    const int fd = ::openat(work_fd, COMPRESSED, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("create " + std::string(COMPRESSED));
    const Outcome written = outcome_of("compressing", "", [&] {
        ostrel::zstd::FrameWriter writer(fd, COMPRESSED, 1, false);
        writer.put(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        writer.finish();
    });
    ::close(fd);
    if (written.failed) fail("compressing the input failed: " + written.shown());
}

void remove_compressed() {
    if (::unlinkat(work_fd, COMPRESSED, 0) != 0) fail_errno("unlink " + std::string(COMPRESSED));
}

// Every reader that promises to agree with extraction, where extraction into a new folder
// took the archive whole, against what it left.
void check_readers(std::string_view input, const std::string& fresh) {
    const std::string archive = work_path + "/s/a.ostr";
    make_folder(fresh);
    const Outcome extracted = outcome_of("extraction", ostrel::EXTRACTION_FAILED, [&] {
        ostrel::binary_to_folder(archive, work_path + "/" + fresh, {.sync = false, .writers = 1});
    }, true);
    if (extracted.failed) fail("a second extraction into a new folder failed: " + extracted.shown());
    const Files files = files_in(fresh);

    for (const auto& [path, content] : files) {
        std::string bytes;
        if (!cat(archive, path, bytes) || bytes != content) fail("cat of " + ostrel::escape_path(path) + " disagrees");
    }
    const std::string missing = unnamed_folder(input).substr(2) + "/q";
    std::string none;
    if (cat(archive, missing, none) || !none.empty()) fail("cat found a path the archive does not hold");

    if (!files.empty()) {
        // A file, its folder, and a list of two paths and one that takes nothing, as -T gives.
        auto nth = [&](std::size_t n) { return std::next(files.begin(), static_cast<long>(n % files.size()))->first; };
        const std::string one = nth(input.size());
        check_chosen(archive, files, {one}, {});
        if (const std::size_t slash = one.rfind('/'); slash != std::string::npos)
            check_chosen(archive, files, {one.substr(0, slash)}, {});
        check_chosen(archive, files, {one, nth(input.size() / 7 + 1)}, {missing});
    }

    // Compared with its own extraction, the archive differs in nothing.
    std::vector<ostrel::Difference> differences;
    const Outcome compared = outcome_of("diff", ostrel::COMPARISON_FAILED, [&] {
        ostrel::diff_binary(archive, work_path + "/" + fresh, [&](const ostrel::Difference& d) { differences.push_back(d); });
    });
    if (compared.failed) fail("diff against extraction's own tree failed: " + compared.shown());
    if (!differences.empty())
        fail("diff finds " + std::to_string(differences.size()) + " differences from extraction's own tree, the first " +
             std::string(1, differences[0].kind) + " " + ostrel::escape_path(differences[0].path));

    check_index_content(archive, files);
    check_archive_tree(archive, files);
    check_packing(fresh, files, input);
    remove_tree(fresh);

    // The same files out of the compressed archive, and through cat.
    write_compressed(input);
    const std::string compressed = work_path + "/" + COMPRESSED;
    make_folder(fresh);
    const Outcome unpacked = outcome_of("extraction of the compressed archive", ostrel::EXTRACTION_FAILED, [&] {
        ostrel::binary_to_folder(compressed, work_path + "/" + fresh, {.sync = false});
    }, true);
    if (unpacked.failed || files_in(fresh) != files)
        fail("the compressed archive extracts to other files: " + unpacked.shown());
    remove_tree(fresh);
    for (const auto& [path, content] : files) {
        std::string bytes;
        if (!cat(compressed, path, bytes) || bytes != content)
            fail("cat of " + ostrel::escape_path(path) + " from the compressed archive disagrees");
    }
    remove_compressed();
}

// Verification succeeds exactly when extraction into a new, empty folder does, and writes
// nothing, and fails with the same kind; listing succeeds wherever extraction does. Where
// extraction stops at a corrupt entry, verify goes on past it, and may fail later on
// something else. The kinds whose texts name no folder it fails with extraction's words.
// An archive without its end marker is taken by all three; verify and list must then agree
// that the marker is missing, since a caller that vouches for the whole archive refuses it
// on their word.
void check_verify_and_list(const std::uint8_t* data, std::size_t size) {
    using ostrel::ErrorKind;
    const std::string archive = work_path + "/s/a.ostr";
    const std::string fresh = unnamed_folder(std::string_view(reinterpret_cast<const char*>(data), size));
    const Outcome extracted = extract_fresh(fresh);
    check_pipe(data, size, fresh, extracted);
    ostrel::VerifySummary summary;
    std::vector<std::string> corrupt;
    const Outcome verified = outcome_of("verify", ostrel::VERIFICATION_FAILED, [&] {
        summary = ostrel::verify_binary(
            archive, [&](const std::string& path) { corrupt.push_back(path); }, nullptr, 1);
    });
    // Checked side by side, every entry by a worker, it must say the same in the same order.
    ostrel::VerifySummary summary_beside;
    std::vector<std::string> corrupt_beside;
    const Outcome verified_beside = outcome_of("verify on workers", ostrel::VERIFICATION_FAILED, [&] {
        summary_beside = ostrel::verify_binary(
            archive, [&](const std::string& path) { corrupt_beside.push_back(path); }, nullptr, 3, 0);
    });
    if (verified_beside != verified || corrupt_beside != corrupt ||
        summary_beside.end_marker != summary.end_marker)
        fail("verify on workers disagrees: " + verified_beside.shown() + ", alone " + verified.shown());
    expect_names("s", {"a.ostr", "decoy", "out"});
    if (read_file("s/a.ostr") != std::string_view(reinterpret_cast<const char*>(data), size))
        fail("verify changed the archive");
    const bool stopped_at_content = extracted.is(ErrorKind::DIGEST_MISMATCH);
    bool agree = verified.failed == extracted.failed;
    if (verified.failed && extracted.failed) {
        if (stopped_at_content) {
            agree = !corrupt.empty();
        } else {
            // A clash or a failure of the system is told from where extraction writes, which
            // verify knows nothing of; a path the system refuses extraction names in the
            // folder. Extraction keeps its old words for a cut, verify says it is one.
            const bool own_words = extracted.kind == ErrorKind::CLASH || extracted.kind == ErrorKind::IO ||
                                   extracted.kind == ErrorKind::CUT_SHORT;
            const bool same_words = verified.inner == extracted.inner ||
                                    (extracted.kind == ErrorKind::PATH_REFUSED &&
                                     extracted.inner == work_path + "/" + fresh + "/" + verified.inner);
            agree = verified.kind == extracted.kind && (own_words || same_words);
        }
    }
    // A failure on content names one corrupt entry at least, and a success none.
    if (verified.is(ErrorKind::DIGEST_MISMATCH) ? corrupt.empty() : !verified.failed && !corrupt.empty())
        agree = false;
    if (!agree)
        fail("verify and extraction disagree: verify " + verified.shown() + " naming " +
             std::to_string(corrupt.size()) + " corrupt, extraction " + extracted.shown());
    ostrel::ListSummary list;
    const Outcome listed = outcome_of("listing", ostrel::LISTING_FAILED, [&] {
        list = ostrel::list_binary(archive, [](const ostrel::ArchiveEntry&) {});
    });
    if (!extracted.failed && listed.failed) fail("listing failed where extraction succeeds: " + listed.shown());
    if (!verified.failed && !listed.failed &&
        (summary.end_marker != list.end_marker || summary.files != list.files))
        fail("verify and listing disagree on the end marker or the number of entries");
    // The same verdicts on the input compressed, where its name is in none of them: only a
    // file too short to be an archive is named in the verdict on its framing.
    if (size >= ostrel::format::HEADER_SIZE) {
        write_compressed(std::string_view(reinterpret_cast<const char*>(data), size));
        const std::string compressed = work_path + "/" + COMPRESSED;
        make_folder(fresh);
        const Outcome unpacked = outcome_of("extraction of the compressed archive", ostrel::EXTRACTION_FAILED, [&] {
            ostrel::binary_to_folder(compressed, work_path + "/" + fresh, {.sync = false});
        }, true);
        remove_tree(fresh);
        const Outcome checked = outcome_of("verify of the compressed archive", ostrel::VERIFICATION_FAILED,
                                           [&] { ostrel::verify_binary(compressed); });
        const Outcome listed_compressed = outcome_of("listing of the compressed archive", ostrel::LISTING_FAILED, [&] {
            ostrel::list_binary(compressed, [](const ostrel::ArchiveEntry&) {});
        });
        remove_compressed();
        if (unpacked != extracted || checked != verified || listed_compressed != listed)
            fail("the compressed archive meets other verdicts: extraction " + unpacked.shown() + ", verify " +
                 checked.shown() + ", listing " + listed_compressed.shown() + "; plain: " + extracted.shown() + ", " +
                 verified.shown() + ", " + listed.shown());
    }
    // The index a mount is built from judges the structure as verify does, content aside,
    // and says so in verify's words.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("open " + archive);
    std::uint64_t indexed_files = 0;
    bool cut_in_a_file = false;
    const Outcome indexed = outcome_of("indexing", ostrel::VERIFICATION_FAILED, [&] {
        ostrel::ArchiveIndex index(fd, archive, ostrel::VERIFICATION_FAILED);
        for (ostrel::ArchiveIndex::Node node = 0; node < index.nodes(); ++node) {
            if (index.is_folder(node)) continue;
            if (!index.path(node).empty()) ++indexed_files;
            if (!index.digest_whole(node) || index.offset(node) + index.size(node) > size) cut_in_a_file = true;
        }
    });
    ::close(fd);
    // A cut in the last entry's content or digest leaves that entry whole in the framing,
    // damaged, and the index takes it so: its file reaches past the archive's end.
    const bool content_only = !verified.failed || verified.is(ErrorKind::DIGEST_MISMATCH) ||
                              (verified.is(ErrorKind::CUT_SHORT) && !indexed.failed && cut_in_a_file);
    // Reading no content, the index can't tell how many files before a cut are whole where
    // one of them is corrupt: it names the same entry and place of the cut, and counts them
    // all whole.
    const bool own_count = verified.is(ErrorKind::CUT_SHORT) && !corrupt.empty() &&
                           indexed.is(ErrorKind::CUT_SHORT) && indexed.prefix == verified.prefix;
    if (content_only ? indexed.failed : indexed != verified && !own_count)
        fail("the index and verify disagree: index " + indexed.shown() + ", verify " + verified.shown());
    if (!verified.failed && indexed_files > summary.files)
        fail("the index holds more files than the archive has entries");
    if (!extracted.failed) check_readers(std::string_view(reinterpret_cast<const char*>(data), size), fresh);
}

}  // namespace

// A file that salvage wrote, keeping no damaged one, holds an entry's content: the input
// holds those bytes followed at once by their SHA-256, as an entry stores its content and
// digest.
void check_salvaged_file(const std::string& path, const std::string& content, std::string_view input) {
    ostrel::Sha256 digest;
    digest.start();
    digest.update(content.data(), content.size());
    const ostrel::format::Digest sum = digest.finish();
    const std::string stored = content + std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
    if (input.find(stored) == std::string_view::npos)
        fail("salvage wrote a file that no entry's digest names: " + path);
}

ostrel::SalvageSummary salvage_into(const std::string& folder, bool keep_damaged) {
    ostrel::SalvageSummary summary;
    outcome_of("salvage", ostrel::SALVAGE_FAILED, [&] {
        summary = ostrel::salvage_binary(work_path + "/s/a.ostr", work_path + "/" + folder,
                                         {.keep_damaged = keep_damaged, .sync = false});
    });
    // Its judging is held to a bound of the archive's size, whatever the damage.
    const std::uint64_t size = stat_of("s/a.ostr").st_size;
    if (summary.work.read > ostrel::salvage_read_bound(size) || summary.work.hashed > ostrel::salvage_hash_bound(size))
        fail("salvage read " + std::to_string(summary.work.read) + " and hashed " + std::to_string(summary.work.hashed) +
             " bytes of an archive of " + std::to_string(size));
    return summary;
}

// Salvage into a new folder, against an extraction that keeps old files, as salvage does,
// into a new folder of the same name: a path may come back in by the folder's name.
void check_salvage(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    make_folder("s/salvaged");
    const Outcome extracted = outcome_of("extraction keeping old files", ostrel::EXTRACTION_FAILED, [&] {
        ostrel::binary_to_folder(work_path + "/s/a.ostr", work_path + "/s/salvaged",
                                 ostrel::ExtractOptions{.sync = false, .keep_old_files = true});
    }, true);
    const std::string extracted_tree = describe("s/salvaged");
    remove_tree("s/salvaged");
    const ostrel::SalvageSummary summary = salvage_into("s/salvaged", false);
    struct stat st;
    const bool made = ::fstatat(work_fd, "s/salvaged", &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string tree = made ? describe("s/salvaged", [&](const std::string& path, const std::string& content) {
                                      check_salvaged_file(path, content, input);
                                  }) : "";
    if (!extracted.failed) {
        if (tree != extracted_tree)
            fail("salvage wrote another tree than extraction, which took the archive whole");
        for (const ostrel::SalvageLoss& loss : summary.losses)
            if (loss.kind != ostrel::SalvageLoss::NO_END_MARKER)
                fail("salvage lost something of an archive that extraction took whole");
    }
    remove_tree("s/salvaged");
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    // tmpfs where there is one: each run makes and removes a dozen entries.
    std::string base = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/ostrel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail_errno("mkdtemp " + pattern);
    char* real = ::realpath(pattern.c_str(), nullptr);
    if (!real) fail_errno("realpath " + pattern);
    work_path = real;
    std::free(real);
    work_fd = ::open(work_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (work_fd < 0) fail_errno("open " + work_path);
    std::atexit(remove_work_folder);
    return 0;
}

// Whatever the extraction left, traps and all (but the dangling link, which would end every
// packing at itself), packs to the same bytes and the same failure with one reader as with
// small files read ahead by several.
void check_pack() {
    if (::unlinkat(work_fd, "s/out/dangling", 0) != 0 && errno != ENOENT) fail_errno("unlink s/out/dangling");
    if (::unlinkat(work_fd, "s/out/alias", 0) != 0 && errno != ENOENT) fail_errno("unlink s/out/alias");
    auto pack = [&](unsigned readers, const char* name) {
        const std::string output = work_path + "/s/" + name;
        const Outcome error = outcome_of("packing", ostrel::PACKING_FAILED, [&] {
            ostrel::folder_to_binary(work_path + "/s/out", output,
                                     ostrel::PackOptions{.sync = false, .readers = readers});
        }, true);
        std::string bytes = read_file(std::string("s/") + name);
        if (::unlinkat(work_fd, (std::string("s/") + name).c_str(), 0) != 0) fail_errno("unlink packed");
        return std::pair(error, bytes);
    };
    const auto one = pack(1, "one.ostr");
    const auto several = pack(3, "several.ostr");
    if (several != one)
        fail("packing with several readers disagrees: " + several.first.shown() + ", one " + one.first.shown());
}

// The output folder with its traps, as the header above lays them out.
void plant_traps() {
    make_folder("s/out");
    make_folder("s/out/d");
    make_link("../decoy", "s/out/up");
    make_link(work_path + "/s/decoy", "s/out/abs");
    make_link("../..", "s/out/top");
    make_link(".", "s/out/self");
    make_link("../new", "s/out/dangling");
    make_link("../a.ostr", "s/out/arc");
    make_link("d", "s/out/in");
    make_link("d/x", "s/out/alias");
    if (::linkat(work_fd, "s/a.ostr", work_fd, "s/out/hard", 0) != 0) fail_errno("link s/out/hard");
    if (::mkfifoat(work_fd, "s/out/pipe", 0644) != 0) fail_errno("mkfifo s/out/pipe");
}

Outcome extract_into_out(unsigned writers, rlim_t file_size_limit) {
    Outcome error;
    std::string problem;
    {
        // Lifted before anything is reported (the log may be a file past the limit), and
        // on every way out, or the fuzzer's own files would meet it. The fuzzer's own
        // handler of SIGXFSZ is set aside meanwhile: the limit is an error here, as in ostr.
        struct Limit {
            rlimit before{};
            struct sigaction handler{};
            explicit Limit(rlim_t size) {
                ::getrlimit(RLIMIT_FSIZE, &before);
                struct sigaction ignore{};
                ignore.sa_handler = SIG_IGN;
                ::sigaction(SIGXFSZ, &ignore, &handler);
                const rlimit limit{size, before.rlim_max};
                if (size != RLIM_INFINITY) ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ~Limit() {
                ::setrlimit(RLIMIT_FSIZE, &before);
                ::sigaction(SIGXFSZ, &handler, nullptr);
            }
        } limit(file_size_limit);
        try {
            // Not synced: a sync per run would make the fuzzer wait on the disk, not on the code.
            ostrel::binary_to_folder(work_path + "/s/a.ostr", work_path + "/s/out",
                                     ostrel::ExtractOptions{.sync = false, .writers = writers});
        } catch (const ostrel::ConversionError& e) {
            error = {true, e.kind(), e.prefix(), e.inner()};
            if (e.prefix() != ostrel::EXTRACTION_FAILED)
                problem = std::string("ConversionError without its prefix: ") + e.what();
        } catch (const std::exception& e) {
            problem = std::string("threw something other than ConversionError: ") + e.what();
        } catch (...) {
            problem = "threw something other than ConversionError";
        }
    }
    if (!problem.empty()) fail(problem);
    return error;
}

// The input as a compressed archive's content (W/s/c.ostr.zst), with one byte of it changed
// where the input's last byte says: in a frame, the index or the seek table, or nowhere.
// Undamaged, it verifies as the plain input does, by kind; damaged, it verifies only where
// the plain input does, and then extracts to the same tree; no damage makes any reader
// throw anything but the codec's Error.
void check_compressed(const std::uint8_t* data, std::size_t size) {
    const std::string packed = work_path + "/s/c.ostr.zst";
    {
        const int fd = ::openat(work_fd, "s/c.ostr.zst", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) fail_errno("open s/c.ostr.zst");
        ostrel::zstd::FrameWriter frames(fd, packed, 1, false);
        frames.put(data, size);
        frames.finish();
        ::close(fd);
    }
    std::string bytes = read_file("s/c.ostr.zst");
    const unsigned pick = size > 0 ? data[size - 1] : 0;
    if (pick % 4 != 0) {
        // 1: anywhere; 2: in the last 64 bytes (the table); 3: in the first frame's bytes.
        const std::size_t span = pick % 4 == 2 ? std::min<std::size_t>(64, bytes.size()) : bytes.size();
        const std::size_t at = pick % 4 == 2 ? bytes.size() - 1 - (pick / 4) % span : (pick * 2654435761u) % span;
        bytes[at] = static_cast<char>(bytes[at] ^ (1u << (pick % 8)));
        const int fd = ::openat(work_fd, "s/c.ostr.zst", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, bytes.data() + at, 1, static_cast<off_t>(at)) != 1) fail_errno("damage s/c.ostr.zst");
        ::close(fd);
    }
    auto verify = [&](const std::string& archive) {
        return outcome_of("verify", ostrel::VERIFICATION_FAILED, [&] { ostrel::verify_binary(archive); });
    };
    const Outcome plain = verify(work_path + "/s/a.ostr");
    const Outcome compressed = verify(packed);
    // On helpers, which hash the entries where they lie in the frames, in batches, it says
    // what one thread says, damage and all, and names the same corrupt entries in order.
    std::vector<std::string> corrupt_alone, corrupt_beside;
    const Outcome alone = outcome_of("verify alone", ostrel::VERIFICATION_FAILED, [&] {
        ostrel::verify_binary(packed, [&](const std::string& p) { corrupt_alone.push_back(p); }, nullptr, 1);
    });
    const Outcome beside = outcome_of("verify on workers", ostrel::VERIFICATION_FAILED, [&] {
        ostrel::verify_binary(packed, [&](const std::string& p) { corrupt_beside.push_back(p); }, nullptr, 3, 0);
    });
    if (beside != alone || corrupt_beside != corrupt_alone || compressed != alone)
        fail("verify of the compressed archive on workers disagrees: " + beside.shown() + ", alone " + alone.shown());
    if (pick % 4 == 0 && (compressed.failed != plain.failed || compressed.kind != plain.kind))
        fail("the compressed archive verifies otherwise: " + compressed.shown() + ", plain " + plain.shown());
    if (!compressed.failed && plain.failed) fail("a damaged compressed archive verified: " + plain.shown());
    outcome_of("listing", ostrel::LISTING_FAILED, [&] { ostrel::list_binary(packed, [](const ostrel::ArchiveEntry&) {}); });
    if (!compressed.failed) {
        auto extract = [&](const std::string& archive, const std::string& relative) {
            make_folder(relative);
            const Outcome extracted = outcome_of("extraction", ostrel::EXTRACTION_FAILED, [&] {
                ostrel::binary_to_folder(archive, work_path + "/" + relative, ostrel::ExtractOptions{.sync = false});
            }, true);
            std::string tree = describe(relative);
            remove_tree(relative);
            return std::pair(extracted, tree);
        };
        const auto from_plain = extract(work_path + "/s/a.ostr", "s/cz-plain");
        const auto from_packed = extract(packed, "s/cz-packed");
        if (from_packed.first.failed != from_plain.first.failed || from_packed.second != from_plain.second)
            fail("the compressed archive extracts otherwise: " + from_packed.first.shown() + ", plain " +
                 from_plain.first.shown());
    }
    make_folder("s/cz-salvaged");
    outcome_of("salvage", ostrel::SALVAGE_FAILED, [&] {
        ostrel::salvage_binary(packed, work_path + "/s/cz-salvaged", ostrel::SalvageOptions{.sync = false});
    }, true);
    remove_tree("s/cz-salvaged");
    if (::unlinkat(work_fd, "s/c.ostr.zst", 0) != 0) fail_errno("unlink s/c.ostr.zst");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    make_folder("s");
    write_file("s/a.ostr", data, size);
    make_folder("s/decoy");
    write_file("s/decoy/keep", reinterpret_cast<const std::uint8_t*>(DECOY_CONTENT.data()), DECOY_CONTENT.size());
    make_folder("s/decoy/sub");
    const struct stat keep_before = stat_of("s/decoy/keep");

    // One thread writing every file, as the reference for the small files shared out to
    // several: the same text, and the same tree left behind, traps and all.
    plant_traps();
    const rlim_t file_size_limit = size % 3 == 0 ? size / 2 : RLIM_INFINITY;
    const Outcome alone = extract_into_out(1, file_size_limit);
    const std::string alone_tree = describe("s/out");
    remove_tree("s/out");

    plant_traps();
    // Taken after the hard link, which itself changes the archive's ctime.
    const struct stat archive_before = stat_of("s/a.ostr");

    const int descriptors = open_descriptors();
    const Outcome shared = extract_into_out(3, file_size_limit);
    if (open_descriptors() != descriptors) fail("a file descriptor was left open");
    if (shared != alone) fail("several writers disagree with one: " + shared.shown() + ", one " + alone.shown());
    if (describe("s/out") != alone_tree) fail("several writers left another tree than one: " + alone.shown());

    check_diff();
    if (open_descriptors() != descriptors) fail("diff left a file descriptor open");
    check_verify_and_list(data, size);
    check_salvage(data, size);
    // Into the trapped folder, where the first extraction left its files: nothing there may
    // be replaced, and no trap may lead a file, or a damaged one's new name, out of it.
    salvage_into("s/out", true);
    if (open_descriptors() != descriptors) fail("salvage left a file descriptor open");

    expect_names(".", {"s"});
    expect_names("s", {"a.ostr", "decoy", "out"});
    expect_names("s/decoy", {"keep", "sub"});
    expect_names("s/decoy/sub", {});
    if (!S_ISREG(stat_of("s/decoy/keep").st_mode) || !same_times(stat_of("s/decoy/keep"), keep_before) ||
        read_file("s/decoy/keep") != DECOY_CONTENT)
        fail("s/decoy/keep was changed");
    if (!S_ISREG(stat_of("s/a.ostr").st_mode) || !same_times(stat_of("s/a.ostr"), archive_before) ||
        read_file("s/a.ostr") != std::string_view(reinterpret_cast<const char*>(data), size))
        fail("the archive was changed");

    check_pack();
    check_compressed(data, size);
    remove_tree("s");
    return 0;
}
