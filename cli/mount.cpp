// ostr mount: the archive's tree as a read-only file system, through FUSE's low-level
// interface, whose lookups are by node number: a million entries cost one hash lookup per
// name, never a walk of the paths.
//
// Nothing damaged is ever served: a file's whole entry is read and its digest checked
// before its first byte is handed out, and the verdict is kept for the life of the mount.
// The table comes from the codec's ArchiveIndex, built by reading the framing with verify's
// checks; this file only answers the kernel from it.
#define FUSE_USE_VERSION 314

#include "cli/mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/archive.h"
#include "codec/archive_index.h"
#include "codec/cores.h"
#include "codec/format.h"
#include "codec/posix_file.h"

extern char** environ;

namespace ostrel::cli {
namespace {

using Node = ArchiveIndex::Node;

constexpr int FAILED = 1;
// The content never changes under a mount that is still good, so the kernel may keep what
// it was told for as long as it likes; a day is as good as forever.
constexpr double TIMEOUT = 86400.0;
constexpr blksize_t BLOCK = 1 << 20;  // the size to read a large file by
// A file up to this size is checked in one read at its first open, and what was read goes
// to the page cache at once (Mounted::check_small): what the kernel would read ahead of
// the file's first byte anyway.
constexpr std::uint64_t SMALL = 128 * 1024;

class CheckAhead;

fuse_ino_t ino_of(Node node) { return node + FUSE_ROOT_ID; }

enum Verdict : std::uint8_t { UNCHECKED = 0, INTACT = 1, DAMAGED = 2 };

// What the mount serves from, shared by FUSE's threads: the index, read only; the archive's
// descriptor, read positionally; and a verdict per node, written once.
struct Mounted {
    ArchiveIndex index;
    FileHandle archive;
    std::string archive_path;  // absolute: the background process leaves its folder
    struct stat at_mount {};
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::unique_ptr<std::atomic<std::uint8_t>[]> verdicts;
    std::array<std::mutex, 64> checking, checking_small;  // see verdict()
    std::atomic<bool> changed{false};
    bool to_syslog = false;
    CheckAhead* ahead = nullptr;  // where there is more than one core
    fuse_session* session = nullptr;

    Mounted(ArchiveIndex&& index_, FileHandle&& archive_) : index(std::move(index_)), archive(std::move(archive_)) {}

    void say(const std::string& line) const {
        if (to_syslog)
            ::syslog(LOG_ERR, "%s", line.c_str());
        else
            std::fprintf(stderr, "ostr: %s\n", line.c_str());
    }

    // Whether the archive is the file that was indexed, as it was: the same size and mtime
    // through the descriptor, and the same file under its name, so that a re-pack (a new
    // file put in its place), a truncation and an append are all seen. Once it has changed,
    // every later read fails, until it is mounted again.
    bool unchanged() {
        if (changed.load(std::memory_order_relaxed)) return false;
        struct stat now, named;
        const bool same = ::fstat(archive.get(), &now) == 0 && now.st_size == at_mount.st_size &&
                          now.st_mtim.tv_sec == at_mount.st_mtim.tv_sec &&
                          now.st_mtim.tv_nsec == at_mount.st_mtim.tv_nsec &&
                          ::stat(archive_path.c_str(), &named) == 0 &&
                          named.st_dev == at_mount.st_dev && named.st_ino == at_mount.st_ino;
        if (!same && !changed.exchange(true))
            say(escape_path(archive_path) +
                " has changed since it was mounted; its files can't be read until it is "
                "mounted again");
        return same;
    }

