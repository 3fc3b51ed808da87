// ostr mount: the archive's tree as a read-only file system, through FUSE's low-level
// interface, whose lookups are by node number: a million entries cost one hash lookup per
// name, never a walk of the paths.
//
// No byte is served that was not checked, for as long as the mount lives. A file's whole
// entry is checked against its digest before its first byte goes out (a small file's when
// it is listed or looked up, a larger one's at its first read); the bytes handed out after
// that are either pages put in the kernel's page cache from what a check read, or pieces
// of the archive read again and proven against the tags the check kept
// (codec/checked_index.h). Nothing is ever read from the archive straight to a reader:
// where the bytes under a checked file have changed, by whatever means and whether or not
// the archive's mtime moved, the read fails with EIO and the file is named as damaged.
//
// The table and the checking are the codec's CheckedIndex; this file only answers the
// kernel from it.
#define FUSE_USE_VERSION 314

#include "cli/mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/archive.h"
#include "codec/archive_index.h"
#include "codec/checked_index.h"
#include "codec/cores.h"
#include "codec/frame_source.h"
#include "codec/posix_file.h"

extern char** environ;

namespace ostrel::cli {
namespace {

using Node = ArchiveIndex::Node;
using Verdict = CheckedIndex::Verdict;

constexpr int FAILED = 1;
// The content never changes under a mount that is still good, so the kernel may keep what
// it was told for as long as it likes; a day is as good as forever.
constexpr double TIMEOUT = 86400.0;
constexpr blksize_t BLOCK = 1 << 20;  // the size to read a large file by
// Asked of the mount's root by `ostr unmount`: the process that serves it (see do_ioctl).
constexpr unsigned SERVER_IOCTL = _IOR('O', 1, std::int32_t);
// The kernel's codes for what a server tells it unasked (<linux/fuse.h>).
constexpr std::int32_t NOTIFY_INVAL_INODE = 2, NOTIFY_INVAL_ENTRY = 3, NOTIFY_STORE = 4;

fuse_ino_t ino_of(Node node) { return node + FUSE_ROOT_ID; }

// What the mount serves from, shared by FUSE's threads: the checked index over the
// archive's descriptor, read positionally.
struct Mounted {
    FileHandle archive;
    std::string archive_path;  // absolute: the background process leaves its folder
    struct stat at_mount {};
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    std::atomic<bool> changed{false};
    bool to_syslog = false;
    fuse_session* session = nullptr;
    // Whether the kernel opens files without asking: then a file is checked at its lookup
    // where it is small, and at its first read where it is not.
    bool no_open = false;
    std::string connection;  // under /sys/fs/fuse/connections, where that is shown
    std::atomic<bool> lost{false};  // a store failed: no more are tried
    // The file itself, or a compressed archive's frames.
    std::unique_ptr<ContentSource> source;
    std::optional<CheckedIndex> checked;

    Mounted(FileHandle&& archive_, std::string path, const std::string& name)
        : archive(std::move(archive_)), archive_path(std::move(path)),
          source(archive_source(archive.get(), name)) {}

    const ArchiveIndex& index() const { return checked->index(); }

    // What the checks ahead hand on, proven, goes to the kernel's page cache, so that the
    // reads find it there rather than ask for it; a file found damaged on the way has it
    // dropped again. Where the kernel takes none of it, reads ask for it as for any file,
    // and are proven here.
    CheckedIndex::Watch watch() {
        CheckedIndex::Watch w;
        w.checked = [this](Node node, std::uint64_t at, const std::uint8_t* data, std::size_t size) {
            if (!lost.load(std::memory_order_relaxed) && !gone()) store(node, at, data, size);
        };
        w.refused = [this](Node node) {
            if (!gone()) drop(node);
        };
        // Once unmounted, nobody reads the files: a check in progress, and the checks
        // ahead, end at their next chunk rather than at the end of a large file.
        w.abandoned = [this] { return gone(); };
        return w;
    }

