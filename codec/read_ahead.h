// The packer's reading ahead. Packing many small files is mostly system calls (open, stat,
// read and close for each file), and a helper shares them: it opens and reads the small
// files of the folder being packed ahead of the packer, which takes what it finds in
// order, each by its place in the folder and its name, which must agree. The packer reads
// a file itself where the helper has not got to it yet, so the two meet in the middle of
// the folder (codec/ordered_work.h, helpers claiming the newest job).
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
#include <cerrno>
#include <cstddef>
#include <cstdint>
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
    // Files read ahead at most: enough that each helper has some to claim while the packer
    // works through the ones before.
    static constexpr std::size_t slots(unsigned helpers) { return 8 * (std::max(helpers, 1u) + 1); }
    static constexpr std::size_t ring_size(unsigned helpers) { return slots(helpers) * SLOT_SIZE; }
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
        const std::string* name = nullptr;
        std::uint8_t* buffer = nullptr;
        bool read = false;
        File file{};
    };
    using Work = OrderedWork<Job>;

    // Files that are the archive being written (`output_dev`, `output_ino`) are left alone.
    ReadAhead(dev_t output_dev, ino_t output_ino, unsigned helpers = 1)
        : slots_(slots(helpers)), work_(shape(helpers), [output_dev, output_ino] {
        return [output_dev, output_ino, digest = std::make_shared<Sha256>()](Job& job) {
            job.read = read_whole(job, output_dev, output_ino, *digest);
        };
    }) {}

    // The files of the next folder, open as `dir`, which the packer will then ask for in
    // this order.
    void folder(int dir, std::vector<std::string>&& files) {
        // Whatever the packer passed over of the last folder is finished with first.
        while (!work_.empty()) {
            if (!work_.claim_first()) work_.first();
            work_.pop();
        }
        // A descriptor of its own, since the walk closes its own when it leaves the
        // folder, maybe while a helper is still on a file.
        dir_ = std::make_shared<const FileHandle>(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        files_ = std::move(files);
        for (std::size_t i = 0; i < slots_ && i < files_.size(); ++i) add(i);
    }

    // The i-th file of the folder, in order, which is `name`, as read ahead; null where the
    // caller is to read it itself. What it points to holds until the next call. A name
    // that is not the i-th of the folder is a fault of the caller's, which would pack one
    // file's bytes under another's name: it throws std::logic_error.
    const File* collect(std::size_t i, const std::string& name) {
        if (i >= files_.size() || files_[i] != name || work_.first_ticket() + (i > 0) != first_of_folder_ + i)
            throw std::logic_error("read ahead: file " + std::to_string(i) + " of the folder is not " + name);
        if (i > 0) {
            // The file before is done with, and its room goes to the file slots_ later.
            work_.pop();
            if (i - 1 + slots_ < files_.size()) add(i - 1 + slots_);
        }
        if (work_.claim_first()) return nullptr;
        const Job& job = work_.first();
        return job.read ? &job.file : nullptr;
    }

  private:
    static WorkShape shape(unsigned helpers) {
        WorkShape shape;
        shape.helpers = helpers;
        shape.jobs = slots(helpers);
        shape.bytes = ring_size(helpers);
        shape.claim = Claim::NEWEST;
        // A helper is woken for a few slots freed at once, not for each: a wake-up costs
        // about what reading a small file does.
        shape.wake_jobs = 8;
        shape.caller_helps = false;
        return shape;
    }

    void add(std::size_t i) {
        Work::Draft draft = work_.add(SLOT_SIZE);
        if (i == 0) first_of_folder_ = draft.ticket();
        draft->dir = dir_;
        draft->name = &files_[i];
        draft->buffer = draft.room();
        work_.hand(std::move(draft));
    }

    static bool read_whole(Job& job, dev_t output_dev, ino_t output_ino, Sha256& digest) {
        File& file = job.file;
        // As the packer opens it: a pipe put in the file's place can't hold us up.
        FileHandle fd(::openat(job.dir->get(), job.name->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return false;
        if (file.st.st_dev == output_dev && file.st.st_ino == output_ino) return false;
        if (static_cast<std::uint64_t>(file.st.st_size) >= SLOT_SIZE) return false;
        const std::size_t want = static_cast<std::size_t>(file.st.st_size) + 1;
        std::size_t got = 0;
        while (got < want) {
            const std::size_t ask = want - got;
            ssize_t n = ::read(fd.get(), job.buffer + got, ask);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            got += static_cast<std::size_t>(n);
            // A regular file's read comes short only at its end, which the packer takes as
            // the end too: a small file takes one read.
            if (static_cast<std::size_t>(n) < ask) break;
        }
        file.data = job.buffer;
        file.size = got;
        file.hashed = got == static_cast<std::size_t>(file.st.st_size);
        if (file.hashed) {
            digest.start();
            digest.update(file.data, file.size);
            file.digest = digest.finish();
        }
        return true;
    }

    const std::size_t slots_;
    std::shared_ptr<const FileHandle> dir_;
    std::vector<std::string> files_;  // of the folder, which the jobs point into
    Work::Ticket first_of_folder_ = 0;
    Work work_;  // last: its helper stops before the names it reads go
};

}  // namespace ostrel