    // The file's verdict, reached on its first open; none where the archive changed while
    // it was read, which says nothing of the file. `read` says whether it was reached
    // here, rather than kept from before. A failed read throws.
    std::optional<Verdict> verdict(Node node, bool& read) {
        auto& kept = verdicts[node];
        read = false;
        if (auto known = kept.load(std::memory_order_acquire); known != UNCHECKED)
            return static_cast<Verdict>(known);
        // Two first opens of one file would read it twice; one waits for the other. Small
        // files have locks apart, not to wait behind a large one.
        const bool small = index.size(node) <= SMALL;
        std::lock_guard lock((small ? checking_small : checking)[node % checking.size()]);
        if (auto known = kept.load(std::memory_order_acquire); known != UNCHECKED)
            return static_cast<Verdict>(known);
        const std::optional<bool> intact = small ? check_small(node) : check_large(node);
        if (!intact) return std::nullopt;
        const Verdict found = *intact ? INTACT : DAMAGED;
        kept.store(found, std::memory_order_release);
        read = true;
        return found;
    }

  private:
    // Whether a large file is intact, hashed chunk by chunk; none where the archive changed.
    // Each chunk goes to the kernel's page cache as it is hashed, so that the reads after
    // the open find it there rather than ask for it again. No reader can reach those pages
    // before the verdict, as every open waits for it; where it is not INTACT they are
    // dropped again first.
    std::optional<bool> check_large(Node node) {
        const fuse_ino_t ino = ino_of(node);
        bool stored = false;
        auto drop = [&] {
            if (stored) fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
        };
        bool intact;
        try {
            intact = index.content_intact(
                archive.get(), archive_path, node,
                [&](std::uint64_t at, const std::uint8_t* data, std::size_t size) {
                    fuse_bufvec chunk = FUSE_BUFVEC_INIT(size);
                    chunk.buf[0].mem = const_cast<std::uint8_t*>(data);
                    stored |= fuse_lowlevel_notify_store(session, ino, static_cast<off_t>(at), &chunk,
                                                         fuse_buf_copy_flags{}) == 0;
                });
        } catch (...) {
            drop();
            throw;
        }
        if (!unchanged()) {
            drop();
            return std::nullopt;
        }
        if (!intact) drop();
        return intact;
    }

    // The same for a small file, from one read of its entry, whose content then goes to
    // the kernel's page cache at once: reading it costs no round trip to this process,
    // which for a copy of many small files is a third of the trips. The pages are stored
    // before the verdict is published, so that no reader can have the file open and wait
    // on a page the store waits on.
    std::optional<bool> check_small(Node node) {
        thread_local std::vector<std::uint8_t> entry(SMALL + format::DIGEST_SIZE);
        const bool intact = index.read_intact(archive.get(), archive_path, node, entry.data());
        if (!unchanged()) return std::nullopt;
        if (const auto size = static_cast<std::size_t>(index.size(node)); intact && size > 0) {
            fuse_bufvec content = FUSE_BUFVEC_INIT(size);
            content.buf[0].mem = entry.data();
            // Where the kernel takes none of it, reads ask for it as for any file.
            fuse_lowlevel_notify_store(session, ino_of(node), 0, &content, fuse_buf_copy_flags{});
        }
        return intact;
    }
};

// Checks the files that follow an opened one in archive order on a core of its own, while
// the one opened is read: what a copy or a grep opens next is most often among them, and
// its first open then finds its verdict ready instead of hashing the whole file first.
class CheckAhead {
  public:
    explicit CheckAhead(Mounted& m) : m_(m), thread_([this] { run(); }) {}
    ~CheckAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

    void after(Node opened) {
        if (!ahead_of(opened)) return;
        {
            std::lock_guard lock(mutex_);
            next_ = opened + 1;
        }
        wake_.notify_one();
    }

  private:
    static constexpr Node FILES = 16;                            // ahead of the one opened
    static constexpr std::uint64_t BYTES = 512 * CHUNK_SIZE;   // and no more than this