    // The content of small files just checked, to the page cache, once the kernel knows
    // them.
    void store(const CheckedIndex::SmallFiles& files) {
        for (const auto& [node, at] : files.intact)
            if (const auto size = static_cast<std::size_t>(index().size(node));
                size > 0 && !lost.load(std::memory_order_relaxed) && !gone())
                store(node, 0, files.bytes.data() + at, size);
    }

    // What fuse_lowlevel_notify_* tell the kernel, written here: those print a line for
    // each that fails, and each fails once the mount is gone, which a check ahead may learn
    // only at its next one. Returns the errno, or 0.
    int notify(std::int32_t code, const void* out, std::size_t out_size, const void* data = nullptr,
               std::size_t size = 0, bool ended = false) const {
        struct {
            std::uint32_t len;
            std::int32_t code;
            std::uint64_t unique;
        } header{static_cast<std::uint32_t>(sizeof header + out_size + size + ended), code, 0};
        char nul = '\0';
        iovec parts[] = {{&header, sizeof header}, {const_cast<void*>(out), out_size}, {const_cast<void*>(data), size},
                         {&nul, 1}};
        return ::writev(fuse_session_fd(session), parts, ended ? 4 : 3) < 0 ? errno : 0;
    }

    // Content to the kernel's page cache. ENOENT: the kernel has no node for the file (yet),
    // and so no pages either. Any other failure ends the storing, not the serving: the reads
    // then ask for what they need.
    void store(Node node, std::uint64_t at, const std::uint8_t* data, std::size_t size) {
        struct {
            std::uint64_t nodeid, offset;
            std::uint32_t size, padding;
        } out{ino_of(node), at, static_cast<std::uint32_t>(size), 0};
        if (const int err = notify(NOTIFY_STORE, &out, sizeof out, data, size); err != 0 && err != ENOENT)
            lost.store(true);
    }

    // The file's pages dropped from the page cache.
    void drop(Node node) const {
        struct {
            std::uint64_t ino;
            std::int64_t offset, length;
        } out{ino_of(node), 0, 0};
        notify(NOTIFY_INVAL_INODE, &out, sizeof out);
    }

    // The file's name forgotten by the kernel, so that its next open looks it up.
    void forget_name(Node node) const {
        const std::string_view name = index().name(node);
        struct {
            std::uint64_t parent;
            std::uint32_t length, flags;
        } out{ino_of(index().parent(node)), static_cast<std::uint32_t>(name.size()), 0};
        notify(NOTIFY_INVAL_ENTRY, &out, sizeof out, name.data(), name.size(), true);
    }

    // Whether the kernel has let go of the mount. The loop sees it only at its next read
    // of the device; the connection's folder goes at the unmount itself.
    bool gone() const {
        return (session && fuse_session_exited(session)) ||
               (!connection.empty() && ::access(connection.c_str(), F_OK) != 0);
    }

    void say(const std::string& line) const {
        if (to_syslog)
            ::syslog(LOG_ERR, "%s", line.c_str());
        else
            std::fprintf(stderr, "ostr: %s\n", line.c_str());
    }

    void damaged(Node node) const { say("File corruption detected in " + escape_path(index().path(node))); }

