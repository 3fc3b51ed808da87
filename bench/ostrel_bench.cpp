// ostrel_bench: the codec's calls as commands, and the loops that bench/bench.py times
// them against.
//
//   ostrel_bench pack FOLDER ARCHIVE | extract ARCHIVE FOLDER | list ARCHIVE | verify ARCHIVE
//   ostrel_bench limit|copy pack FOLDER ARCHIVE MANIFEST
//   ostrel_bench limit|copy extract ARCHIVE FOLDER MANIFEST
//   ostrel_bench hash ARCHIVE MANIFEST
//
// MANIFEST has one line per file, "SIZE PATH", with PATH relative to FOLDER; ARCHIVE holds
// those files in that order, as packing with the same manifest writes it.
//
// "limit" is the least work of packing or extracting on one core: one thread reads each
// byte once in CHUNK_SIZE chunks, hashes it with SHA-256 and writes it out, moving the same
// bytes as the codec, the archive's framing included. It checks nothing, so no packer or
// extractor that hashes every file can take less time on one core.
//
// With a second core the hashing can run beside the reads and writes, and the floor is
// the longer of the two halves: "copy" is the limit's loop without the hashing, and "hash"
// is the hashing alone, every file's digest taken from the archive mapped into memory. It
// is the same work for both operations, and holds no read, which the copy already counts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <semaphore>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"

namespace {

using ostrel::CHUNK_SIZE;
namespace format = ostrel::format;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd {
  public:
    explicit Fd(int fd, const std::string& what) : fd_(fd) {
        if (fd_ < 0) fail(what);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { ::close(fd_); }
    int get() const { return fd_; }

  private:
    int fd_;
};

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) fail("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct Entry {
    std::uint64_t size;
    std::string path;
};

std::vector<Entry> read_manifest(const std::string& name) {
    std::ifstream in(name);
    if (!in) fail(name);
    std::vector<Entry> entries;
    for (Entry e; in >> e.size && in.get() == ' ' && std::getline(in, e.path);)
        entries.push_back(std::move(e));
    return entries;
}

// SHA-256 through EVP as the codec uses it: the algorithm fetched once and the context
// reused, since a fetch per file would cost more than hashing a small file does.
class Digest {
  public:
    Digest() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
        if (!md_ || !ctx_) throw std::runtime_error("SHA-256 is not available");
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    void start() { EVP_DigestInit_ex(ctx_, md_, nullptr); }
    void update(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    void finish(std::uint8_t* out) { EVP_DigestFinal_ex(ctx_, out, nullptr); }

  private:
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

// The archive leaves in whole CHUNK_SIZE writes, and each file is read straight into the
// free end of the one buffer, as the packer does: the framing costs a few small copies and
// no extra system call.
void pack(bool hash, const std::string& folder, const std::string& archive,
          const std::vector<Entry>& entries) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
    Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), archive);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    std::size_t used = 0;
    auto flush = [&] {
        write_all(out.get(), buffer.get(), used);
        used = 0;
    };
    auto put = [&](const void* data, std::size_t size) {  // framing only: a few bytes
        if (size > CHUNK_SIZE - used) flush();
        std::memcpy(buffer.get() + used, data, size);
        used += size;
    };
    auto put_number = [&](std::uint64_t value) {
        std::uint8_t bytes[format::LENGTH_SIZE];
        format::put_be(bytes, value, sizeof bytes);
        put(bytes, sizeof bytes);
    };

    Digest digest;
    std::uint8_t field[format::HEADER_SIZE];
    std::memcpy(field, format::MAGIC.data(), format::MAGIC.size());
    format::put_be(field + format::MAGIC.size(), ostrel::BINARY_FORMAT_VERSION, 4);
    put(field, sizeof field);
    for (const Entry& entry : entries) {
        Fd in(::openat(root.get(), entry.path.c_str(), O_RDONLY | O_CLOEXEC), entry.path);
        put_number(entry.path.size());
        put(entry.path.data(), entry.path.size());
        put_number(entry.size);
        if (hash) digest.start();
        for (std::uint64_t left = entry.size; left > 0;) {
            if (used == CHUNK_SIZE) flush();
            std::size_t ask = std::min<std::uint64_t>(left, CHUNK_SIZE - used);
            ssize_t got = ::read(in.get(), buffer.get() + used, ask);
            if (got < 0) fail(entry.path);
            if (got == 0) throw std::runtime_error(entry.path + ": shorter than the manifest");
            if (hash) digest.update(buffer.get() + used, static_cast<std::size_t>(got));
            used += static_cast<std::size_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        format::Digest sum{};
        if (hash) digest.finish(sum.data());
        put(sum.data(), sum.size());
    }
    put(format::END_MARKER.data(), format::END_MARKER.size());
    flush();
}

// Makes the folders above `path` that this run has not made yet. The manifest lists a
// folder's files together, so the set stays as small as the tree's folders.
void make_parents(int root, const std::string& path, std::unordered_set<std::string>& made) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (!made.insert(folder).second) continue;
        if (::mkdirat(root, folder.c_str(), 0777) != 0 && errno != EEXIST) fail(folder);
    }
}

