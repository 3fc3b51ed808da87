#include "codec/checked_index.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "codec/format.h"
#include "codec/ordered_work.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"

namespace ostrel {

std::size_t FileSource::read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw system_error(name_, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

namespace {

// Files that follow the one opened, checked ahead of it: no more than this many, and no
// more than this many bytes of them.
constexpr CheckedIndex::Node AHEAD_FILES = 16;
constexpr std::uint64_t AHEAD_BYTES = 512 * CHUNK_SIZE;
// The content of small files checked together and held for the caller, at most (and one
// run more): a listing of thousands of files of 128 KiB would otherwise hold them all.
constexpr std::size_t SMALL_FILES_HELD = 16 * CHUNK_SIZE;

static_assert(CHUNK_SIZE % CheckedIndex::PIECE == 0, "a chunk of a check holds whole pieces");
static_assert(CheckedIndex::SMALL <= CheckedIndex::PIECE, "a small file is one piece");

// GMAC: AES-GCM's tag over the piece, with no text to encrypt. It runs at several times the
// speed of SHA-256 here, so that keeping the tags costs a check a fifth more and not twice
// as much. Its nonce names the file and the piece, which are never tagged twice under one
// key; the tags never leave the process, so nobody can learn from them.
class Mac {
  public:
    Mac() : mac_(EVP_MAC_fetch(nullptr, "GMAC", nullptr)), ctx_(mac_ ? EVP_MAC_CTX_new(mac_) : nullptr) {
        if (!ctx_) throw std::runtime_error("GMAC is not available from OpenSSL");
    }
    ~Mac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;

    std::array<std::uint8_t, 16> tag(const std::array<std::uint8_t, 32>& key, std::uint32_t file,
                                     std::uint64_t piece, const std::uint8_t* data, std::size_t size) {
        std::uint8_t nonce[12];
        std::memcpy(nonce, &file, 4);
        std::memcpy(nonce + 4, &piece, 8);
        char cipher[] = "AES-256-GCM";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, nonce, sizeof nonce),
                               OSSL_PARAM_construct_end()};
        std::array<std::uint8_t, 16> out{};
        std::size_t length = 0;
        if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1 || EVP_MAC_update(ctx_, data, size) != 1 ||
            EVP_MAC_final(ctx_, out.data(), &length, out.size()) != 1 || length != out.size())
            throw std::runtime_error("GMAC failed");
        return out;
    }

  private:
    EVP_MAC* mac_;
    EVP_MAC_CTX* ctx_;
};

Mac& thread_mac() {
    thread_local Mac mac;
    return mac;
}

// One per thread: a digest's context costs more to make than a small file to hash.
Sha256& thread_digest() {
    thread_local Sha256 digest;
    return digest;
}

template <class T>
T* zeroed(std::size_t n) {
    void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

struct AheadJob {
    CheckedIndex::Node file = ArchiveIndex::NONE;
    std::uint64_t from = 0;  // of its content, handed on from here
};

}  // namespace

void CheckedIndex::Free::operator()(void* p) const { std::free(p); }

struct CheckedIndex::Ahead {
    // Any thread may ask to check ahead; the one holding this is the work's caller.
    std::mutex mutex;
    OrderedWork<AheadJob> work;

    Ahead(CheckedIndex& index, unsigned helpers)
        : work(WorkShape{.helpers = helpers, .jobs = 64}, [&index] {
              return [&index](AheadJob& job) {
                  // Only ever a helper's: a failure is met again by the read that needs it.
                  if (index.verdict(job.file) == Verdict::INTACT) index.warm(job.file, job.from);
              };
          }) {}
};

CheckedIndex::CheckedIndex(ArchiveIndex&& index, ContentSource& source, Watch watch, unsigned helpers)
    : index_(std::move(index)),
      source_(source),
      watch_(std::move(watch)),
      verdicts_(std::make_unique<std::atomic<std::uint8_t>[]>(index_.nodes())),
      single_(zeroed<Tag>(index_.nodes())),
      pieces_(zeroed<Tag*>(index_.nodes())) {
    if (::getrandom(key_.data(), key_.size(), 0) != static_cast<ssize_t>(key_.size()))
        throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    for (Node node = 0; node < index_.nodes(); ++node)
        if (!index_.is_folder(node) && !index_.digest_whole(node))
            verdicts_[node].store(static_cast<std::uint8_t>(Verdict::DAMAGED), std::memory_order_relaxed);
    if (helpers > 0) ahead_ = std::make_unique<Ahead>(*this, helpers);
}

CheckedIndex::~CheckedIndex() {
    stop();
    for (Node node = 0; node < index_.nodes(); ++node) delete[] pieces_[node];
}

CheckedIndex::Verdict CheckedIndex::kept(Node file) const {
    return static_cast<Verdict>(verdicts_[file].load(std::memory_order_acquire));
}

bool CheckedIndex::giving_up() const {
    return stopping_.load(std::memory_order_relaxed) || (watch_.abandoned && watch_.abandoned());
}