    // Whether the archive is the file that was indexed, as it was: the same size and mtime
    // through the descriptor, and the same file under its name, so that a re-pack (a new
    // file put in its place), a truncation and an append are all seen. Once it has changed,
    // every later read fails, until it is mounted again. Bytes changed in place with the
    // mtime put back are the tags' to find.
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
};

Mounted& mounted(fuse_req_t req) { return *static_cast<Mounted*>(fuse_req_userdata(req)); }

std::optional<Node> node_of(const Mounted& m, fuse_ino_t ino) {
    if (ino < FUSE_ROOT_ID || ino - FUSE_ROOT_ID >= m.index().nodes()) return std::nullopt;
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
    st.st_blksize = !m.index().is_folder(node) && m.index().size(node) <= CheckedIndex::SMALL ? 4096 : BLOCK;
    if (m.index().is_folder(node)) {
        st.st_mode = S_IFDIR | 0555;
        // 1: the count of subfolders is unknown, which tells find not to rely on it.
        st.st_nlink = 1;
    } else {
        st.st_mode = S_IFREG | 0444;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(m.index().size(node));
        st.st_blocks = static_cast<blkcnt_t>((m.index().size(node) + 511) / 512);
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

void do_init(void* data, fuse_conn_info* conn) {
    Mounted& m = *static_cast<Mounted*>(data);
    // Kernel read-ahead as large as it allows: a file read in order comes in large requests.
    conn->max_readahead = UINT_MAX;
    m.no_open = conn->capable & FUSE_CAP_NO_OPEN_SUPPORT;
    // Every listing with the attributes, so that a copy or a search makes no lookups.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_IOCTL_DIR) conn->want |= FUSE_CAP_IOCTL_DIR;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Mounted& m = mounted(req);
    auto folder = node_of(m, parent);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!m.index().is_folder(*folder)) return void(fuse_reply_err(req, ENOTDIR));
    Node found = m.index().find(*folder, name);
    if (found == ArchiveIndex::NONE) {
        // An entry with no node is an absence the kernel may remember too.
        fuse_entry_param e{};
        e.entry_timeout = TIMEOUT;
        return void(fuse_reply_entry(req, &e));
    }
    CheckedIndex::SmallFiles checked;
    if (!m.index().is_folder(found)) {
        if (!m.unchanged()) return void(fuse_reply_err(req, EIO));
        try {
            m.checked->check_small(std::span(&found, 1), checked);
        } catch (const std::exception& e) {
            m.say(e.what());
            return void(fuse_reply_err(req, EIO));
        }
        if (m.checked->kept(found) == Verdict::DAMAGED) {
            m.damaged(found);
            return void(fuse_reply_err(req, EIO));
        }
    }
    fuse_entry_param e = entry_of(m, found);
    fuse_reply_entry(req, &e);
    m.store(checked);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    struct stat st;
    fill(m, *node, st);
    fuse_reply_attr(req, &st, TIMEOUT);
}

// An open folder: the small files of its last listing, checked, for the page cache.
struct OpenFolder {
    CheckedIndex::SmallFiles pending;
};

void do_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (!m.index().is_folder(*node)) return void(fuse_reply_err(req, ENOTDIR));
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    auto folder = std::make_unique<OpenFolder>();
    fi->fh = reinterpret_cast<std::uint64_t>(folder.get());
    if (fuse_reply_open(req, fi) == 0) folder.release();
}

OpenFolder& open_folder(const fuse_file_info* fi) { return *reinterpret_cast<OpenFolder*>(fi->fh); }

void do_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    std::unique_ptr<OpenFolder> folder(&open_folder(fi));
    mounted(req).store(folder->pending);
    fuse_reply_err(req, 0);
}

// Offsets: 0 is ".", 1 is "..", 2 + i the folder's i-th child. A listing with attributes
// checks the small files in it first, so that the kernel knows a damaged one by no node
// (its lookup then fails with EIO), and an intact one's content goes to the page cache once
// the kernel knows the file: a copy then reads it with no request at all. The kernel makes
// a listing's nodes only after this reply, in the lister's own call, so their content is
// kept with the open folder until its next listing or its release (`pending`), when they
// are there: a copy reads a folder to its end before it copies a file of it.
template <bool plus>
void list_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    Mounted& m = mounted(req);
    CheckedIndex::SmallFiles& checked = open_folder(fi).pending;
    m.store(checked);
    checked.intact.clear();
    auto folder = node_of(m, ino);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!m.index().is_folder(*folder)) return void(fuse_reply_err(req, ENOTDIR));
    const auto children = m.index().children(*folder);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    char name[NAME_MAX + 1];
    auto name_of = [&](std::size_t i) -> Node {
        if (i < 2) {
            std::strcpy(name, i == 0 ? "." : "..");
            return i == 0 ? *folder : m.index().parent(*folder);
        }
        std::string_view shown = m.index().name(children[i - 2]);
        shown.copy(name, shown.size());
        name[shown.size()] = '\0';
        return children[i - 2];
    };
    const auto from = static_cast<std::size_t>(std::max<off_t>(off, 0));
    if constexpr (plus) {
        std::size_t end = from, used = 0;
        for (; end < children.size() + 2; ++end) {
            name_of(end);
            const std::size_t needed = fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0);
            if (needed > size - used) break;
            used += needed;
        }
        const std::size_t first = std::max<std::size_t>(from, 2);
        if (end > first && m.unchanged()) {
            try {
                m.checked->check_small(children.subspan(first - 2, end - first), checked);
            } catch (const std::exception& e) {
                m.say(e.what());  // the files' lookups fail alike
            }
        }
    }
    std::size_t used = 0;
    for (std::size_t i = from; i < children.size() + 2; ++i) {
        const Node node = name_of(i);
        fuse_entry_param e = entry_of(m, node);
        const auto next = static_cast<off_t>(i + 1);
        std::size_t needed;
        if constexpr (plus) {
            // The kernel takes no reference to "." and "..", so they name no node here.
            if (i < 2 || (!m.index().is_folder(node) && m.checked->kept(node) == Verdict::DAMAGED)) e.ino = 0;
            needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &e, next);
        } else {
            needed = fuse_add_direntry(req, buffer.data() + used, size - used, name, &e.attr, next);
        }
        if (needed > size - used) break;
        used += needed;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    list_folder<false>(req, ino, size, off, fi);
}