    // Only files above SMALL are checked ahead: a small one costs its own open less than
    // waking this thread for it would.
    bool worth(Node node) const {
        return !m_.index.is_folder(node) && m_.index.size(node) > SMALL &&
               m_.verdicts[node].load(std::memory_order_acquire) == UNCHECKED;
    }
    bool ahead_of(Node opened) const {
        for (Node node = opened + 1; node < m_.index.nodes() && node - opened <= FILES; ++node)
            if (worth(node)) return true;
        return false;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || next_ != ArchiveIndex::NONE; });
            if (stop_) return;
            const Node from = std::exchange(next_, ArchiveIndex::NONE);
            lock.unlock();
            std::uint64_t bytes = 0;
            for (Node node = from; node < m_.index.nodes() && node - from < FILES && bytes < BYTES;
                 ++node) {
                if (m_.index.is_folder(node)) continue;
                bytes += m_.index.size(node);
                if (!worth(node)) continue;
                try {
                    bool read;
                    m_.verdict(node, read);
                } catch (const std::exception&) {
                    break;  // the open that meets it again says why
                }
                std::lock_guard again(mutex_);
                if (stop_ || next_ != ArchiveIndex::NONE) break;
            }
            lock.lock();
        }
    }

    Mounted& m_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Node next_ = ArchiveIndex::NONE;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is in place
};

Mounted& mounted(fuse_req_t req) { return *static_cast<Mounted*>(fuse_req_userdata(req)); }

std::optional<Node> node_of(const Mounted& m, fuse_ino_t ino) {
    if (ino < FUSE_ROOT_ID || ino - FUSE_ROOT_ID >= m.index.nodes()) return std::nullopt;
    return static_cast<Node>(ino - FUSE_ROOT_ID);
}

void fill(const Mounted& m, Node node, struct stat& st) {
    st = {};
    st.st_ino = ino_of(node);
    st.st_uid = m.uid;
    st.st_gid = m.gid;
    st.st_atim = st.st_mtim = st.st_ctim = m.at_mount.st_mtim;
    // What cp and others size their reads by; cp sizes its buffer to the least multiple of
    // both sides' sizes above the file's, which for a small file and 1 MiB would be a fresh
    // mapping of 1 MiB per file, and doubled the time a copy of many small files takes
    // here. A small file comes from the page cache in one piece: a page is enough for it.
    st.st_blksize = !m.index.is_folder(node) && m.index.size(node) <= SMALL ? 4096 : BLOCK;
    if (m.index.is_folder(node)) {
        st.st_mode = S_IFDIR | 0555;
        // 1: the count of subfolders is unknown, which tells find not to rely on it.
        st.st_nlink = 1;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(m.index.size(node));
        st.st_blocks = static_cast<blkcnt_t>((m.index.size(node) + 511) / 512);
    }
}

fuse_entry_param entry_of(const Mounted& m, Node node) {
    fuse_entry_param e{};
    e.ino = ino_of(node);
    e.attr_timeout = TIMEOUT;
    e.entry_timeout = TIMEOUT;
    fill(m, node, e.attr);
    return e;
}

void do_init(void*, fuse_conn_info* conn) {
    // Kernel read-ahead as large as it allows: a file read in order comes in large requests.
    conn->max_readahead = UINT_MAX;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Mounted& m = mounted(req);
    auto folder = node_of(m, parent);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!m.index.is_folder(*folder)) return void(fuse_reply_err(req, ENOTDIR));
    Node found = m.index.find(*folder, name);
    if (found == ArchiveIndex::NONE) {
        // An entry with no node is an absence the kernel may remember too.
        fuse_entry_param e{};
        e.entry_timeout = TIMEOUT;
        return void(fuse_reply_entry(req, &e));
    }
    fuse_entry_param e = entry_of(m, found);
    fuse_reply_entry(req, &e);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    struct stat st;
    fill(m, *node, st);
    fuse_reply_attr(req, &st, TIMEOUT);
}

void do_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (!m.index.is_folder(*node)) return void(fuse_reply_err(req, ENOTDIR));
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

