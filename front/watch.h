// How a front end watches a codec call that runs on a worker thread: progress passed on at a
// pace a window or a terminal can draw, and the user's cancel turned into the codec's own
// Cancelled, so that the call unwinds as on any failure and ends with kind CANCELLED.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "codec/archive.h"

namespace ostrel::front {

// Called with how far a job has got, at most every Watch::INTERVAL.
using ProgressSink = std::function<void(const Progress&)>;

class Watch : public ProgressObserver {
  public:
    using Clock = std::chrono::steady_clock;
    // Often enough for a bar to move smoothly, rarely enough that the window's thread keeps up.
    static constexpr auto INTERVAL = std::chrono::milliseconds(50);

    // bytes_total, where not 0, stands in for the codec's own: packing reports none, and
    // its caller counts the folder first.
    Watch(const std::atomic<bool>& cancel, ProgressSink sink = {}, std::uint64_t bytes_total = 0)
        : cancel_(cancel), sink_(std::move(sink)), bytes_total_(bytes_total) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // The last reports came too soon after the one before to be passed on; without them a
    // short job, or one that fails, would leave the bar where its first report put it.
    ~Watch() override {
        if (sink_ && unsent_ && !cancelled()) sink_(last_);
    }

    void progress(const Progress& progress) override {
        check();
        last_ = progress;
        if (bytes_total_ != 0) last_.bytes_total = bytes_total_;
        unsent_ = true;
        const auto now = Clock::now();
        if (sink_ && now - sent_ >= INTERVAL) {
            sent_ = now;
            unsent_ = false;
            sink_(last_);
        }
    }

    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    void check() const {
        if (cancelled()) throw Cancelled();
    }
    std::uint64_t files() const { return last_.files_done; }
    // Packing reports content bytes read, so after the last report this is what was packed.
    std::uint64_t bytes() const { return last_.bytes_done; }

  private:
    const std::atomic<bool>& cancel_;
    ProgressSink sink_;
    std::uint64_t bytes_total_;
    Progress last_;
    bool unsent_ = false;
    Clock::time_point sent_{};
};

}  // namespace ostrel::front