void do_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    list_folder<true>(req, ino, size, off, fi);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (m.index().is_folder(*node)) return void(fuse_reply_err(req, EISDIR));
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
        return void(fuse_reply_err(req, EROFS));
    // Opens cost a round trip each, and a release after; where the kernel can do without
    // them, this tells it to, and it asks no more. A small file was checked at its lookup,
    // and a large one is at its first read.
    if (m.no_open) return void(fuse_reply_err(req, ENOSYS));
    m.checked->check_ahead(*node);
    std::optional<Verdict> verdict;
    try {
        verdict = m.checked->verdict(*node);
    } catch (const std::exception& e) {
        m.say(e.what());
        return void(fuse_reply_err(req, EIO));
    }
    // Looked at after the check, so that a check that read a changed archive is not
    // believed.
    if (!verdict || !m.unchanged()) return void(fuse_reply_err(req, EIO));
    if (*verdict == Verdict::DAMAGED) {
        m.damaged(*node);
        return void(fuse_reply_err(req, EIO));
    }
    // What the page cache holds of the file was checked: it may serve the next open.
    fi->keep_cache = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

// A read that missed the page cache: the file is checked first where it has no verdict,
// and the pieces the read touches are read again and proven.
void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Mounted& m = mounted(req);
    auto node = node_of(m, ino);
    if (!node || m.index().is_folder(*node)) return void(fuse_reply_err(req, EISDIR));
    if (!m.unchanged()) return void(fuse_reply_err(req, EIO));
    std::optional<Verdict> verdict = m.checked->kept(*node);
    const bool was_damaged = verdict == Verdict::DAMAGED;
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    std::optional<std::size_t> got;
    try {
        if (*verdict == Verdict::UNCHECKED) {
            // The files after this one are checked on the other cores while this one is,
            // and once it is, what follows this read goes to the page cache from there.
            m.checked->check_ahead(*node, static_cast<std::uint64_t>(off) + size);
            verdict = m.checked->verdict(*node);
        }
        if (verdict == Verdict::INTACT)
            got = m.checked->read(*node, static_cast<std::uint64_t>(off), buffer.data(), size);
    } catch (const std::exception& e) {
        m.say(e.what());
        return void(fuse_reply_err(req, EIO));
    }
    if (!verdict) return void(fuse_reply_err(req, EIO));
    if (got) return void(fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), *got));
    // Said once, where the file was found damaged: the kernel tries a failed read again
    // at once. Said before the reply, so that whoever meets the failure finds the line
    // there, ahead of what its next call makes the mount say. The name is then forgotten
    // by the kernel, so that the next open looks it up and fails there, with the line again.
    if (!was_damaged) m.damaged(*node);
    fuse_reply_err(req, EIO);
    if (!was_damaged && !m.gone()) m.forget_name(*node);
}

