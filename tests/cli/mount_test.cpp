// ostr mount and unmount, on a real FUSE mount. They need /dev/fuse and fail without it.
// Every access to a mount runs in a child with an alarm, and every mount is taken down when
// its test ends, so that a mount that stops answering fails the test and no more.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "codec/zstd_frames.h"
#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

struct Ran {
    int status = -1;
    std::string err;
};

// ostr with `args`, or bash with `shell`, ended by `timeout` after 30 s; stdout and stderr
// go to files, so that a background process that held them would not hold the test.
Ran run_bounded(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& shell = {}) {
    const fs::path err = dir / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        std::vector<std::string> words{"timeout", "-k", "5", "30"};
        if (shell.empty()) {
            words.push_back(OSTR_PATH);
            words.insert(words.end(), args.begin(), args.end());
        } else {
            words.insert(words.end(), {"bash", "-c", shell, OSTR_PATH});
        }
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execvp("timeout", argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err)};
}

bool mounted_at(const fs::path& point) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string skip, where;
        fields >> skip >> skip >> skip >> skip >> where;
        if (where == point.string()) return true;
    }
    return false;
}

// Processes whose command line names `point`: the mount's server.
std::vector<pid_t> servers_of(const fs::path& point) {
    std::vector<pid_t> found;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            std::ifstream file(process.path() / "cmdline");
            cmdline.assign(std::istreambuf_iterator<char>(file), {});
        } catch (const std::exception&) {
            continue;  // a process that ended as it was read
        }
        if (cmdline.find(std::string("mount") + '\0') != std::string::npos &&
            cmdline.find(point.string() + '\0') != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
        if (done()) return true;
    return done();
}

// A temporary folder with a mount point in it; whatever is mounted there goes when the
// test ends, by `ostr unmount` or, failing that, by a lazy unmount.
class MountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/dev/fuse")) << "the mount tests need /dev/fuse";
        fs::create_directory(point_);
    }
    void TearDown() override {
        if (mounted_at(point_)) run_bounded(dir_, {"unmount", point_.string()});
        if (mounted_at(point_)) ::umount2(point_.c_str(), MNT_DETACH);
        for (pid_t pid : servers_of(point_)) ::kill(pid, SIGKILL);
    }

    std::string archive(const Bytes& bytes, const std::string& name = "a.ostr") {
        return archive_file(dir_, bytes, name);
    }
    Ran mount(const std::string& archive, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "mount");
        options.push_back(archive);
        options.push_back(point_.string());
        return run_bounded(dir_, options);
    }
    // What fn throws when run on the mount in a child with a bound, "" when it returns.
    static std::string on_mount(const std::function<void()>& fn) { return run_in_child(fn, 30); }

    // A server in the foreground, its stderr to `err`, once the mount is there.
    pid_t serve(const std::string& archive, const fs::path& err) {
        pid_t server = ::fork();
        if (server == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDERR_FILENO);
            ::alarm(60);
            ::execl(OSTR_PATH, OSTR_PATH, "mount", "-f", archive.c_str(), point_.c_str(), nullptr);
            ::_exit(127);
        }
        EXPECT_TRUE(within(10s, [&] { return mounted_at(point_); }));
        return server;
    }

    TempDir dir_;
    const fs::path point_ = dir_ / "mnt";
};

int errno_of(const std::function<int()>& call) {
    errno = 0;
    return call() < 0 ? errno : 0;
}

// How opening a file and reading its first byte fails, 0 where neither does. Where the
// kernel opens files without asking the mount, a large file's check is its first read.
int open_or_read_error(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char byte;
    const int err = ::read(fd, &byte, 1) < 0 ? errno : 0;
    ::close(fd);
    return err;
}