std::optional<CheckedIndex::Verdict> CheckedIndex::verdict(Node file) {
    if (Verdict known = kept(file); known != Verdict::UNCHECKED) return known;
    // Two first reads of one file would check it twice; one waits for the other. Small
    // files have locks apart, not to wait behind a large one.
    const bool small = index_.size(file) <= SMALL;
    std::lock_guard lock((small ? checking_small_ : checking_)[file % checking_.size()]);
    if (Verdict known = kept(file); known != Verdict::UNCHECKED) return known;
    const std::optional<bool> intact = small ? check_one_small(file) : check_large(file);
    if (!intact) return std::nullopt;
    const Verdict found = *intact ? Verdict::INTACT : Verdict::DAMAGED;
    verdicts_[file].store(static_cast<std::uint8_t>(found), std::memory_order_release);
    return found;
}

// A file of one piece is tagged by its own digest, which its check computes anyway, cut to
// the tag's size: no more can be learnt of it than of the stored digest.
CheckedIndex::Tag CheckedIndex::piece_tag(Node file, std::uint64_t piece, const std::uint8_t* data,
                                          std::size_t size) const {
    if (index_.size(file) <= PIECE) {
        Sha256& digest = thread_digest();
        digest.start();
        digest.update(data, size);
        const format::Digest whole = digest.finish();
        Tag tag;
        std::copy_n(whole.begin(), tag.size(), tag.begin());
        return tag;
    }
    return thread_mac().tag(key_, file, piece, data, size);
}

bool CheckedIndex::proven(Node file, std::uint64_t piece, const std::uint8_t* data, std::size_t size) const {
    const Tag& kept = index_.size(file) <= PIECE ? single_[file] : pieces_[file][piece];
    return piece_tag(file, piece, data, size) == kept;
}

// Whether a small file's entry, content and digest as read into `entry`, matches; its
// tag is kept where it does.
bool CheckedIndex::small_intact(Node file, const std::uint8_t* entry) {
    const auto size = static_cast<std::size_t>(index_.size(file));
    // An empty file's digest is known: a million of them are listed by a find.
    static const format::Digest EMPTY = [] {
        Sha256 digest;
        digest.start();
        return digest.finish();
    }();
    Sha256& digest = thread_digest();
    format::Digest computed = EMPTY;
    if (size > 0) {
        digest.start();
        digest.update(entry, size);
        computed = digest.finish();
    }
    if (std::memcmp(computed.data(), entry + size, computed.size()) != 0) return false;
    std::copy_n(computed.begin(), Tag().size(), single_[file].begin());
    return true;
}

// One read of the entry, content and digest together.
std::optional<bool> CheckedIndex::check_one_small(Node file) {
    if (giving_up()) return std::nullopt;
    thread_local std::vector<std::uint8_t> entry(SMALL + format::DIGEST_SIZE);
    const std::size_t wanted = static_cast<std::size_t>(index_.size(file)) + format::DIGEST_SIZE;
    if (source_.read_at(index_.offset(file), entry.data(), wanted) < wanted) return false;
    return small_intact(file, entry.data());
}

void CheckedIndex::check_small(std::span<const Node> files, SmallFiles& out) {
    out.bytes.clear();
    out.intact.clear();
    auto wanted = [&](Node node) {
        return !index_.is_folder(node) && index_.size(node) <= SMALL && kept(node) == Verdict::UNCHECKED;
    };
    auto end_of = [&](Node node) { return index_.offset(node) + index_.size(node) + format::DIGEST_SIZE; };
    for (std::size_t i = 0; i < files.size() && out.bytes.size() < SMALL_FILES_HELD;) {
        if (!wanted(files[i])) {
            ++i;
            continue;
        }
        // A run of entries that follow each other in the archive, read at once: the
        // entries of one folder mostly lie together, and a read apiece costs more than
        // hashing a small file.
        const std::uint64_t from = index_.offset(files[i]);
        std::uint64_t to = end_of(files[i]);
        std::size_t last = i;
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            if (!wanted(files[j])) continue;
            const std::uint64_t at = index_.offset(files[j]);
            if (at < to || end_of(files[j]) - from > CHUNK_SIZE) break;
            to = end_of(files[j]);
            last = j;
        }
        const std::size_t base = out.bytes.size();
        out.bytes.resize(base + static_cast<std::size_t>(to - from));
        const std::size_t got = source_.read_at(from, out.bytes.data() + base, static_cast<std::size_t>(to - from));
        for (std::size_t j = i; j <= last; ++j) {
            const Node file = files[j];
            if (!wanted(file)) continue;
            const std::size_t at = base + static_cast<std::size_t>(index_.offset(file) - from);
            std::lock_guard lock(checking_small_[file % checking_small_.size()]);
            if (kept(file) != Verdict::UNCHECKED) continue;
            const bool whole = index_.offset(file) - from + index_.size(file) + format::DIGEST_SIZE <= got;
            const bool intact = whole && small_intact(file, out.bytes.data() + at);
            verdicts_[file].store(static_cast<std::uint8_t>(intact ? Verdict::INTACT : Verdict::DAMAGED),
                                  std::memory_order_release);
            if (intact) out.intact.push_back({file, at});
        }
        i = last + 1;
    }
}

