/*
 * Builds the inputs codec tests need and turns the outcome of a call into a value that a test can
 * compare. Byte strings are assembled from the big-endian integers and raw digests below, then
 * written plain or compressed into a temporary folder. Calls under test run directly, against a
 * pipe filled by a second thread, or in a forked child; in the last two cases an exception is
 * caught next to the call, so the pipe, thread or child can still be cleaned up. Dropping root
 * builds on the forked child, because the change of user cannot be undone in the test process
 * itself.
 */
#include "tests/test_support.h"

#include <openssl/sha.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "codec/cores.h"
#include "codec/posix_file.h"
#include "codec/zstd_frames.h"

namespace ostrel::test {

// With 8 cores this gives 2, 4, 8; with 4 or 1 it gives 2, 4. unique drops only neighbouring
// duplicates, so the sort must come first.
std::vector<unsigned> thread_counts() {
    std::vector<unsigned> counts{2, 4, cores()};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    std::erase(counts, 1u);
    return counts;
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so pattern holds the real name only
    // after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo any permission a test took away, so that everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The permission is added before the iterator steps on, so a locked folder is opened by
        // the time the walk enters it. Links are skipped because the change would land on their
        // target, which may lie outside this folder.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const Bytes& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // An empty file sets the fail bit on s, which does no harm here: str() still returns an empty
    // string.
    s << in.rdbuf();
    return s.str();
}

Bytes sha256(const Bytes& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return Bytes(reinterpret_cast<const char*>(digest), sizeof digest);
}

Bytes be64(std::uint64_t value) {
    Bytes out(8, '\0');
    // Fills from the last byte backwards, lowest bits first: 0x0102 puts 2 in out[7] and 1 in
    // out[6].
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
    return out;
}

// The upper four bytes are zero for a 32-bit value, so dropping them leaves its big-endian form: 1
// becomes 00 00 00 01.
Bytes be32(std::uint32_t value) { return be64(value).substr(4); }

Bytes entry(const Bytes& path, const Bytes& content) {
    // Path "a" with content "hi" takes 8 + 1 + 8 + 2 + 32 = 51 bytes; the digest is raw, not hex.
    return be64(path.size()) + path + be64(content.size()) + content + sha256(content);
}

Bytes entry_with_wrong_digest(const Bytes& path, const Bytes& content) {
    return be64(path.size()) + path + be64(content.size()) + content + sha256(content == "x" ? "y" : "x");
}

Bytes letters(std::size_t size, std::uint32_t seed) {
    Bytes out(size, '\0');
    for (char& c : out) {
        // Unsigned arithmetic wraps, so a seed gives the same text on every run. The low bits of
        // such a generator repeat quickly, hence the shift: seed 1 becomes 1103527590, whose upper
        // half 16838 leaves 16 modulo 26, the letter 'q'.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return out;
}

void write_compressed(const fs::path& file, const Bytes& archive) {
    FileHandle fd(::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) throw system_error(file, errno);
    zstd::FrameWriter frames(fd.get(), file, zstd::DEFAULT_LEVEL, false);
    frames.put(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size());
    frames.finish();
}

std::vector<std::pair<std::string, Bytes>> tree_files(const fs::path& root) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) files.emplace_back(fs::relative(it->path(), root).string(), read_file(it->path()));
    // Directory order is unspecified; sorting lets two trees be compared with ==.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> tree_paths(const fs::path& root) {
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(fs::relative(it->path(), root).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool is_root() { return ::geteuid() == 0; }

namespace {
uid_t nobody_uid() {
    passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}
gid_t nobody_gid() {
    passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_gid : 65534;
}
}  // namespace

void give_to_nobody(const fs::path& root) {
    if (!is_root()) return;
    // A silent failure here would let a later "Permission denied" pass for the wrong reason.
    auto give = [](const fs::path& path, auto change_owner) {
        if (change_owner(path.c_str(), nobody_uid(), nobody_gid()) != 0)
            throw std::runtime_error("cannot give " + path.string() + " to nobody");
    };
    // The root itself may be reached through a link, but links below it change owner themselves,
    // leaving their targets alone.
    give(root, ::chown);
    for (auto& e : fs::recursive_directory_iterator(root)) give(e.path(), ::lchown);
}

namespace {
// Runs read(fd) on the reading end of a pipe that a thread fills with `pieces`, each with
// writes of its own. Blocked there, SIGPIPE turns into EPIPE for that thread's writes alone.
template <class Read>
auto reading_pipe(const std::vector<Bytes>& pieces, Read&& read) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::thread writer([&pieces, fd = ends[1]] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (const Bytes& piece : pieces)
            for (std::size_t done = 0; done < piece.size();) {
                ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
                if (n < 0 && errno == EINTR) continue;
                // Leaves this piece only; once the reader has gone, the first write of a later
                // piece fails the same way.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        ::close(fd);
    });
    // The reading end must close before the join: a writer blocked on a full pipe then gets EPIPE
    // and finishes, where joining first could wait forever.
    auto result = read(ends[0]);
    ::close(ends[0]);
    writer.join();
    return result;
}
}  // namespace

std::string error_reading_pipe(const Bytes& bytes, const std::function<void(int fd)>& reader) {
    return reading_pipe({bytes}, [&](int fd) { return error_of([&] { reader(fd); }); });
}

Failure failure_reading_pipe(const std::vector<Bytes>& pieces, const std::function<void(int fd)>& reader) {
    return reading_pipe(pieces, [&](int fd) { return failure_of([&] { reader(fd); }); });
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // Anything not derived from std::exception passes through, and an exception with an empty
        // text looks like a normal return.
        return e.what();
    }
    return "";
}

// fn works on the child's copy of memory, so variables it changes keep their old values in the
// parent; only the text comes back.
std::string run_in_child(const std::function<void()>& fn, unsigned seconds) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
        std::string text = error_of(fn);
        ssize_t ignored = ::write(fds[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reading ends when the last writing end closes, which is why the parent closed its own copy
    // first. Waiting for the child before draining could hang both on a text larger than the pipe
    // holds.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return std::string("child ended by signal: ") + ::strsignal(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) throw std::runtime_error("child failed before its call");
    return text;
}

std::string run_unprivileged(const std::function<void()>& fn) {
    if (!is_root()) return error_of(fn);
    // Groups go before the user, since after setuid the child has no right to change them. A
    // failed drop exits with status 2 instead of throwing, because a throw would come back as if
    // fn had failed.
    return run_in_child([&] {
        // Root's supplementary groups go too, or group permission bits would still let it
        // in. A child that is still privileged must not report anything: the parent throws.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_gid()) != 0 ||
            ::setuid(nobody_uid()) != 0 || ::geteuid() == 0)
            ::_exit(2);
        fn();
    });
}

}  // namespace ostrel::test