// What the mount shows is what extraction would write: implied folders, the later of two
// entries of one path, names that need escaping, empty files and a deep tree; all read
// byte for byte, with the modes, owner, times and node numbers a read-only tree has. The
// mount is made through a pipe to cat, which returns only if the server lets go of it.
TEST_F(MountTest, ShowsWhatExtractionWrites) {
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += "level" + std::to_string(i) + "/";
    const std::map<std::string, Bytes> expected = {
        {"dup.txt", "the later entry"},
        {"empty", ""},
        {"a/b/c.txt", "abc"},
        {"a/empty too", ""},
        {deep + "bottom", "deep"},
        {"tab\there", "t"},
        {"new\nline", "n"},
        {"back\\slash", "b"},
        {"\xC3\xBCn\xC3\xAF", "u"},
        {"-dash", "d"},
        {"big.bin", Bytes(3 * 1024 * 1024 + 17, 'q')},
    };
    Bytes bytes = HEADER + entry("dup.txt", "the earlier entry, longer");
    for (const auto& [path, content] : expected)
        if (path != "dup.txt") bytes += entry(path, content);
    bytes += entry("./dup.txt", "the later entry") + END;
    const std::string file = archive(bytes);

    Ran made = run_bounded(dir_, {}, "\"$0\" mount '" + file + "' '" + point_.string() + "' | cat");
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    ASSERT_TRUE(mounted_at(point_));

    struct stat archive_st;
    ASSERT_EQ(::stat(file.c_str(), &archive_st), 0);
    EXPECT_EQ(on_mount([&] {
                  auto files = tree_files(point_);
                  std::map<std::string, Bytes> seen(files.begin(), files.end());
                  if (seen != expected) throw std::runtime_error("the tree differs");
                  std::map<std::string, ino_t> inodes;
                  for (const auto& it : fs::recursive_directory_iterator(point_)) {
                      struct stat st;
                      if (::lstat(it.path().c_str(), &st) != 0) throw std::runtime_error("lstat");
                      const mode_t want = it.is_directory() ? (S_IFDIR | 0555) : (S_IFREG | 0444);
                      if (st.st_mode != want || st.st_uid != ::getuid() || st.st_gid != ::getgid() ||
                          st.st_mtim.tv_sec != archive_st.st_mtim.tv_sec ||
                          st.st_mtim.tv_nsec != archive_st.st_mtim.tv_nsec)
                          throw std::runtime_error("attributes of " + it.path().string());
                      if (!inodes.emplace(it.path(), st.st_ino).second) throw std::runtime_error("dup");
                  }
                  std::set<ino_t> distinct;
                  for (const auto& [path, ino] : inodes) {
                      struct stat st;
                      ::lstat(path.c_str(), &st);
                      if (st.st_ino != ino) throw std::runtime_error("inode moved: " + path);
                      distinct.insert(ino);
                  }
                  if (distinct.size() != inodes.size()) throw std::runtime_error("shared inodes");
                  struct statvfs vfs;
                  if (::statvfs(point_.c_str(), &vfs) != 0 || !(vfs.f_flag & ST_RDONLY))
                      throw std::runtime_error("statfs does not say read-only");
              }),
              "");
}

// A user who is not root mounts through fusermount3, sees themself as the owner of what the
// mount shows, reads it, is told the mount is busy while a file in it is open, and takes it
// down with `ostr unmount`. As root the test runs as
// "nobody"; the mount's server then is nobody's too.
TEST_F(MountTest, AUserWhoIsNotRootMountsAndUnmounts) {
    const std::string file = archive(HEADER + entry("d/f", "theirs") + END);
    give_to_nobody(dir_.path());
    EXPECT_EQ(run_unprivileged([&] {
                  auto check = [](bool ok, const std::string& what) {
                      if (!ok) throw std::runtime_error(what);
                  };
                  Ran made = mount(file);
                  check(made.status == 0, "mount: " + made.err);
                  struct stat st {};
                  check(::stat((point_ / "d/f").c_str(), &st) == 0, "stat: " + std::string(std::strerror(errno)));
                  check(st.st_uid == ::getuid() && st.st_gid == ::getgid(), "not the mounting user's");
                  check(read_file(point_ / "d/f") == "theirs", "other bytes");
                  {
                      // fusermount3 says why only in words; the reason is told all the same.
                      FileHandle held(::open((point_ / "d/f").c_str(), O_RDONLY));
                      Ran busy = run_bounded(dir_, {"unmount", point_.string()});
                      check(busy.status == 1 && busy.err.find(": busy: a program has a file open in it") !=
                                                    std::string::npos,
                            "unmount while busy: " + busy.err);
                      check(mounted_at(point_), "unmounted while busy");
                  }
                  Ran gone = run_bounded(dir_, {"unmount", point_.string()});
                  check(gone.status == 0, "unmount: " + gone.err);
                  check(!mounted_at(point_), "still mounted");
                  check(within(5s, [&] { return servers_of(point_).empty(); }), "a server is left");
              }),
              "");
}

