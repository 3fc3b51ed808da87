// The packer's second reader. Packing many small files is mostly system calls (open, stat,
// read and close for each file), and this thread shares them: it opens and reads the small
// files of the folder being packed ahead of the packing thread, which takes what it finds
// in order, each by its place in the folder and its name, which must agree. The packing
// thread reads a file itself where this one has not got to it yet, so the two meet in the
// middle of the folder.
//
// It only reads. A file it does not take whole (one that fails to open or read, is not a
// regular file, is the archive being written, or is larger than a slot) is left to the
// packing thread, which does it as it always has: every check, failure and text stays the
// packing thread's own. It holds RING_SIZE bytes, which the packer's buffer leaves it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/archive.h"
#include "codec/posix_file.h"

namespace ostrel {

class ReadAhead {
  public:
    // For tests, which would otherwise leave to timing whether this thread gets ahead:
    // with it set, the packing thread waits, before it looks for a file, until this
    // thread has read or left every file it may claim, so that every file of a folder but
    // the first passes through this thread.
    static inline std::atomic<bool> always_ahead{false};

    static constexpr std::size_t SLOTS = 16;
    static constexpr std::size_t SLOT_SIZE = 16 * 1024;
    static constexpr std::size_t RING_SIZE = SLOTS * SLOT_SIZE;

    // A file as this thread read it: its status, and its bytes up to one more than its
    // size, so that a file that grew shows as the packing thread's own read would show it.
    struct File {
        struct stat st;
        const std::uint8_t* data;
        std::size_t size;
    };

    // Files that are the archive being written (`output_dev`, `output_ino`) are left alone.
    ReadAhead(dev_t output_dev, ino_t output_ino)
        : output_dev_(output_dev),
          output_ino_(output_ino),
          ring_(std::make_unique_for_overwrite<std::uint8_t[]>(RING_SIZE)),
          thread_([this] { run(); }) {}