// An archive's bytes in the order the manifest lays them out. The framing is passed over,
// not parsed, since the manifest says where each entry lies; `next` hands out the archive
// in pieces, and an empty piece at its end.
class Walk {
  public:
    using Piece = std::span<const std::uint8_t>;
    Walk(std::function<Piece()> next, std::string archive)
        : next_(std::move(next)), archive_(std::move(archive)) {}

    // At most `size` bytes from where the walk is, at least one.
    Piece take(std::uint64_t size) {
        if (at_ == piece_.size()) {
            piece_ = next_();
            at_ = 0;
            if (piece_.empty()) throw std::runtime_error(archive_ + ": shorter than the manifest");
        }
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_.size() - at_));
        at_ += n;
        return piece_.subspan(at_ - n, n);
    }

    void skip(std::uint64_t size) {
        while (size > 0) size -= take(size).size();
    }

    // Hands each file's content to content(index, bytes), in pieces, then checks that the
    // archive ends where the manifest does.
    template <class Content>
    void files(const std::vector<Entry>& entries, Content content) {
        skip(format::HEADER_SIZE);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            skip(format::LENGTH_SIZE + entries[i].path.size() + format::LENGTH_SIZE);
            content(i, Piece());  // the file's start, even when it is empty
            for (std::uint64_t left = entries[i].size; left > 0;) {
                Piece piece = take(left);
                content(i, piece);
                left -= piece.size();
            }
            skip(format::DIGEST_SIZE);
        }
        skip(format::END_MARKER.size());
        if (at_ != piece_.size() || !next_().empty())
            throw std::runtime_error(archive_ + ": longer than the manifest");
    }

  private:
    std::function<Piece()> next_;
    std::string archive_;
    Piece piece_;
    std::size_t at_ = 0;
};

// The archive is read front to back in CHUNK_SIZE reads, every byte once, and content goes
// from the read buffer straight to its file.
void extract(bool hash, const std::string& archive, const std::string& folder,
             const std::vector<Entry>& entries) {
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC), archive);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) fail(folder);
    Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), folder);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    Walk walk(
        [&] {
            ssize_t got = ::read(in.get(), buffer.get(), CHUNK_SIZE);
            if (got < 0) fail(archive);
            return Walk::Piece(buffer.get(), static_cast<std::size_t>(got));
        },
        archive);

    Digest digest;
    std::unordered_set<std::string> made;
    std::unique_ptr<Fd> out;
    std::uint8_t sum[format::DIGEST_SIZE];
    auto finish = [&] {
        if (out && hash) digest.finish(sum);
        out.reset();
    };
    walk.files(entries, [&](std::size_t i, Walk::Piece piece) {
        if (piece.empty()) {
            finish();
            make_parents(root.get(), entries[i].path, made);
            out = std::make_unique<Fd>(::openat(root.get(), entries[i].path.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                                       entries[i].path);
            if (hash) digest.start();
            return;
        }
        if (hash) digest.update(piece.data(), piece.size());
        write_all(out->get(), piece.data(), piece.size());
    });
    finish();
}

