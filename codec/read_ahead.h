// The packer's reading ahead. Packing many small files is mostly system calls (open, stat,
// read and close for each file), and helpers share them: they open, read and hash the small
// files that the walk has listed, folders ahead of the one being packed, and the packer
// takes what they found in order, each by its name, which must agree. The packer reads a
// file itself where no helper has got to it yet, so the two meet in the middle
// (codec/ordered_work.h, helpers claiming the newest job).
//
// A job is a few files that follow each other, so that claiming, waking and handing back
// cost a fraction of a file each; and the files are queued far enough ahead that the
// helpers don't run dry at the end of every folder.
//
// It only reads. A file it does not take whole (one that fails to open or read, is not a
// regular file, is the archive being written, or is larger than a slot) is left to the
// packer, which does it as it always has: every check, failure and text stays the
// packer's own. It holds ring_size(helpers) bytes: RING_SIZE of them the packer's buffer
// leaves it, and the rest is each further helper's share of the memory bound.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/format.h"
#include "codec/ordered_work.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"

namespace ostrel {

class ReadAhead {
  public:
    static constexpr std::size_t SLOT_SIZE = 16 * 1024;
    static constexpr std::size_t BATCH = 8;  // files of one job at most
    // One helper meets the packer in the middle of a few files, file by file; several share
    // many files, where a file a job would cost them more in claims and wake-ups than the
    // files themselves.
    static constexpr std::size_t batch(unsigned helpers) { return helpers < 3 ? 1 : BATCH; }
    // Files read ahead at most: for one helper as many as the packer's buffer leaves room
    // for; each further helper adds enough that it has some to claim while the packer
    // works through the ones before.
    static constexpr std::size_t window(unsigned helpers) { return 16 + 32 * (std::max(helpers, 1u) - 1); }
    static constexpr std::size_t ring_size(unsigned helpers) { return window(helpers) * SLOT_SIZE; }
    static constexpr std::size_t RING_SIZE = 16 * SLOT_SIZE;  // ring_size(1)

    // A file as the helper read it: its status, and its bytes up to one more than its
    // size, so that a file that grew shows as the packer's own read would show it; and,
    // where it read as many bytes as its size, their digest, so that the hashing of small
    // files is shared out with their reading.
    struct File {
        struct stat st;
        const std::uint8_t* data;
        std::size_t size;
        bool hashed;
        format::Digest digest;
    };

    struct Job {
        std::shared_ptr<const FileHandle> dir;
        const std::string* names = nullptr;  // the first of `count`, in the folder's list
        std::size_t count = 0;
        std::uint8_t* buffer = nullptr;      // a slot for each
        std::array<bool, BATCH> read{};
        std::array<File, BATCH> files{};
    };
    using Work = OrderedWork<Job>;

    // Files that are the archive being written (`output_dev`, `output_ino`) are left alone.
    ReadAhead(dev_t output_dev, ino_t output_ino, unsigned helpers = 1)
        : window_(window(helpers)), batch_(batch(helpers)), work_(shape(helpers), [output_dev, output_ino] {
        return [output_dev, output_ino, digest = std::make_shared<Sha256>()](Job& job) {
            for (std::size_t i = 0; i < job.count; ++i)
                job.read[i] = read_whole(job, i, output_dev, output_ino, *digest);
        };
    }) {}

    // Files of the folder open as `dir`, which the packer will ask for in this order, after
    // every file queued before. The names stay where they are until then.
    void queue(std::shared_ptr<const FileHandle> dir, const std::vector<std::string>& names) {
        if (names.empty()) return;
        queued_.push_back({std::move(dir), names.data(), names.size()});
        unhanded_ += names.size();
        if (work_.size() <= low_water()) top_up();
    }

    // Whether the packer should list more folders: too few files wait to be handed out.
    bool hungry() const { return unhanded_ < window_; }

