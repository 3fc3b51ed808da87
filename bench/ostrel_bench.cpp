// ostrel_bench: the codec's calls as commands, and the loops that bench/bench.py times
// them against.
//
//   ostrel_bench pack FOLDER ARCHIVE | extract ARCHIVE FOLDER | list ARCHIVE | verify ARCHIVE
//   ostrel_bench limit|hash|copy pack FOLDER ARCHIVE MANIFEST
//   ostrel_bench limit|hash|copy extract ARCHIVE FOLDER MANIFEST
//
// MANIFEST has one line per file, "SIZE PATH", with PATH relative to FOLDER; extraction
// expects ARCHIVE to hold those files in that order, as packing with the same manifest
// writes it.
//
// "limit" is the least work of packing or extracting on one core: one thread reads each
// byte once in CHUNK_SIZE chunks, hashes it with SHA-256 and writes it out, moving the same
// bytes as the codec, the archive's framing included. It checks nothing, so no packer or
// extractor that hashes every file can take less time. "hash" is the same loop without the
// writes (it creates nothing, and ignores ARCHIVE when packing and FOLDER when extracting),
// and "copy" is the loop without the hashing: with two cores the work cannot take less than
// the longer of the two.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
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

struct Work {
    bool hash;
    bool write;
};

// The archive leaves in whole CHUNK_SIZE writes, and each file is read straight into the
// free end of the one buffer, as the packer does: the framing costs a few small copies and
// no extra system call.
void pack(Work work, const std::string& folder, const std::string& archive,
          const std::vector<Entry>& entries) {
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
    std::unique_ptr<Fd> out;
    if (work.write)
        out = std::make_unique<Fd>(
            ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666), archive);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    std::size_t used = 0;
    auto flush = [&] {
        if (out) write_all(out->get(), buffer.get(), used);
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
        if (work.hash) digest.start();
        for (std::uint64_t left = entry.size; left > 0;) {
            if (used == CHUNK_SIZE) flush();
            std::size_t ask = std::min<std::uint64_t>(left, CHUNK_SIZE - used);
            ssize_t got = ::read(in.get(), buffer.get() + used, ask);
            if (got < 0) fail(entry.path);
            if (got == 0) throw std::runtime_error(entry.path + ": shorter than the manifest");
            if (work.hash) digest.update(buffer.get() + used, static_cast<std::size_t>(got));
            used += static_cast<std::size_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        format::Digest sum{};
        if (work.hash) digest.finish(sum.data());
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

// The archive is read front to back in CHUNK_SIZE reads, every byte once; content goes
// from the read buffer straight to its file, and the framing is passed over, not parsed,
// since the manifest says where each entry lies.
void extract(Work work, const std::string& archive, const std::string& folder,
             const std::vector<Entry>& entries) {
    Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC), archive);
    std::unique_ptr<Fd> root;
    if (work.write) {
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) fail(folder);
        root = std::make_unique<Fd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
                                    folder);
    }
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    std::size_t at = 0, end = 0;
    auto refill = [&] {
        ssize_t got = ::read(in.get(), buffer.get(), CHUNK_SIZE);
        if (got < 0) fail(archive);
        if (got == 0) throw std::runtime_error(archive + ": shorter than the manifest");
        at = 0;
        end = static_cast<std::size_t>(got);
    };
    auto skip = [&](std::uint64_t size) {
        while (size > 0) {
            if (at == end) refill();
            std::size_t n = std::min<std::uint64_t>(size, end - at);
            at += n;
            size -= n;
        }
    };

    Digest digest;
    std::unordered_set<std::string> made;
    std::uint8_t sum[format::DIGEST_SIZE];
    skip(format::HEADER_SIZE);
    for (const Entry& entry : entries) {
        skip(format::LENGTH_SIZE + entry.path.size() + format::LENGTH_SIZE);
        std::unique_ptr<Fd> out;
        if (work.write) {
            make_parents(root->get(), entry.path, made);
            out = std::make_unique<Fd>(::openat(root->get(), entry.path.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
                                       entry.path);
        }
        if (work.hash) digest.start();
        for (std::uint64_t left = entry.size; left > 0;) {
            if (at == end) refill();
            std::size_t n = std::min<std::uint64_t>(left, end - at);
            if (work.hash) digest.update(buffer.get() + at, n);
            if (out) write_all(out->get(), buffer.get() + at, n);
            at += n;
            left -= n;
        }
        if (work.hash) digest.finish(sum);
        skip(format::DIGEST_SIZE);
    }
    skip(format::END_MARKER.size());
    if (at != end || ::read(in.get(), buffer.get(), 1) != 0)
        throw std::runtime_error(archive + ": longer than the manifest");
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
    if (mode == "list" && n == 2) return list(args[1]);
    if (mode == "verify" && n == 2) return verify(args[1]);
    if ((mode == "limit" || mode == "hash" || mode == "copy") && n == 5) {
        Work work{mode != "copy", mode != "hash"};
        auto entries = read_manifest(args[4]);
        if (args[1] == "pack") return pack(work, args[2], args[3], entries), 0;
        if (args[1] == "extract") return extract(work, args[2], args[3], entries), 0;
    }
    std::cerr << "usage: ostrel_bench pack FOLDER ARCHIVE | extract ARCHIVE FOLDER\n"
                 "       ostrel_bench list ARCHIVE | verify ARCHIVE\n"
                 "       ostrel_bench limit|hash|copy pack FOLDER ARCHIVE MANIFEST\n"
                 "       ostrel_bench limit|hash|copy extract ARCHIVE FOLDER MANIFEST\n";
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
