// One status line on a terminal's stderr, rewritten in place while an operation runs.
#pragma once

#include <chrono>
#include <string>

#include "codec/archive.h"

namespace ostrel::cli {

class ProgressLine : public ProgressObserver {
  public:
    // `verb` opens the line ("packing", "verifying"). Only one line may exist at a time:
    // it takes over SIGINT, SIGTERM and SIGPIPE, so that the program still ends by them at
    // once, with the line taken away first.
    explicit ProgressLine(std::string verb);
    ~ProgressLine() override;
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void progress(const Progress& progress) override;

    // Takes the line off the screen, so that other text starts at the left margin. The next
    // report draws it again.
    void clear();

  private:
    using Clock = std::chrono::steady_clock;

    std::string verb_;
    Clock::time_point start_;
    Clock::time_point last_drawn_;
    bool drawn_once_ = false;
};

// The line's text, apart from the terminal so that the layout is plain to read and test.
std::string progress_text(const std::string& verb, const Progress& progress, double seconds);

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB".
std::string human_bytes(double bytes);

}  // namespace ostrel::cli