// Offsets: 0 is ".", 1 is "..", 2 + i the folder's i-th child.
template <bool plus>
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
    Mounted& m = mounted(req);
    auto folder = node_of(m, ino);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!m.index.is_folder(*folder)) return void(fuse_reply_err(req, ENOTDIR));
    const auto children = m.index.children(*folder);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    std::size_t used = 0;
    char name[NAME_MAX + 1];
    for (auto i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < children.size() + 2; ++i) {
        Node node;
        if (i < 2) {
            node = i == 0 ? *folder : m.index.parent(*folder);
            std::strcpy(name, i == 0 ? "." : "..");
        } else {
            node = children[i - 2];
            std::string_view shown = m.index.name(node);
            shown.copy(name, shown.size());
            name[shown.size()] = '\0';
        }
        fuse_entry_param e = entry_of(m, node);
        const auto next = static_cast<off_t>(i + 1);
        std::size_t needed;
        if constexpr (plus) {
            // The kernel takes no reference to "." and "..", so they name no node here.
            if (i < 2) e.ino = 0;
            needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, next);
        } else {
            needed = fuse_add_direntry(req, buffer.data() + used, size - used, name, &e.attr, next);
        }
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_folder<false>(req, ino, size, off);
}

void do_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    list_folder<true>(req, ino, size, off);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (m.index.is_folder(*node)) return void(fuse_reply_err(req, EISDIR));
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return void(fuse_reply_err(req, EROFS));
    // The files after this one are checked on the other core while this one is, rather
    // than once it has been.
    if (m.ahead) m.ahead->after(*node);
    std::optional<Verdict> verdict;
    bool read = false;
    try {
        verdict = m.verdict(*node, read);
    } catch (const std::exception& e) {
        m.say(e.what());
        return void(fuse_reply_err(req, EIO));
    }
    // A verdict reached just now came with a look at the archive after its reading; one
    // kept from before needs a look of its own.
    if (!verdict || (!read && !m.unchanged())) return void(fuse_reply_err(req, EIO));
    if (*verdict == DAMAGED) {
        m.say("File corruption detected in " + escape_path(m.index.path(*node)));
        return void(fuse_reply_err(req, EIO));
    }
    // What the page cache holds of the file was checked: it may serve the next open.
    fi->keep_cache = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node || m.index.is_folder(*node)) return void(fuse_reply_err(req, EISDIR));
    // Only an open that passed the check leads here; the verdict is asked again in case a
    // descriptor outlived a change of the archive.
    if (m.verdicts[*node].load(std::memory_order_acquire) != INTACT)
        return void(fuse_reply_err(req, EIO));
    const std::uint64_t length = m.index.size(*node);
    const auto from = static_cast<std::uint64_t>(off);
    if (from >= length) return void(fuse_reply_buf(req, nullptr, 0));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - from));
    thread_local std::vector<char> buffer;
    if (buffer.size() < want) buffer.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::pread(m.archive.get(), buffer.data() + got, want - got,
                            static_cast<off_t>(m.index.offset(*node) + from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Checked after the read: a write into the archive changes its mtime before its bytes,
    // so bytes read from a changed archive are seen here and never handed out.
    if (got < want || !m.unchanged()) return void(fuse_reply_err(req, EIO));
    fuse_reply_buf(req, buffer.data(), got);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
    Mounted& m = mounted(req);
    struct statvfs st {};
    st.f_bsize = BLOCK;
    st.f_frsize = 512;
    st.f_blocks = static_cast<fsblkcnt_t>((m.at_mount.st_size + 511) / 512);
    st.f_files = m.index.nodes();
    st.f_namemax = NAME_MAX;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// Every change is refused; the kernel refuses most of them already, as the mount is "ro".
void refuse(fuse_req_t req) { fuse_reply_err(req, EROFS); }
void do_setattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { refuse(req); }
void do_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); }
void do_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); }
void do_remove(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void do_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); }
void do_rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
    refuse(req);
}
void do_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); }
void do_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { refuse(req); }
void do_write(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    refuse(req);
}
void do_setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
    refuse(req);
}
void do_removexattr(fuse_req_t req, fuse_ino_t, const char*) { refuse(req); }
void do_fallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) { refuse(req); }

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = do_init;
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.opendir = do_opendir;
    ops.readdir = do_readdir;
    ops.readdirplus = do_readdirplus;
    ops.open = do_open;
    ops.read = do_read;
    ops.statfs = do_statfs;
    ops.setattr = do_setattr;
    ops.mknod = do_mknod;
    ops.mkdir = do_mkdir;
    ops.unlink = do_remove;
    ops.rmdir = do_remove;
    ops.symlink = do_symlink;
    ops.rename = do_rename;
    ops.link = do_link;
    ops.create = do_create;
    ops.write = do_write;
    ops.setxattr = do_setxattr;
    ops.removexattr = do_removexattr;
    ops.fallocate = do_fallocate;
    return ops;
}