    // The next file queued, which is `name`, as read ahead; null where the caller is to
    // read it itself. What it points to holds until the next call. A name that is not the
    // next queued is a fault of the caller's, which would pack one file's bytes under
    // another's name: it throws std::logic_error.
    const File* collect(const std::string& name) {
        // The file before is done with, and with the last of its job, the job's room.
        if (!work_.empty() && at_ == work_.first_as_handed().count) {
            work_.pop();
            at_ = 0;
        }
        if (work_.size() <= low_water()) top_up();
        if (work_.empty() || work_.first_as_handed().names[at_] != name)
            throw std::logic_error("read ahead: the next file queued is not " + name);
        if (at_ == 0) mine_ = work_.claim_first();
        const std::size_t i = at_++;
        if (mine_) return nullptr;
        const Job& job = work_.first();
        return job.read[i] ? &job.files[i] : nullptr;
    }

  private:
    static WorkShape shape(unsigned helpers) {
        WorkShape shape;
        shape.helpers = helpers;
        // A folder's last job may hold a single file: room for a job a file, at worst.
        shape.jobs = window(helpers);
        shape.bytes = ring_size(helpers);
        shape.claim = Claim::NEWEST;
        // Handed in bursts, each with one wake-up (top_up), the helpers waking each other
        // while jobs wait: a wake-up costs about what reading a few small files does, and
        // on the packing thread it is time taken from every file.
        shape.wake_jobs = SIZE_MAX / 2;
        shape.chain_jobs = 1;
        shape.caller_helps = false;
        return shape;
    }

    // Jobs are handed in bursts, once half of them are taken: a helper woken for each freed
    // slot would cost more than the file it reads.
    std::size_t low_water() const { return window_ / batch_ / 2; }

    struct Queued {
        std::shared_ptr<const FileHandle> dir;
        const std::string* next;
        std::size_t left;
    };

    void top_up() {
        while (!queued_.empty()) {
            Queued& from = queued_.front();
            const std::size_t count = std::min(batch_, from.left);
            Work::Draft draft = work_.add(count * SLOT_SIZE);
            if (!draft) break;
            draft->dir = from.dir;
            draft->names = from.next;
            draft->count = count;
            draft->buffer = draft.room();
            work_.hand(std::move(draft));
            unhanded_ -= count;
            from.next += count;
            from.left -= count;
            if (from.left == 0) queued_.pop_front();
        }
        // However few were handed, a helper is on them; it wakes the next where there are more.
        work_.wake();
    }

    static bool read_whole(Job& job, std::size_t i, dev_t output_dev, ino_t output_ino, Sha256& digest) {
        File& file = job.files[i];
        std::uint8_t* buffer = job.buffer + i * SLOT_SIZE;
        // As the packer opens it: a pipe put in the file's place can't hold us up.
        FileHandle fd(::openat(job.dir->get(), job.names[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return false;
        if (file.st.st_dev == output_dev && file.st.st_ino == output_ino) return false;
        if (static_cast<std::uint64_t>(file.st.st_size) >= SLOT_SIZE) return false;
        const std::size_t want = static_cast<std::size_t>(file.st.st_size) + 1;
        std::size_t got = 0;
        while (got < want) {
            const std::size_t ask = want - got;
            ssize_t n = ::read(fd.get(), buffer + got, ask);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            got += static_cast<std::size_t>(n);
            // A regular file's read comes short only at its end, which the packer takes as
            // the end too: a small file takes one read.
            if (static_cast<std::size_t>(n) < ask) break;
        }
        file.data = buffer;
        file.size = got;
        file.hashed = got == static_cast<std::size_t>(file.st.st_size);
        if (file.hashed) {
            digest.start();
            digest.update(file.data, file.size);
            file.digest = digest.finish();
        }
        return true;
    }

    const std::size_t window_;
    const std::size_t batch_;
    std::deque<Queued> queued_;  // files queued and not yet handed out, folder by folder
    std::size_t unhanded_ = 0;   // how many
    std::size_t at_ = 0;         // the next file to collect, in the first job
    bool mine_ = false;          // the first job is the caller's to read
    Work work_;  // last: its helpers stop before the names they read go
};

}  // namespace ostrel
