#include "cli/progress_line.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "front/texts.h"

namespace ostrel::cli {

namespace {

using front::human_bytes;

constexpr std::string_view CLEAR = "\r\x1b[K";  // to the margin, then erase to the line's end
constexpr auto INTERVAL = std::chrono::milliseconds(100);
// What ends the program while the line shows: Ctrl-C, kill, and a reader of the listing
// that has gone (`ostr list x | head`).
constexpr std::array<int, 3> INTERRUPTS{SIGINT, SIGTERM, SIGPIPE};

// What the signal handler must know: a handler can reach nothing but globals, and it may
// read only a sig_atomic_t.
volatile std::sig_atomic_t line_on_screen = 0;
struct sigaction previous_actions[INTERRUPTS.size()];

int line_fd = STDERR_FILENO;

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that fails a write gets no second try
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool handled[INTERRUPTS.size()];

// Only async-signal-safe calls: write(2), unlink(2), then the default action, which ends
// the program with the status a shell expects of that signal. SA_RESETHAND has restored it
// already.
extern "C" void on_interrupt(int signal_number) {
    if (line_on_screen) {
        ssize_t ignored = ::write(line_fd, CLEAR.data(), CLEAR.size());
        (void)ignored;
    }
    remove_temporary_output();
    ::raise(signal_number);
}

}  // namespace

std::string progress_text(const std::string& verb, const Progress& progress, double seconds,
                          bool total_pending) {
    std::string text = verb + " " + human_bytes(static_cast<double>(progress.bytes_done));
    if (total_pending) {
        text += " of ?";
    } else if (progress.bytes_total > 0) {
        // 100% only when every byte is done, not when rounding says so.
        std::uint64_t done = std::min(progress.bytes_done, progress.bytes_total);
        double percent = done == progress.bytes_total
                             ? 100
                             : std::min(99.0, 100.0 * static_cast<double>(done) /
                                                  static_cast<double>(progress.bytes_total));
        char share[16];
        std::snprintf(share, sizeof share, " (%d%%)", static_cast<int>(percent));
        text += " of " + human_bytes(static_cast<double>(progress.bytes_total)) + share;
    }
    // A rate over the first instants says more about start-up than about the disk.
    if (seconds >= 0.1)
        text += ", " + human_bytes(static_cast<double>(progress.bytes_done) / seconds) + "/s";
    text += ", " + front::counted(progress.files_done, "file", "files");
    return text;
}

InterruptHandlers::InterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < INTERRUPTS.size(); ++i) {
        handled[i] = ::sigaction(INTERRUPTS[i], nullptr, &previous_actions[i]) == 0 &&
                     previous_actions[i].sa_handler != SIG_IGN;
        if (handled[i]) ::sigaction(INTERRUPTS[i], &action, nullptr);
    }
}

InterruptHandlers::~InterruptHandlers() {
    for (std::size_t i = 0; i < INTERRUPTS.size(); ++i)
        if (handled[i]) ::sigaction(INTERRUPTS[i], &previous_actions[i], nullptr);
}

ProgressLine::ProgressLine(std::string verb, int fd, std::function<Clock::time_point()> now)
    : verb_(std::move(verb)), fd_(fd), now_(std::move(now)), start_(now_()) {
    line_fd = fd_;
}

ProgressLine::~ProgressLine() { clear(); }

void ProgressLine::progress(const Progress& progress) {
    // The first report draws at once, so that even a short operation shows it is alive;
    // after that, no more than ten lines a second, whatever the rate of reports.
    Clock::time_point now = now_();
    if (drawn_once_ && now - last_drawn_ < INTERVAL) return;
    drawn_once_ = true;
    last_drawn_ = now;

    Progress shown = progress;
    bool pending = false;
    if (total_expected_ && shown.bytes_total == 0) {
        const std::uint64_t total = total_.load(std::memory_order_relaxed);
        pending = total == UNKNOWN;
        if (!pending) shown.bytes_total = total;
    }
    std::string text = progress_text(verb_, shown,
                                     std::chrono::duration<double>(now - start_).count(), pending);
    // A line longer than the terminal would wrap, and "\r" would then go back only to the
    // start of its last row, leaving the rest behind on every redraw.
    struct winsize size {};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
        text.size() >= size.ws_col)
        text.resize(size.ws_col - 1u);

    // What went to stdout must reach the screen first, or it would land inside the line.
    std::fflush(stdout);
    line_on_screen = 1;
    write_all(fd_, "\r" + text + "\x1b[K");
}

void ProgressLine::clear() {
    if (!line_on_screen) return;
    write_all(fd_, CLEAR);
    line_on_screen = 0;
}

}  // namespace ostrel::cli