    ~ReadAhead() {
        stopping_ = true;
        moved_.fetch_add(1);
        moved_.notify_one();
        thread_.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The files of the next folder, open as `dir`, which the packing thread will then ask
    // for in this order. Every file of the last folder has been collected by then.
    void folder(int dir, std::vector<std::string>&& files) {
        {
            std::lock_guard lock(mutex_);
            // A descriptor of its own, since the walk closes its own when it leaves the
            // folder, maybe while this thread is still on a file.
            dir_ = FileHandle(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
            files_ = std::move(files);
            count_ = files_.size();
            collecting_.store(0);
            for (std::size_t i = 0; i < SLOTS && i < count_; ++i) slots_[i].word.store(word(i, OPEN));
        }
        moved_.fetch_add(1);
        moved_.notify_one();
    }

    // The i-th file of the folder, in order, which is `name`, as read here; null where the
    // caller is to read it itself. What it points to holds until the next call. A name
    // that is not the i-th of the folder is a fault of the caller's, which would pack one
    // file's bytes under another's name: it throws std::logic_error.
    const File* collect(std::size_t i, const std::string& name) {
        // The packing thread is the one that changes the list, so it reads it unlocked.
        if (i >= count_ || files_[i] != name)
            throw std::logic_error("read ahead: file " + std::to_string(i) + " of the folder is not " + name);
        if (i > 0) {
            // The file before is done with, and its slot goes to the file SLOTS later.
            if (i - 1 + SLOTS < count_) slots_[(i - 1) % SLOTS].word.store(word(i - 1 + SLOTS, OPEN));
            collecting_.store(i);
            moved_.fetch_add(1);
            moved_.notify_one();
        }
        if (always_ahead.load(std::memory_order_relaxed)) wait_until_ahead(i);
        Slot& slot = slots_[i % SLOTS];
        std::uint32_t open = word(i, OPEN);
        if (slot.word.compare_exchange_strong(open, word(i, MINE))) return nullptr;
        // This thread has it: wait until it is read, or left.
        for (std::uint32_t seen = open; seen == word(i, CLAIMED); seen = slot.word.load())
            slot.word.wait(seen);
        return slot.word.load() == word(i, READ) ? &slot.file : nullptr;
    }

  private:
    // A slot's word: the file it is for (its index in the folder, modulo 2^29: two files
    // a window apart never share a slot's word) and where that file stands.
    enum State : std::uint32_t { OPEN, MINE, CLAIMED, READ, LEFT };
    static std::uint32_t word(std::size_t file, State state) {
        return static_cast<std::uint32_t>((file & 0x1FFFFFFF) << 3) | state;
    }

    struct Slot {
        std::atomic<std::uint32_t> word{LEFT};  // for no file yet
        File file{};
    };

    // For `always_ahead`: the files this thread may claim while the packing thread is on
    // file i, as run() reckons them, each read or left. Tests only, so it polls.
    void wait_until_ahead(std::size_t i) const {
        for (std::size_t j = i + 1; j < std::min(count_, i + SLOTS); ++j) {
            for (;;) {
                const std::uint32_t seen = slots_[j % SLOTS].word.load();
                if (seen != word(j, OPEN) && seen != word(j, CLAIMED)) break;
                std::this_thread::yield();
            }
        }
    }

    // Claims the last open file in the window: the packing thread takes the files from
    // the front, so the two meet as late as they can.
    void run() {
        std::string name;
        for (;;) {
            const std::uint32_t moved = moved_.load();
            if (stopping_) return;
            std::size_t claimed = SIZE_MAX;
            {
                std::lock_guard lock(mutex_);
                const std::size_t from = collecting_.load();
                for (std::size_t j = std::min(count_, from + SLOTS); j > from + 1;) {
                    --j;
                    std::uint32_t open = word(j, OPEN);
                    if (slots_[j % SLOTS].word.compare_exchange_strong(open, word(j, CLAIMED))) {
                        claimed = j;
                        name = files_[j];
                        break;
                    }
                }
            }
            if (claimed == SIZE_MAX) {
                moved_.wait(moved);
                continue;
            }
            // Neither the folder nor its descriptor changes before this file is collected.
            Slot& slot = slots_[claimed % SLOTS];
            const bool read = read_whole(name, ring_.get() + (claimed % SLOTS) * SLOT_SIZE, slot.file);
            slot.word.store(word(claimed, read ? READ : LEFT));
            slot.word.notify_one();
        }
    }

    bool read_whole(const std::string& name, std::uint8_t* buffer, File& file) const {
        // As the packing thread opens it: a pipe put in the file's place can't hold us up.
        FileHandle fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return false;
        if (file.st.st_dev == output_dev_ && file.st.st_ino == output_ino_) return false;
        if (static_cast<std::uint64_t>(file.st.st_size) >= SLOT_SIZE) return false;
        const std::size_t want = static_cast<std::size_t>(file.st.st_size) + 1;
        std::size_t got = 0;
        while (got < want) {
            const std::size_t ask = want - got;
            ssize_t n = ::read(fd.get(), buffer + got, ask);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            got += static_cast<std::size_t>(n);
            // A regular file's read comes short only at its end, which the packing thread
            // takes as the end too: a small file takes one read.
            if (static_cast<std::size_t>(n) < ask) break;
        }
        file.data = buffer;
        file.size = got;
        return true;
    }

    const dev_t output_dev_;
    const ino_t output_ino_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::array<Slot, SLOTS> slots_;

    // The folder, changed under the lock and only once its every file is collected.
    std::mutex mutex_;
    FileHandle dir_;
    std::vector<std::string> files_;
    std::size_t count_ = 0;

    std::atomic<std::size_t> collecting_{0};  // the file the packing thread is on
    std::atomic<std::uint32_t> moved_{0};  // bumped whenever a slot opens, for this thread
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: it starts once everything above is in place
};

}  // namespace ostrel