// A value inside FUSE's -o list, where a comma or a backslash would end or escape it.
std::string option_value(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::runtime_error failure(const std::string& path, int err) {
    return std::runtime_error(escape_path(path) + ": " + std::strerror(err));
}

// Opens and indexes the archive; everything that can refuse the mount is done here, while
// the caller still hears about it.
std::unique_ptr<Mounted> prepare(const std::string& archive, const std::string& mountpoint) {
    FileHandle fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw failure(archive, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw failure(archive, errno);
    if (S_ISDIR(st.st_mode)) throw failure(archive, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(escape_path(archive) +
                                 ": not a regular file; a mount reads the archive at any "
                                 "place, which a pipe or a device can't give");
    char* resolved = ::realpath(archive.c_str(), nullptr);
    if (!resolved) throw failure(archive, errno);
    std::string absolute(resolved);
    std::free(resolved);
    struct stat point;
    if (::stat(mountpoint.c_str(), &point) != 0) throw failure(mountpoint, errno);
    if (!S_ISDIR(point.st_mode)) throw failure(mountpoint, ENOTDIR);

    ArchiveIndex index(fd.get(), archive, "Mounting failed: ");
    auto m = std::make_unique<Mounted>(std::move(index), std::move(fd));
    m->archive_path = std::move(absolute);
    m->at_mount = st;
    m->verdicts = std::make_unique<std::atomic<std::uint8_t>[]>(m->index.nodes());
    for (Node node = 0; node < m->index.nodes(); ++node)
        if (!m->index.is_folder(node) && !m->index.digest_whole(node)) m->verdicts[node] = DAMAGED;
    return m;
}

// Owns a FUSE session, and takes the mount away on every path out.
struct Session {
    fuse_session* se = nullptr;
    bool mounted = false;
    bool handlers = false;
    ~Session() {
        if (!se) return;
        if (mounted) fuse_session_unmount(se);
        if (handlers) fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
    }
};

// "\040" and the like in /proc/self/mountinfo, back to bytes.
std::string unescape_octal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The mount point made absolute without asking the mount itself, which may no longer
// answer: its folder resolved, its own name kept.
std::string absolute_mountpoint(const std::string& given) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) throw failure(given, errno);
    std::string absolute(resolved);
    std::free(resolved);
    if (name.empty() || name == "." || name == "..") {
        resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) throw failure(given, errno);
        absolute = resolved;
        std::free(resolved);
        return absolute;
    }
    return absolute == "/" ? "/" + name : absolute + "/" + name;
}

struct MountLine {
    std::string device;  // "major:minor"
    bool found = false;
};

// The archive mount at `point`, by the system's table: only a mount this program made is
// taken down, whatever else the path names.
MountLine find_mount(const std::string& point) {
    std::ifstream table("/proc/self/mountinfo");
    MountLine found;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, where;
        fields >> id >> parent >> device >> root >> where;
        std::string field;
        while (fields >> field && field != "-") {}
        std::string type;
        fields >> type;
        if (unescape_octal(where) == point && type == "fuse.ostr") found = {device, true};
    }
    return found;
}

// The kernel reads ahead of a FUSE file 128 KiB at a time, each a round trip to this
// process, and offers no more when the mount is made. Its device's read-ahead can be
// raised afterwards, where we may (as root): a file read in order then comes in the largest
// requests FUSE takes, 1 MiB, an eighth of the round trips. Where we may not, reads work as
// they are.
void widen_read_ahead(const std::string& mountpoint) {
    char* resolved = ::realpath(mountpoint.c_str(), nullptr);
    if (!resolved) return;
    const MountLine line = find_mount(resolved);
    std::free(resolved);
    if (!line.found) return;
    std::ofstream("/sys/class/bdi/" + line.device + "/read_ahead_kb") << (CHUNK_SIZE / 1024) << '\n';
}