void do_statfs(fuse_req_t req, fuse_ino_t) {
    Mounted& m = mounted(req);
    struct statvfs st {};
    st.f_bsize = BLOCK;
    st.f_frsize = 512;
    st.f_blocks = static_cast<fsblkcnt_t>((m.at_mount.st_size + 511) / 512);
    st.f_files = m.index().nodes();
    st.f_namemax = NAME_MAX;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

// `ostr unmount` asks the root who serves the mount, to wait for that process to end: an
// ioctl, which no other program sends and which costs nothing else a round trip.
void do_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned cmd, void*, fuse_file_info*, unsigned, const void*, size_t,
              size_t out_size) {
    if (ino != FUSE_ROOT_ID || cmd != SERVER_IOCTL || out_size < sizeof(std::int32_t))
        return void(fuse_reply_err(req, ENOTTY));
    const std::int32_t pid = ::getpid();
    fuse_reply_ioctl(req, 0, &pid, sizeof pid);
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
    ops.releasedir = do_releasedir;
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
    ops.ioctl = do_ioctl;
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

    auto m = std::make_unique<Mounted>(std::move(fd), absolute, absolute);
    m->at_mount = st;
    ArchiveIndex index(m->archive.get(), archive, "Mounting failed: ");
    // The helpers start at the first check ahead, in the process that serves: the
    // background one is a fork, which keeps no threads.
    m->checked.emplace(std::move(index), *m->source, m->watch(), cores() > 1 ? cores() - 1 : 0);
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
    std::string options;  // the file system's own: user_id=... among them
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
        std::string type, source, options;
        fields >> type >> source >> options;
        if (unescape_octal(where) == point && type == "fuse.ostr") found = {device, options, true};
    }
    return found;
}

// The user a mount was made by, from its options; root where none is named.
uid_t mounted_by(const MountLine& line) {
    const std::string key = "user_id=";
    std::size_t at = ("," + line.options).find("," + key);
    return at == std::string::npos ? 0 : static_cast<uid_t>(std::strtoul(line.options.c_str() + at + key.size(), nullptr, 10));
}