// Nothing can be written: every change fails with EROFS, and what exists stays as it was.
TEST_F(MountTest, EveryChangeIsReadOnly) {
    const std::string file = archive(HEADER + entry("d/f", "content") + END);
    Ran made = mount(file);
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path f = point_ / "d" / "f";
    const fs::path d = point_ / "d";
    const std::vector<std::pair<std::string, std::function<int()>>> changes = {
        {"open for writing", [&] { return ::open(f.c_str(), O_WRONLY); }},
        {"open for reading and writing", [&] { return ::open(f.c_str(), O_RDWR); }},
        {"truncate", [&] { return ::truncate(f.c_str(), 0); }},
        {"create", [&] { return ::open((d / "new").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return ::mkdir((d / "sub").c_str(), 0755); }},
        {"rename", [&] { return ::rename(f.c_str(), (d / "g").c_str()); }},
        {"unlink", [&] { return ::unlink(f.c_str()); }},
        {"rmdir", [&] { return ::rmdir(d.c_str()); }},
        {"chmod", [&] { return ::chmod(f.c_str(), 0644); }},
        {"symlink", [&] { return ::symlink("f", (d / "link").c_str()); }},
        {"utimes", [&] { return ::utimensat(AT_FDCWD, f.c_str(), nullptr, 0); }},
    };
    for (const auto& [what, change] : changes)
        EXPECT_EQ(on_mount([&] {
                      if (int err = errno_of(change); err != EROFS)
                          throw std::runtime_error(std::strerror(err));
                  }),
                  "")
            << what;
    EXPECT_EQ(on_mount([&] {
                  if (read_file(f) != "content" || tree_paths(point_) != std::vector<std::string>{"d", "d/f"})
                      throw std::runtime_error("changed");
              }),
              "");
}

// A damaged file fails with EIO, a small one at its open (its lookup), a large one at the
// first read where the kernel opens without asking and at every open after, and is named
// once for each, on the foreground server's stderr; every other file reads whole. A flipped byte in the last
// chunk of a large file is found too, and a digest cut short by the archive's end. SIGTERM
// then unmounts and ends the server with status 0.
TEST_F(MountTest, DamagedFileFailsAtOpenAndIsNamed) {
    const Bytes big(2 * CHUNK_SIZE + 5, 'z');
    Bytes bytes = HEADER + entry("good.txt", "fine") + entry("big.bin", big) +
                  entry_with_wrong_digest("sub/bad.txt", "damaged") + entry("cut", "short");
    bytes[bytes.find(big) + big.size() - 3] ^= 1;
    bytes.resize(bytes.size() - 1);  // the last digest, one byte short
    const std::string file = archive(bytes);

    const fs::path err = dir_ / "server.txt";
    pid_t server = ::fork();
    if (server == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::alarm(60);
        ::execl(OSTR_PATH, OSTR_PATH, "mount", "-f", file.c_str(), point_.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(within(10s, [&] { return mounted_at(point_); }));

    for (const char* name : {"big.bin", "sub/bad.txt", "cut", "big.bin"})
        EXPECT_EQ(on_mount([&] {
                      if (int err = open_or_read_error(point_ / name); err != EIO)
                          throw std::runtime_error(std::strerror(err));
                  }),
                  "")
            << name;
    EXPECT_EQ(on_mount([&] {
                  if (read_file(point_ / "good.txt") != "fine") throw std::runtime_error("good.txt");
              }),
              "");
    // Listed, but not to be looked at.
    EXPECT_EQ(on_mount([&] {
                  DIR* folder = ::opendir((point_ / "sub").c_str());
                  std::set<std::string> names;
                  while (dirent* entry = folder ? ::readdir(folder) : nullptr) names.insert(entry->d_name);
                  if (names != std::set<std::string>{".", "..", "bad.txt"}) throw std::runtime_error("listing");
                  struct stat st;
                  if (::lstat((point_ / "sub/bad.txt").c_str(), &st) == 0 || errno != EIO)
                      throw std::runtime_error("lstat");
              }),
              "");

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(within(10s, [&] { return ::waitpid(server, &status, WNOHANG) == server; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(mounted_at(point_));
    EXPECT_EQ(read_file(err), std::string("ostr: warning: ") + NO_END_MARKER + "\n" +
                                  "ostr: File corruption detected in big.bin\n"
                                  "ostr: File corruption detected in sub/bad.txt\n"
                                  "ostr: File corruption detected in cut\n"
                                  "ostr: File corruption detected in big.bin\n"
                                  "ostr: File corruption detected in sub/bad.txt\n");
}

// A compressed archive is served from its frames, each file checked before its first byte:
// a damaged frame costs the files in it, and only those; a plain zstd stream, which can only
// be read in order, is not mounted.
TEST_F(MountTest, ServesACompressedArchiveFromItsFrames) {
    std::map<std::string, Bytes> files = {{"a/big", Bytes()}, {"z.txt", "last"}};
    for (int i = 0; i < 5 * 1024 * 1024; ++i) files["a/big"] += static_cast<char>('a' + i * 7 % 23);
    for (int i = 0; i < 20; ++i) files["b/" + std::to_string(i)] = std::string(100 + i, static_cast<char>('k' + i % 9));
    for (const auto& [path, content] : files) write_file(dir_ / "tree" / path, content);
    ASSERT_EQ(run_bounded(dir_, {"pack", (dir_ / "tree").string(), (dir_ / "t.ostr.zst").string()}).status, 0);
    const std::string file = (dir_ / "t.ostr.zst").string();

    Ran made = mount(file);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(on_mount([&] {
                  auto seen = tree_files(point_);
                  if (std::map<std::string, Bytes>(seen.begin(), seen.end()) != files)
                      throw std::runtime_error("the tree differs");
              }),
              "");
    ASSERT_EQ(run_bounded(dir_, {"unmount", point_.string()}).status, 0);

    // In packing order z.txt, at the top, comes first: the first frame holds it and the
    // start of a/big, the second the end of a/big and all of b/.
    Bytes bytes = read_file(file);
    {
        FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        auto frames = zstd::FrameReader::open(fd.get(), file, 0, bytes.size());
        ASSERT_TRUE(frames && frames->frames().size() == 3);
        const zstd::Frame second = frames->frames()[1];
        bytes[second.at + second.stored / 2] ^= 0x10;
    }
    write_file(dir_ / "bad.ostr.zst", bytes);
    ASSERT_EQ(mount((dir_ / "bad.ostr.zst").string()).status, 0);
    EXPECT_EQ(on_mount([&] {
                  if (read_file(point_ / "z.txt") != "last") throw std::runtime_error("z.txt");
              }),
              "");
    for (const char* name : {"a/big", "b/3"})
        EXPECT_EQ(on_mount([&] {
                      if (int err = open_or_read_error(point_ / name); err != EIO)
                          throw std::runtime_error(std::strerror(err));
                  }),
                  "")
            << name;
    ASSERT_EQ(run_bounded(dir_, {"unmount", point_.string()}).status, 0);

    Ran stream = run_bounded(dir_, {}, "\"$0\" pack --zstd '" + (dir_ / "tree").string() + "' - | zstd -dc | zstd -q > '" +
                                          (dir_ / "stream.ostr.zst").string() + "'");
    ASSERT_EQ(stream.status, 0) << stream.err;
    Ran refused = mount((dir_ / "stream.ostr.zst").string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("a compressed archive without its seek table can only be read in order"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(mounted_at(point_));
}

// An archive whose structure verify refuses is not mounted: the same text, after mount's
// own prefix, and exit status 1. A stream or a pipe can't be mounted either.
TEST_F(MountTest, StructureFaultsRefuseTheMount) {
    const std::vector<std::pair<std::string, Bytes>> faults = {
        {"bad magic", "OSTX" + be32(1) + END},
        {"path outside", HEADER + entry("../x", "x") + END},
        {"file where a folder is needed", HEADER + entry("a", "1") + entry("a/b", "2") + END},
        {"folder where a file is", HEADER + entry("a/b", "2") + entry("a", "1") + END},
        {"name too long", HEADER + entry(Bytes(256, 'n'), "") + END},
        {"path too long", HEADER + be64(5000) + Bytes(5000, 'p') + END},
        {"cut inside the framing", HEADER + entry("a", "1") + "OSTR"},
        {"data after the end marker", HEADER + entry("a", "1") + END + "x"},
        {"content cut short", HEADER + be64(1) + "a" + be64(3 * CHUNK_SIZE) + "abc"},
    };
    for (const auto& [what, bytes] : faults) {
        const std::string file = archive(bytes);
        const std::string verified = error_of([&] { verify_binary(file); });
        ASSERT_TRUE(verified.starts_with("Verification failed: ")) << what << ": " << verified;
        Ran made = mount(file);
        EXPECT_EQ(made.status, 1) << what;
        EXPECT_EQ(made.err, "ostr: Mounting failed: " + verified.substr(21) + "\n") << what;
        EXPECT_FALSE(mounted_at(point_)) << what;
    }

    Ran streamed = run_bounded(dir_, {"mount", "-", point_.string()});
    EXPECT_EQ(streamed.status, 2);
    EXPECT_NE(streamed.err.find("standard input can't be mounted"), std::string::npos) << streamed.err;
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Ran piped = mount(fifo.string());
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("not a regular file"), std::string::npos) << piped.err;
    EXPECT_FALSE(mounted_at(point_));
}

// An archive changed under the mount gives EIO, never other bytes: re-packed in its
// place, grown, or cut. A file read before the change may still be read from the page
// cache, with the bytes that were checked, and from nowhere else.
TEST_F(MountTest, ChangedArchiveGivesEio) {
    const Bytes before = HEADER + entry("one", "first version") + entry("two", "second file") + END;
    const Bytes after = HEADER + entry("one", "FIRST VERSION") + entry("two", "SECOND FILE") + END;
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"re-packed",
         [&](const fs::path& file) {
             write_file(dir_ / "new.ostr", after);
             fs::rename(dir_ / "new.ostr", file);
         }},
        {"rewritten in place", [&](const fs::path& file) { write_file(file, after); }},
        {"appended to",
         [&](const fs::path& file) {
             std::ofstream(file, std::ios::app | std::ios::binary) << "more";
         }},
        {"cut", [&](const fs::path& file) { fs::resize_file(file, before.size() - 20); }},
    };
    for (const auto& [what, change] : changes) {
        const std::string file = archive(before);
        Ran made = mount(file);
        ASSERT_EQ(made.status, 0) << what << made.err;
        EXPECT_EQ(on_mount([&] {
                      if (read_file(point_ / "one") != "first version") throw std::runtime_error("one");
                  }),
                  "")
            << what;
        std::this_thread::sleep_for(10ms);  // a later mtime, on file systems that tick coarsely
        change(file);
        for (const char* name : {"one", "two"})
            EXPECT_EQ(on_mount([&] {
                          int fd = ::open((point_ / name).c_str(), O_RDONLY);
                          if (fd < 0 && errno == EIO) return;
                          char buffer[64];
                          ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
                          int err = errno;
                          if (n < 0 && err == EIO) return;
                          if (name == std::string("one") && std::string(buffer, std::max<ssize_t>(n, 0)) == "first version")
                              return;
                          throw std::runtime_error(n < 0 ? std::strerror(err)
                                                         : "read " + std::string(buffer, n));
                      }),
                      "")
                << what << ", " << name;
        Ran gone = run_bounded(dir_, {"unmount", point_.string()});
        ASSERT_EQ(gone.status, 0) << gone.err;
    }
}

// After `ostr unmount` neither the mount nor its server is left, and unmounting what is not
// an archive's mount is refused without touching it.
TEST_F(MountTest, UnmountLeavesNothingBehind) {
    const std::string file = archive(HEADER + entry("f", "x") + END);
    ASSERT_EQ(mount(file).status, 0);
    ASSERT_TRUE(mounted_at(point_));
    ASSERT_EQ(servers_of(point_).size(), 1u);
    Ran gone = run_bounded(dir_, {"unmount", point_.string() + "/"});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_FALSE(mounted_at(point_));
    EXPECT_TRUE(within(5s, [&] { return servers_of(point_).empty(); }));

    Ran again = run_bounded(dir_, {"unmount", point_.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "ostr: Unmounting failed: " + point_.string() + ": no archive is mounted there\n");
    Ran elsewhere = run_bounded(dir_, {"unmount", "/"});
    EXPECT_EQ(elsewhere.status, 1);
}

// A file system of its own for the archive, so that its bytes can be changed in each of
// the ways a mount must see through: a fresh tmpfs, or ext4 on a loop device, whose blocks
// can be written below the file system, in the loop device's image. It needs root, as CI has; it fails, never skips,
// where it can't be made.
class ScratchFs {
  public:
    ScratchFs(const fs::path& where, bool ext4) : where_(where) {
        fs::create_directories(where);
        if (ext4) {
            image_ = where.string() + ".img";
            write_file(image_, "");
            fs::resize_file(image_, 32 << 20);
            if (std::system(("mkfs.ext4 -q -F " + image_ + " >/dev/null 2>&1").c_str()) != 0)
                throw std::runtime_error("mkfs.ext4 failed");
            FILE* out = ::popen(("losetup --find --show " + image_).c_str(), "r");
            char line[256] = {};
            if (!out || !std::fgets(line, sizeof line, out)) throw std::runtime_error("losetup failed");
            ::pclose(out);
            device_ = line;
            device_.erase(device_.find_last_not_of('\n') + 1);
        }
        if (::mount(ext4 ? device_.c_str() : "tmpfs", where.c_str(), ext4 ? "ext4" : "tmpfs", 0,
                    ext4 ? nullptr : "size=32m") != 0)
            throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
        mounted_ = true;
    }
    ~ScratchFs() { release(); }
    ScratchFs(const ScratchFs&) = delete;
    ScratchFs& operator=(const ScratchFs&) = delete;

    // Whether the file system could be taken down: nothing held it.
    bool release() {
        if (mounted_ && ::umount2(where_.c_str(), 0) != 0) return false;
        mounted_ = false;
        if (!device_.empty() && std::system(("losetup -d " + device_).c_str()) != 0) return false;
        device_.clear();
        return true;
    }
    const std::string& image() const { return image_; }

  private:
    fs::path where_;
    std::string image_;
    std::string device_;
    bool mounted_ = false;
};

// Drops a file's clean pages from the page cache, as memory pressure would.
void evict(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

Bytes noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Flips the byte at `at` of `file` in one of the ways that keep the size and inode, and
// the mtime where they can.
using Change = std::function<void(const fs::path& file, std::size_t at, const ScratchFs& scratch)>;

void by_shared_mapping(const fs::path& file, std::size_t at, const ScratchFs&) {
    int fd = ::open(file.c_str(), O_RDWR);
    const auto size = static_cast<std::size_t>(fs::file_size(file));
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<char*>(p)[at] ^= 1;
    ::msync(p, size, MS_SYNC);
    ::munmap(p, size);
    ::close(fd);
}

void by_dd_and_touch(const fs::path& file, std::size_t at, const ScratchFs&) {
    const Bytes now = read_file(file);
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(now[at] ^ 1));
    const std::string f = file.string();
    const std::string script = "touch -r '" + f + "' '" + f + ".ref' && printf '" + octal + "' | dd of='" + f +
                               "' bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none && touch -r '" +
                               f + ".ref' '" + f + "' && rm '" + f + ".ref'";
    ASSERT_EQ(std::system(script.c_str()), 0);
}

// Below ext4: the block that holds the byte, written on the medium under the loop device.
void below_the_file_system(const fs::path& file, std::size_t at, const ScratchFs& scratch) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_EQ(::fsync(fd), 0);
    struct stat st;
    ::fstat(fd, &st);
    const auto block_size = static_cast<std::size_t>(st.st_blksize);
    int block = static_cast<int>(at / block_size);
    ASSERT_EQ(::ioctl(fd, FIBMAP, &block), 0) << std::strerror(errno);
    ASSERT_GT(block, 0);
    ::close(fd);
    // The loop device's own file: this kernel refuses writes to a block device that is
    // mounted, and what the device reads is what this file holds.
    int device = ::open(scratch.image().c_str(), O_RDWR);
    ASSERT_GE(device, 0);
    const auto where = static_cast<off_t>(static_cast<std::size_t>(block) * block_size + at % block_size);
    char byte;
    ASSERT_EQ(::pread(device, &byte, 1, where), 1);
    byte ^= 1;
    ASSERT_EQ(::pwrite(device, &byte, 1, where), 1) << std::strerror(errno);
    ASSERT_EQ(::fsync(device), 0);
    ::close(device);
    evict(file);
    ASSERT_NE(read_file(file)[at], read_file(file)[at] ^ 1);  // read through ext4 again
}

// Every read after the page cache let go of a checked file is a read of pieces proven
// against the check: with nothing changed, the same bytes, whole and from the middle of a
// piece; with a byte changed under the archive (through a shared mapping, which on tmpfs
// moves no mtime; by dd with the mtime put back; below ext4 on its block device), EIO for
// the file it falls in and a line that names it or says the archive changed, never other
// bytes.
TEST_F(MountTest, ReadsAfterThePageCacheLetGoAreProven) {
    const std::size_t piece = 256 * 1024;
    const Bytes small = noise(5000, 1), large = noise(3 * piece + 1000, 2);
    const std::vector<std::tuple<std::string, bool, Change>> cases = {
        {"nothing changed, tmpfs", false, nullptr},
        {"nothing changed, ext4", true, nullptr},
        {"a shared mapping, tmpfs", false, by_shared_mapping},
        {"a shared mapping, ext4", true, by_shared_mapping},
        {"dd and touch -r, tmpfs", false, by_dd_and_touch},
        {"dd and touch -r, ext4", true, by_dd_and_touch},
        {"below ext4", true, below_the_file_system},
    };
    for (const auto& [what, ext4, change] : cases) {
        SCOPED_TRACE(what);
        std::optional<ScratchFs> scratch;
        ASSERT_NO_THROW(scratch.emplace(dir_ / "fs", ext4));
        const Bytes bytes = HEADER + entry("small.txt", small) + entry("large.bin", large) + END;
        const fs::path file = dir_ / "fs" / "a.ostr";
        write_file(file, bytes);
        const fs::path err = dir_ / "server.txt";
        const pid_t server = serve(file.string(), err);
        const fs::path small_path = point_ / "small.txt", large_path = point_ / "large.bin";
        ASSERT_EQ(on_mount([&] {
                      if (read_file(small_path) != small || read_file(large_path) != large)
                          throw std::runtime_error("first reads");
                  }),
                  "");
        // A large file's first read has a helper put the rest of it in the page cache,
        // proven: let it finish, or it may put back what is evicted here, the checked bytes.
        std::this_thread::sleep_for(200ms);
        evict(small_path);
        evict(large_path);
        struct stat before, after;
        ::stat(file.c_str(), &before);
        if (change) {
            change(file, bytes.find(small) + 100, *scratch);
            change(file, bytes.find(large) + 2 * piece + 5, *scratch);
        }
        ::stat(file.c_str(), &after);
        evict(file);
        std::set<std::string> refused;
        for (const auto& [path, content] : {std::pair{small_path, small}, std::pair{large_path, large}}) {
            const std::string failed = on_mount([&] {
                          int fd = ::open(path.c_str(), O_RDONLY);
                          Bytes got(content.size(), '\0');
                          const ssize_t n = fd < 0 ? -1 : ::pread(fd, got.data(), got.size(), 0);
                          const int read_err = errno;
                          if (!change) {
                              if (n != static_cast<ssize_t>(content.size()) || got != content)
                                  throw std::runtime_error("other bytes after eviction");
                              char middle[3000];
                              evict(path);
                              if (::pread(fd, middle, sizeof middle, 1234) != sizeof middle ||
                                  Bytes(middle, sizeof middle) != content.substr(1234, sizeof middle))
                                  throw std::runtime_error("other bytes from the middle");
                          } else if (n >= 0) {
                              // Only where the helper was late, and only the checked bytes.
                              if (path == small_path || got.substr(0, n) != content)
                                  throw std::runtime_error("read " + std::to_string(n) + " bytes");
                          } else if (read_err != EIO) {
                              throw std::runtime_error(std::strerror(read_err));
                          } else {
                              throw std::runtime_error("EIO");
                          }
                      });
            if (failed == "EIO")
                refused.insert(path.filename());
            else
                EXPECT_EQ(failed, "") << path;
        }
        if (change) {
            EXPECT_TRUE(refused.contains("small.txt"));
        }
        ASSERT_EQ(run_bounded(dir_, {"unmount", point_.string()}).status, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(server, &status, 0), server);
        const std::string said = read_file(err);
        if (!change) {
            EXPECT_EQ(said, "");
        } else if (after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_mtim.tv_sec != before.st_mtim.tv_sec) {
            EXPECT_EQ(said, "ostr: " + file.string() +
                                " has changed since it was mounted; its files can't be read until it is "
                                "mounted again\n");
        } else {
            std::set<std::string> named;
            for (const std::string& name : refused) named.insert("ostr: File corruption detected in " + name);
            const std::vector<std::string> lines = lines_of(said);
            EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), named) << said;
            EXPECT_EQ(lines.size(), named.size()) << said;
        }
    }
}

// `ostr unmount` returns once the server has let go: a check ahead of a file of 64 GiB (a
// sparse one) stops, the archive is closed, so its own file system can be taken down at
// once, and the server has ended, printing nothing on the way.
TEST_F(MountTest, UnmountReturnsOnceTheServerHasLetGo) {
    std::optional<ScratchFs> scratch;
    ASSERT_NO_THROW(scratch.emplace(dir_ / "fs", false));
    const fs::path file = dir_ / "fs" / "a.ostr";
    const std::uint64_t huge = std::uint64_t{64} << 30;
    const Bytes start = HEADER + entry("first.txt", "opened first") + be64(4) + "huge" + be64(huge);
    write_file(file, start);
    {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(start.size() + huge));
        out << sha256("") << END;
    }
    const fs::path err = dir_ / "server.txt";
    const pid_t server = serve(file.string(), err);
    ASSERT_EQ(on_mount([&] {
                  if (read_file(point_ / "first.txt") != "opened first") throw std::runtime_error("first.txt");
              }),
              "");
    std::this_thread::sleep_for(200ms);  // the check ahead of "huge" under way
    Ran gone = run_bounded(dir_, {"unmount", point_.string()});
    ASSERT_EQ(gone.status, 0) << gone.err;
    int status = 0;
    EXPECT_EQ(::waitpid(server, &status, WNOHANG), server) << "the server is still running";
    EXPECT_TRUE(scratch->release()) << std::strerror(errno);
    if (::waitpid(server, &status, 0) == server) {}
    EXPECT_EQ(read_file(err), "");
}

// Unmounting by the name the mount was made with, through a link to the folder; and why
// it fails: a file open in the mount or a shell's current folder inside it (the mount
// stays), or a folder that isn't there.
TEST_F(MountTest, UnmountByItsNameAndSaysWhyNot) {
    const std::string file = archive(HEADER + entry("d/f", "x") + END);
    const fs::path link = dir_ / "link";
    fs::create_directory_symlink("mnt", link);
    ASSERT_EQ(mount(file, {}).status, 0);
    Ran through = run_bounded(dir_, {"unmount", link.string()});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_FALSE(mounted_at(point_));

    const std::string busy = "ostr: Unmounting failed: " + point_.string() +
                             ": busy: a program has a file open in it, or a shell's current folder is inside "
                             "(fuser -vm " + point_.string() + " lists them)\n";
    const std::vector<std::pair<std::string, std::string>> holders = {
        {"a file open", "exec 3<'" + (point_ / "d/f").string() + "'; exec sleep 30"},
        {"a shell inside", "cd '" + (point_ / "d").string() + "' && exec sleep 30"},
    };
    for (const auto& [what, hold] : holders) {
        ASSERT_EQ(mount(file).status, 0) << what;
        pid_t holder = ::fork();
        if (holder == 0) {
            ::execl("/bin/sh", "sh", "-c", hold.c_str(), nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(300ms);
        Ran held = run_bounded(dir_, {"unmount", point_.string()});
        EXPECT_EQ(held.status, 1) << what;
        EXPECT_EQ(held.err, busy) << what;
        EXPECT_TRUE(mounted_at(point_)) << what;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_EQ(run_bounded(dir_, {"unmount", point_.string()}).status, 0) << what;
    }

    Ran missing = run_bounded(dir_, {"unmount", (dir_ / "nowhere").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ostr: Unmounting failed: " + (dir_ / "nowhere").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace ostrel::test