// Chunk by chunk, each hashed and its pieces tagged.
std::optional<bool> CheckedIndex::check_large(Node file) {
    const std::uint64_t start = index_.offset(file), size = index_.size(file);
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[CHUNK_SIZE]);
    const std::uint64_t count = (size + PIECE - 1) / PIECE;
    std::unique_ptr<Tag[]> tags(size > PIECE ? new Tag[count] : nullptr);
    Sha256 digest;
    digest.start();
    for (std::uint64_t at = 0; at < size;) {
        if (giving_up()) return std::nullopt;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK_SIZE));
        if (source_.read_at(start + at, buffer.get(), want) < want) return false;
        digest.update(buffer.get(), want);
        if (tags)
            for (std::size_t in = 0; in < want; in += PIECE)
                tags[(at + in) / PIECE] =
                    piece_tag(file, (at + in) / PIECE, buffer.get() + in, std::min(PIECE, want - in));
        at += want;
    }
    format::Digest stored;
    if (source_.read_at(start + size, stored.data(), stored.size()) < stored.size()) return false;
    const format::Digest computed = digest.finish();
    if (computed != stored) return false;
    if (!tags) std::copy_n(computed.begin(), Tag().size(), single_[file].begin());
    pieces_[file] = tags.release();
    return true;
}

// A checked file's content handed to the watch, each chunk proven again as it is read.
void CheckedIndex::warm(Node file, std::uint64_t from) {
    if (!watch_.checked || kept(file) != Verdict::INTACT) return;
    thread_local std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[CHUNK_SIZE]);
    const std::uint64_t size = index_.size(file);
    for (std::uint64_t at = from / PIECE * PIECE; at < size; at += CHUNK_SIZE) {
        if (giving_up()) return;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK_SIZE));
        const std::optional<std::size_t> got = read(file, at, chunk.get(), want);
        if (!got) {
            if (watch_.refused) watch_.refused(file);
            return;
        }
        watch_.checked(file, at, chunk.get(), *got);
    }
}

std::optional<std::size_t> CheckedIndex::read(Node file, std::uint64_t at, std::uint8_t* out, std::size_t size) {
    const std::uint64_t length = index_.size(file);
    if (at >= length) return 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - at));
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[PIECE]);
    for (std::uint64_t piece = at / PIECE; piece * PIECE < at + wanted; ++piece) {
        const std::uint64_t from = piece * PIECE;
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, length - from));
        // A piece the read covers whole is read straight where it goes.
        const bool whole = from >= at && from + bytes <= at + wanted;
        std::uint8_t* into = whole ? out + (from - at) : buffer.get();
        if (source_.read_at(index_.offset(file) + from, into, bytes) < bytes || !proven(file, piece, into, bytes)) {
            verdicts_[file].store(static_cast<std::uint8_t>(Verdict::DAMAGED), std::memory_order_release);
            return std::nullopt;
        }
        if (!whole) {
            const std::uint64_t begin = std::max(at, from), end = std::min(at + wanted, from + bytes);
            std::memcpy(out + (begin - at), into + (begin - from), static_cast<std::size_t>(end - begin));
        }
    }
    return wanted;
}

void CheckedIndex::check_ahead(Node opened, std::optional<std::uint64_t> read_to) {
    if (!ahead_ || stopping_.load()) return;
    // Where another thread is queuing, it is queuing much the same files.
    std::unique_lock lock(ahead_->mutex, std::try_to_lock);
    if (!lock || stopping_.load()) return;
    OrderedWork<AheadJob>& work = ahead_->work;
    while (!work.empty() && work.first_done()) work.pop();
    if (read_to && *read_to < index_.size(opened) && index_.size(opened) > SMALL) {
        if (auto draft = work.add()) {
            draft->file = opened;
            draft->from = *read_to;
            work.hand(std::move(draft));
        }
    }
    std::uint64_t bytes = 0;
    for (Node node = opened + 1; node < index_.nodes() && node - opened <= AHEAD_FILES && bytes < AHEAD_BYTES;
         ++node) {
        if (index_.is_folder(node)) continue;
        bytes += index_.size(node);
        // A small file costs its own read less than a helper's waking for it would.
        if (index_.size(node) <= SMALL || kept(node) != Verdict::UNCHECKED) continue;
        bool listed = false;
        work.for_each([&](const AheadJob& job) { listed |= job.file == node && job.from == 0; });
        if (listed) continue;
        auto draft = work.add();
        if (!draft) break;
        draft->file = node;
        work.hand(std::move(draft));
    }
}

void CheckedIndex::stop() {
    stopping_.store(true);
    if (!ahead_) return;
    std::lock_guard lock(ahead_->mutex);
    ahead_->work.stop();
    ahead_->work.clear();
}

}  // namespace ostrel