// The archive mount that `given` names, as the system's table has it: links on the way to
// it are followed, as the mount followed them when it was made, and the mount's own root is
// never looked at, as it may no longer answer.
std::pair<std::string, MountLine> find_mount_named(const std::string& given) {
    std::string path = given;
    for (int links = 0;; ++links) {
        std::string point = absolute_mountpoint(path);
        MountLine line = find_mount(point);
        if (line.found) return {point, line};
        struct stat st;
        if (::lstat(point.c_str(), &st) != 0) throw failure(given, errno);
        if (!S_ISLNK(st.st_mode)) throw std::runtime_error(escape_path(given) + ": no archive is mounted there");
        if (links == 40) throw failure(given, ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(point.c_str(), target.data(), target.size());
        if (n < 0) throw failure(given, errno);
        target.resize(static_cast<std::size_t>(n));
        path = target.starts_with('/') ? target : point.substr(0, point.rfind('/') + 1) + target;
    }
}

// The process that serves the mount at `point`, as it says itself; none where it does not
// answer within a few seconds (stopped, say), which the unmount does not wait for.
std::optional<pid_t> server_of(const std::string& point) {
    struct Asked {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<pid_t> pid;
        bool answered = false;
    };
    auto asked = std::make_shared<Asked>();
    std::thread([asked, point] {
        std::optional<pid_t> pid;
        {
            // Closed before the answer is given: an open folder keeps the mount busy.
            FileHandle root(::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::int32_t answer = 0;
            if (root && ::ioctl(root.get(), SERVER_IOCTL, &answer) == 0 && answer > 0) pid = answer;
        }
        std::lock_guard lock(asked->mutex);
        asked->pid = pid;
        asked->answered = true;
        asked->done.notify_one();
    }).detach();
    std::unique_lock lock(asked->mutex);
    if (!asked->done.wait_for(lock, std::chrono::seconds(3), [&] { return asked->answered; })) return std::nullopt;
    return asked->pid;
}

// Waits for a process to end, for a while; through a descriptor of the process where the
// kernel gives one, so that a new process given the same number is not waited for.
void wait_for_end(pid_t pid) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        FileHandle process(fd);
        pollfd ended{process.get(), POLLIN, 0};
        while (std::chrono::steady_clock::now() < bound) {
            const int n = ::poll(&ended, 1, 100);
            if (n > 0 || (n < 0 && errno != EINTR)) return;
        }
        return;
    }
    while (std::chrono::steady_clock::now() < bound && (::kill(pid, 0) == 0 || errno == EPERM))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::runtime_error busy(const std::string& given) {
    return std::runtime_error(escape_path(given) +
                              ": busy: a program has a file open in it, or a shell's current folder is inside "
                              "(fuser -vm " + escape_path(given) + " lists them)");
}

// The kernel reads ahead of a FUSE file 128 KiB at a time, each a round trip to this
// process, and offers no more when the mount is made. Its device's read-ahead can be
// raised afterwards, where we may (as root): a file read in order then comes in the largest
// requests FUSE takes, 1 MiB, an eighth of the round trips. Where we may not, reads work as
// they are.
void widen_read_ahead(const MountLine& line) {
    std::ofstream("/sys/class/bdi/" + line.device + "/read_ahead_kb") << (CHUNK_SIZE / 1024) << '\n';
}

// The kernel's folder for the mount's connection, where the system shows them.
std::string connection_of(const MountLine& line) {
    const std::string folder = "/sys/fs/fuse/connections/" + line.device.substr(line.device.find(':') + 1);
    return ::access(folder.c_str(), F_OK) == 0 ? folder : std::string();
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
    if (!m->index().end_marker()) std::fprintf(stderr, "ostr: warning: %s\n", NO_END_MARKER);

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
    if (char* resolved = ::realpath(mountpoint.c_str(), nullptr)) {
        if (const MountLine line = find_mount(resolved); line.found) {
            widen_read_ahead(line);
            m->connection = connection_of(line);
        }
        std::free(resolved);
    }
    // The mount is in place: the caller returns with the files visible, and the process
    // that serves them lets go of its terminal and standard streams.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!invocation.foreground) {
        if (fuse_daemonize(0) != 0) return FAILED;
        ::openlog("ostr", LOG_PID, LOG_USER);
        m->to_syslog = true;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    const int served = fuse_session_loop_mt(session.se, config);
    fuse_loop_cfg_destroy(config);
    // Unmounted: the checks end and the archive is closed before the process lets go of
    // its connection, so that whoever waits for the server's end finds the archive's own
    // file system free.
    m->checked->stop();
    m.reset();
    // A signal ends the loop with its number; a failure of the loop itself with an errno.
    return served < 0 ? FAILED : 0;
}

int unmount(const Invocation& invocation) {
    const std::string& given = invocation.operands[0];
    try {
        const auto [point, line] = find_mount_named(given);
        const std::optional<pid_t> server = server_of(point);
        if (::geteuid() == 0) {
            if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) != 0) throw errno == EBUSY ? busy(given) : failure(given, errno);
        } else {
            // Only the set-user-ID helper may take a user's mount down. It says why it
            // failed only in words; what is left tells the reason as well.
            std::array<char*, 6> argv{const_cast<char*>("fusermount3"), const_cast<char*>("-u"),
                                      const_cast<char*>("-q"), const_cast<char*>("--"),
                                      const_cast<char*>(point.c_str()), nullptr};
            pid_t pid;
            int err = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ);
            if (err != 0) throw std::runtime_error(std::string("fusermount3: ") + std::strerror(err));
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && find_mount(point).found)
                throw mounted_by(line) != ::getuid() ? failure(given, EPERM) : busy(given);
        }
        // The server ends once it has stopped its checks and closed the archive.
        if (server) wait_for_end(*server);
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