int mount(const Invocation& invocation) {
    const std::string& archive = invocation.operands[0];
    const std::string& mountpoint = invocation.operands[1];
    std::unique_ptr<Mounted> m;
    try {
        m = prepare(archive, mountpoint);
    } catch (const Error& e) {
        // The table's failures carry their prefix already; the others are ours to name.
        std::fprintf(stderr, "ostr: %s%s\n", e.prefix().empty() ? "Mounting failed: " : "",
                     e.what());
        return FAILED;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostr: Mounting failed: %s\n", e.what());
        return FAILED;
    }
    if (!m->index.end_marker()) std::fprintf(stderr, "ostr: warning: %s\n", NO_END_MARKER);

    std::string options = "-oro,default_permissions,subtype=ostr,fsname=" + option_value(m->archive_path);
    std::array<char*, 3> argv{const_cast<char*>("ostr"), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, argv.data());
    const fuse_lowlevel_ops ops = operations();
    Session session;
    session.se = fuse_session_new(&args, &ops, sizeof ops, m.get());
    fuse_opt_free_args(&args);  // what the session added to them is its copy's
    if (!session.se) {
        std::fprintf(stderr, "ostr: Mounting failed: FUSE could not start\n");
        return FAILED;
    }
    m->session = session.se;
    session.handlers = fuse_set_signal_handlers(session.se) == 0;
    if (fuse_session_mount(session.se, mountpoint.c_str()) != 0) {
        std::fprintf(stderr, "ostr: Mounting failed: FUSE could not mount on %s\n",
                     escape_path(mountpoint).c_str());
        return FAILED;
    }
    session.mounted = true;
    widen_read_ahead(mountpoint);
    // The mount is in place: the caller returns with the files visible, and the process
    // that serves them lets go of its terminal and standard streams.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!invocation.foreground) {
        if (fuse_daemonize(0) != 0) return FAILED;
        ::openlog("ostr", LOG_PID, LOG_USER);
        m->to_syslog = true;
    }
    // Threads start only now: the background process is a fork, which keeps none.
    std::optional<CheckAhead> ahead;
    if (cores() > 1) m->ahead = &ahead.emplace(*m);
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int served = fuse_session_loop_mt(session.se, config);
    fuse_loop_cfg_destroy(config);
    m->ahead = nullptr;
    // A signal ends the loop with its number; a failure of the loop itself with an errno.
    return served < 0 ? FAILED : 0;
}

int unmount(const Invocation& invocation) {
    const std::string& given = invocation.operands[0];
    try {
        const std::string point = absolute_mountpoint(given);
        const MountLine line = find_mount(point);
        if (!line.found)
            throw std::runtime_error(escape_path(given) + ": no archive is mounted there");
        if (::geteuid() == 0) {
            if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) != 0) throw failure(given, errno);
        } else {
            // Only the set-user-ID helper may take a user's mount down.
            std::array<char*, 6> argv{const_cast<char*>("fusermount3"), const_cast<char*>("-u"),
                                      const_cast<char*>("-q"), const_cast<char*>("--"),
                                      const_cast<char*>(point.c_str()), nullptr};
            pid_t pid;
            int err = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ);
            if (err != 0) throw std::runtime_error(std::string("fusermount3: ") + std::strerror(err));
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error(escape_path(given) + ": fusermount3 could not unmount it");
        }
        // The serving process ends once the kernel lets go of its connection; where the
        // connections are shown, wait for that, so that nothing of the mount is left.
        const std::string connection =
            "/sys/fs/fuse/connections/" + line.device.substr(line.device.find(':') + 1);
        for (int i = 0; i < 500 && ::access(connection.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostr: Unmounting failed: %s\n", e.what());
        return FAILED;
    }
    return 0;
}

}  // namespace

int mount_command(const Invocation& invocation) {
    return invocation.command == Command::MOUNT ? mount(invocation) : unmount(invocation);
}

}  // namespace ostrel::cli
