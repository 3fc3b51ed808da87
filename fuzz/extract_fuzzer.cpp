// libFuzzer target for binary_to_folder: every input is written out as an archive and
// extracted into a fresh folder; verify_binary and list_binary read it too, and must agree
// with an extraction into a new, empty folder (check_verify_and_list), and so must an
// extraction of the same bytes through a pipe, text for text. diff_binary then compares the
// archive with what it left in its output folder, traps and all, and must report the same
// on workers as alone (check_diff). A run fails (abort) when the call crashes, leaks memory
// or a descriptor, throws anything but the codec's Error, or changes anything outside its
// output folder. The index that a mount is built from must refuse exactly the structures
// verify refuses, with its text. The extraction runs twice, with every file written by one thread and with
// small files shared out to a second, and both must leave the same tree and say the same.
// What it left is then packed with one reader and with two, to the same bytes.
// Every input is salvaged too, into a new folder and into the trapped one (check_salvage):
// each file salvage writes must be an entry's content as the input stores it, followed there
// by its digest, and where extraction that keeps old files takes the input whole, salvage
// must write the same tree and find nothing lost but perhaps the end marker.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/archive_index.h"
#include "codec/diff.h"
#include "codec/list_verify.h"
#include "codec/sha256.h"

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

// Empties the folder open as `dir`, closes it, and returns its parent, opened through
// "..". An extracted tree can be some two thousand folders deep: deeper than PATH_MAX
// allows a path from W to reach, and than a descriptor per level would fit the usual
// limit of open files. Climbing back through ".." keeps two descriptors open at most;
// nothing else changes the tree while this runs.
int empty_and_leave(int dir) {
    for (const std::string& name : names_at(dir, "a folder below the output folder")) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("cannot stat " + name);
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) fail_errno("cannot open folder " + name);
            ::close(dir);
            dir = empty_and_leave(child);
        }
        if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
            fail_errno("cannot remove " + name);
    }
    int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) fail_errno("cannot open the folder above " + std::to_string(dir));
    ::close(dir);
    return parent;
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
// its parent, climbing as empty_and_leave does, so any depth fits. Each file's bytes go to
// `on_file` as well, where one is given.
using OnFile = void (*)(const std::string& path, const std::string& content, const void* with);
int describe_and_leave(int dir, const std::string& prefix, std::string& tree,
                       OnFile on_file = nullptr, const void* with = nullptr) {
    for (const std::string& name : names_at(dir, prefix)) {
        const std::string path = prefix + "/" + name;
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("cannot stat " + path);
        tree += path + '\0';
        if (S_ISDIR(st.st_mode)) {
            tree += "folder\n";
            int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) fail_errno("cannot open folder " + path);
            ::close(dir);
            dir = describe_and_leave(child, path, tree, on_file, with);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
            if (n < 0) fail_errno("readlink " + path);
            tree += "link " + std::string(target, static_cast<std::size_t>(n)) + '\n';
        } else if (S_ISREG(st.st_mode)) {
            int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) fail_errno("cannot open " + path);
            tree += "file ";
            std::string content;
            char buffer[8192];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0) fail_errno("read " + path);
                content.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            if (on_file) on_file(path, content, with);
            tree += content + '\n';
        } else {
            tree += "other\n";
        }
    }
    int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) fail_errno("cannot open the folder above " + prefix);
    ::close(dir);
    return parent;
}

std::string describe(const std::string& relative, OnFile on_file = nullptr, const void* with = nullptr) {
    int dir = ::openat(work_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) fail_errno("cannot open folder " + relative);
    std::string tree;
    ::close(describe_and_leave(dir, "", tree, on_file, with));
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
    std::string content;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) fail_errno("read " + relative);
        content.append(buffer, static_cast<std::size_t>(n));
    }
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

// The text of the codec's Error that `call` throws, "" when it returns; anything else
// thrown is a failure of the run.
template <class Call>
std::string conversion_error(const char* what, Call&& call) {
    try {
        call();
    } catch (const ostrel::Error& e) {
        return e.what();
    } catch (...) {
        fail(std::string(what) + " threw something other than the codec's Error");
    }
    return "";
}

// The same bytes through a pipe, into the same new folder: the same verdict and text, the
// stream named where the file was.
void check_pipe(const std::uint8_t* data, std::size_t size, const std::string& from_file) {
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
    make_folder("s/fresh");
    std::string piped = conversion_error("extraction from a pipe", [&] {
        // Named as the file is, so that the two texts can be compared as they stand: an entry
        // path may hold any name given to the stream, which a replacement would mistake.
        ostrel::fd_to_folder(ends[0], work_path + "/s/a.ostr", work_path + "/s/fresh",
                             ostrel::ExtractOptions{.sync = false});
    });
    ::close(ends[0]);
    writer.join();
    remove_tree("s/fresh");
    if (piped != from_file)
        fail("extraction from a pipe disagrees: \"" + piped + "\", from the file \"" + from_file + "\"");
}

