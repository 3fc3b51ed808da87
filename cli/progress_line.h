// One status line on a terminal's stderr, rewritten in place while an operation runs.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "codec/archive.h"

namespace ostrel::cli {

// Takes over SIGINT, SIGTERM and SIGPIPE for as long as it lives, so that the program still
// ends by them at once, with the progress line taken off the screen and a named temporary
// archive removed first. A signal that the program was started with set to be ignored
// stays ignored: a background job of a shell that is not interactive must outlive Ctrl-C.
class InterruptHandlers {
  public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

class ProgressLine : public ProgressObserver {
  public:
    using Clock = std::chrono::steady_clock;

    // `verb` opens the line ("packing", "verifying"); it is drawn on `fd`, a terminal, at
    // the times `now` gives. Only one line may exist at a time: the handlers of
    // InterruptHandlers take it away.
    explicit ProgressLine(std::string verb, int fd = STDERR_FILENO,
                          std::function<Clock::time_point()> now = Clock::now);
    ~ProgressLine() override;
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void progress(const Progress& progress) override;

    // For an operation whose reports carry no total (packing): the line shows "of ?" until
    // total_known() says it, from any thread, and the total and a percentage after.
    void expect_total() { total_expected_ = true; }
    void total_known(std::uint64_t bytes) { total_.store(bytes, std::memory_order_relaxed); }

    // Takes the line off the screen, so that other text starts at the left margin. The next
    // report draws it again.
    void clear();

  private:
    std::string verb_;
    int fd_;
    std::function<Clock::time_point()> now_;
    Clock::time_point start_;
    Clock::time_point last_drawn_;
    bool drawn_once_ = false;
    bool total_expected_ = false;
    // UNKNOWN until the count is in.
    static constexpr std::uint64_t UNKNOWN = ~std::uint64_t{0};
    std::atomic<std::uint64_t> total_{UNKNOWN};
};

// The line's text, apart from the terminal so that the layout is plain to read and test.
// `total_pending`: a total will be known but is not yet, shown as "of ?".
std::string progress_text(const std::string& verb, const Progress& progress, double seconds,
                          bool total_pending = false);

}  // namespace ostrel::cli