// The hashing a second thread does while another reads and writes: every file's bytes
// through its own digest, handed over in memory. Here a helper thread reads the archive
// into two half-chunk buffers that take turns, so that the time is the hashing's alone,
// however the bytes were read: the copy already counts the reading.
void hash_only(const std::string& archive, const std::vector<Entry>& entries) {
    constexpr std::size_t HALF = CHUNK_SIZE / 2;
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC), archive);
    struct Half {
        std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(HALF);
        ssize_t size = 0;  // 0 at the end, -1 for a failed read
        int error = 0;
    } halves[2];
    std::counting_semaphore<2> empty(2), full(0);
    std::atomic<bool> stop = false;

    std::jthread reader([&] {
        for (std::size_t turn = 0;; ++turn) {
            empty.acquire();
            if (stop) return;
            Half& half = halves[turn % 2];
            half.size = 0;
            while (half.size < static_cast<ssize_t>(HALF)) {
                ssize_t got = ::read(in.get(), half.data.get() + half.size, HALF - half.size);
                if (got <= 0) {
                    if (got < 0) half.size = -1, half.error = errno;
                    break;
                }
                half.size += got;
            }
            full.release();
            if (half.size <= 0) return;
        }
    });
    // Whatever ends the hashing, the reader is let go before it is joined.
    struct Release {
        std::atomic<bool>& stop;
        std::counting_semaphore<2>& empty;
        ~Release() {
            stop = true;
            empty.release();
        }
    } release{stop, empty};

    std::size_t turn = 0;
    bool started = false;
    Walk walk(
        [&] {
            if (started) empty.release();  // the half handed out before is done with
            started = true;
            full.acquire();
            Half& half = halves[turn++ % 2];
            if (half.size < 0) {
                errno = half.error;
                fail(archive);
            }
            return Walk::Piece(half.data.get(), static_cast<std::size_t>(half.size));
        },
        archive);

    Digest digest;
    std::uint8_t sum[format::DIGEST_SIZE];
    bool open = false;
    walk.files(entries, [&](std::size_t, Walk::Piece piece) {
        if (piece.empty()) {
            if (open) digest.finish(sum);
            digest.start();
            open = true;
            return;
        }
        digest.update(piece.data(), piece.size());
    });
    if (open) digest.finish(sum);
}

int list(const std::string& archive) {
    ostrel::list_binary(archive, [](const ostrel::ArchiveEntry& entry) {
        std::cout << ostrel::escape_path(entry.path) << '\n';
    });
    return 0;
}

int verify(const std::string& archive) {
    auto summary = ostrel::verify_binary(archive, [](const std::string& path) {
        std::cerr << "corrupt: " << ostrel::escape_path(path) << '\n';
    });
    std::cout << summary.files << " files, " << summary.bytes << " bytes\n";
    return 0;
}

int run(const std::vector<std::string>& args) {
    const std::size_t n = args.size();
    const std::string mode = n > 0 ? args[0] : "";
    if (mode == "pack" && n == 3) return ostrel::folder_to_binary(args[1], args[2]), 0;
    if (mode == "extract" && n == 3) return ostrel::binary_to_folder(args[1], args[2]), 0;
    // With a given number of threads, to set one count beside another on the same cores.
    if (mode == "pack" && n == 4) {
        ostrel::PackOptions options;
        options.readers = static_cast<unsigned>(std::stoul(args[3]));
        return ostrel::folder_to_binary(args[1], args[2], options), 0;
    }
    if (mode == "extract" && n == 4) {
        ostrel::ExtractOptions options;
        options.writers = static_cast<unsigned>(std::stoul(args[3]));
        return ostrel::binary_to_folder(args[1], args[2], options), 0;
    }
    if (mode == "list" && n == 2) return list(args[1]);
    if (mode == "verify" && n == 2) return verify(args[1]);
    if ((mode == "limit" || mode == "copy") && n == 5) {
        bool hash = mode == "limit";
        auto entries = read_manifest(args[4]);
        if (args[1] == "pack") return pack(hash, args[2], args[3], entries), 0;
        if (args[1] == "extract") return extract(hash, args[2], args[3], entries), 0;
    }
    if (mode == "hash" && n == 3) return hash_only(args[1], read_manifest(args[2])), 0;
    std::cerr << "usage: ostrel_bench pack FOLDER ARCHIVE [READERS] | extract ARCHIVE FOLDER [WRITERS]\n"
                 "       ostrel_bench list ARCHIVE | verify ARCHIVE\n"
                 "       ostrel_bench limit|copy pack FOLDER ARCHIVE MANIFEST\n"
                 "       ostrel_bench limit|copy extract ARCHIVE FOLDER MANIFEST\n"
                 "       ostrel_bench hash ARCHIVE MANIFEST\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "ostrel_bench: " << e.what() << '\n';
        return 1;
    }
}