// The archive against the folder it was extracted into, with the traps planted there: the
// differences in the same order, and the same failure after them, from files hashed on
// workers as from one thread.
void check_diff() {
    const std::string archive = work_path + "/s/a.ostr";
    auto run = [&](unsigned workers) {
        std::vector<std::string> seen;
        std::string error = conversion_error("diff", [&] {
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
        fail("diff on workers disagrees: \"" + beside.second + "\", alone \"" + alone.second + "\"");
}

// Verification succeeds exactly when extraction into a new, empty folder does, and writes
// nothing; listing succeeds wherever extraction does. The one allowed difference: a path
// that leaves the folder and comes back in by the folder's own name extracts into that
// folder, but verification, which knows no folder, refuses it. An archive without its end
// marker is taken by all three; verify and list must then agree that the marker is
// missing, since a caller that vouches for the whole archive refuses it on their word.
void check_verify_and_list(const std::uint8_t* data, std::size_t size) {
    make_folder("s/fresh");
    const std::string archive = work_path + "/s/a.ostr";
    const std::string extracted =
        conversion_error("extraction", [&] {
            ostrel::binary_to_folder(archive, work_path + "/s/fresh", ostrel::ExtractOptions{.sync = false});
        });
    remove_tree("s/fresh");
    check_pipe(data, size, extracted);
    ostrel::VerifySummary summary;
    std::vector<std::string> corrupt;
    const std::string verified = conversion_error("verify", [&] {
        summary = ostrel::verify_binary(
            archive, [&](const std::string& path) { corrupt.push_back(path); }, nullptr, 1);
    });
    // Checked side by side, every entry by a worker, it must say the same in the same order.
    ostrel::VerifySummary summary_beside;
    std::vector<std::string> corrupt_beside;
    const std::string verified_beside = conversion_error("verify on workers", [&] {
        summary_beside = ostrel::verify_binary(
            archive, [&](const std::string& path) { corrupt_beside.push_back(path); }, nullptr, 3, 0);
    });
    if (verified_beside != verified || corrupt_beside != corrupt ||
        summary_beside.end_marker != summary.end_marker)
        fail("verify on workers disagrees: \"" + verified_beside + "\", alone \"" + verified + "\"");
    expect_names("s", {"a.ostr", "decoy", "out"});
    if (read_file("s/a.ostr") != std::string_view(reinterpret_cast<const char*>(data), size))
        fail("verify changed the archive");
    const bool reentry =
        verified.starts_with("Verification failed: Path leads outside the output folder: ") &&
        extracted.empty();
    if (verified.empty() != extracted.empty() && !reentry)
        fail("verify and extraction disagree: verify \"" + verified + "\", extraction \"" + extracted + "\"");
    ostrel::ListSummary list;
    const std::string listed = conversion_error(
        "listing", [&] { list = ostrel::list_binary(archive, [](const ostrel::ArchiveEntry&) {}); });
    if (extracted.empty() && !listed.empty()) fail("listing failed where extraction succeeds: " + listed);
    if (verified.empty() && listed.empty() &&
        (summary.end_marker != list.end_marker || summary.files != list.files))
        fail("verify and listing disagree on the end marker or the number of entries");
    // The index a mount is built from judges the structure as verify does, content aside.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("open " + archive);
    std::uint64_t indexed_files = 0;
    const std::string indexed = conversion_error("indexing", [&] {
        ostrel::ArchiveIndex index(fd, archive, "Verification failed: ");
        for (ostrel::ArchiveIndex::Node node = 0; node < index.nodes(); ++node)
            if (!index.is_folder(node) && !index.path(node).empty()) ++indexed_files;
    });
    ::close(fd);
    const bool content_only = verified.empty() || verified.ends_with(" corrupt");
    if (content_only ? !indexed.empty() : indexed != verified)
        fail("the index and verify disagree: index \"" + indexed + "\", verify \"" + verified + "\"");
    if (verified.empty() && indexed_files > summary.files)
        fail("the index holds more files than the archive has entries");
}

}  // namespace

// A file that salvage wrote holds an entry's content: the input holds those bytes followed
// at once by their SHA-256, as an entry stores its content and digest. A ".damaged" file,
// kept on purpose, holds content that does not match.
void check_salvaged_file(const std::string& path, const std::string& content, const void* with) {
    if (path.ends_with(".damaged")) return;
    const auto& input = *static_cast<const std::string_view*>(with);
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
    const std::string error = conversion_error("salvage", [&] {
        summary = ostrel::salvage_binary(work_path + "/s/a.ostr", work_path + "/" + folder,
                                         {.keep_damaged = keep_damaged, .sync = false});
    });
    if (!error.empty() && !error.starts_with("Salvage failed: "))
        fail("salvage failed without its prefix: " + error);
    return summary;
}

// Salvage into a new folder, beside an extraction that keeps old files, as salvage does.
void check_salvage(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    make_folder("s/fresh");
    const std::string extracted = conversion_error("extraction keeping old files", [&] {
        ostrel::binary_to_folder(work_path + "/s/a.ostr", work_path + "/s/fresh",
                                 ostrel::ExtractOptions{.sync = false, .keep_old_files = true});
    });
    const ostrel::SalvageSummary summary = salvage_into("s/salvaged", false);
    struct stat st;
    const bool made = ::fstatat(work_fd, "s/salvaged", &st, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string tree = made ? describe("s/salvaged", check_salvaged_file, &input) : "";
    if (extracted.empty()) {
        if (tree != describe("s/fresh"))
            fail("salvage wrote another tree than extraction, which took the archive whole");
        for (const ostrel::SalvageLoss& loss : summary.losses)
            if (loss.kind != ostrel::SalvageLoss::NO_END_MARKER)
                fail("salvage lost something of an archive that extraction took whole");
    }
    remove_tree("s/fresh");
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
// small files read ahead by a second.
void check_pack() {
    if (::unlinkat(work_fd, "s/out/dangling", 0) != 0 && errno != ENOENT) fail_errno("unlink s/out/dangling");
    if (::unlinkat(work_fd, "s/out/alias", 0) != 0 && errno != ENOENT) fail_errno("unlink s/out/alias");
    auto pack = [&](unsigned readers, const char* name) {
        const std::string output = work_path + "/s/" + name;
        std::string error = conversion_error("packing", [&] {
            ostrel::folder_to_binary(work_path + "/s/out", output,
                                     ostrel::PackOptions{.sync = false, .readers = readers});
        });
        std::string bytes = read_file(std::string("s/") + name);
        if (::unlinkat(work_fd, (std::string("s/") + name).c_str(), 0) != 0) fail_errno("unlink packed");
        return std::pair(error, bytes);
    };
    const auto one = pack(1, "one.ostr");
    const auto two = pack(2, "two.ostr");
    if (two != one) fail("packing with two readers disagrees: \"" + two.first + "\", one \"" + one.first + "\"");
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

std::string extract_into_out(unsigned writers, rlim_t file_size_limit) {
    std::string error;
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
            error = e.what();
            if (!error.starts_with("Extraction failed: ")) problem = "ConversionError without its prefix: " + error;
        } catch (const std::exception& e) {
            problem = std::string("threw something other than ConversionError: ") + e.what();
        } catch (...) {
            problem = "threw something other than ConversionError";
        }
    }
    if (!problem.empty()) fail(problem);
    return error;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    make_folder("s");
    write_file("s/a.ostr", data, size);
    make_folder("s/decoy");
    write_file("s/decoy/keep", reinterpret_cast<const std::uint8_t*>(DECOY_CONTENT.data()), DECOY_CONTENT.size());
    make_folder("s/decoy/sub");
    const struct stat keep_before = stat_of("s/decoy/keep");

    // One thread writing every file, as the reference for the small files shared out to a
    // second thread: the same text, and the same tree left behind, traps and all.
    plant_traps();
    const rlim_t file_size_limit = size % 3 == 0 ? size / 2 : RLIM_INFINITY;
    const std::string alone = extract_into_out(1, file_size_limit);
    const std::string alone_tree = describe("s/out");
    remove_tree("s/out");

    plant_traps();
    // Taken after the hard link, which itself changes the archive's ctime.
    const struct stat archive_before = stat_of("s/a.ostr");

    const int descriptors = open_descriptors();
    const std::string shared = extract_into_out(2, file_size_limit);
    if (open_descriptors() != descriptors) fail("a file descriptor was left open");
    if (shared != alone) fail("two writers disagree with one: \"" + shared + "\", one \"" + alone + "\"");
    if (describe("s/out") != alone_tree) fail("two writers left another tree than one: " + alone);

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
    remove_tree("s");
    return 0;
}
