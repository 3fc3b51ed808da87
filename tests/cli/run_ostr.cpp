/*
 * Starts the program at OSTR_PATH in a child process and gathers what it prints and how it ended
 * into an Outcome. Both run functions keep one order: fork, drain the child's output until it
 * closes, then reap the child with wait_for. Draining has to come first, because a program blocked
 * on a full pipe would never exit. The child's side never returns into the test: it execs, or
 * leaves with 126 or 127, which wait_for turns into an exception.
 */
#include "tests/cli/run_ostr.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace ostrel::test {

namespace {

// No test should take this long; a program that hangs fails its test instead of the run.
constexpr auto DEADLINE = std::chrono::seconds(60);

// Runs in the forked child. It leaves by _exit, since exit would run the test process's own exit
// handlers and flush its copied stdio buffers a second time.
[[noreturn]] void exec_ostr(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>("ostr")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(OSTR_PATH, argv.data());
    ::_exit(127);
}

// A signal leaves status at -1. 126 and 127 stand for a failed setup or exec, so a program that
// exits with either by itself also throws here.
void wait_for(pid_t pid, Outcome& outcome) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    } else {
        outcome.status = WEXITSTATUS(status);
        if (outcome.status == 126 || outcome.status == 127)
            throw std::runtime_error("could not start " OSTR_PATH);
    }
}

// Reads fds[i] into *texts[i] until each ends (EOF, or EIO from a terminal whose other side
// is closed). Calls after_read after every read.
void drain(std::vector<int> fds, std::vector<std::string*> texts, pid_t pid,
           const std::function<void()>& after_read = {}) {
    auto give_up = std::chrono::steady_clock::now() + DEADLINE;
    std::size_t open = fds.size();
    while (open > 0) {
        std::vector<pollfd> polled;
        // A finished descriptor is -1, which poll skips with revents 0, so the indices of fds,
        // polled and texts stay in step.
        for (int fd : fds) polled.push_back({fd, POLLIN, 0});
        // Waking every 100 ms lets the deadline be checked even when the program prints nothing.
        int ready = ::poll(polled.data(), polled.size(), 100);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            throw std::runtime_error("ostr did not end within the deadline");
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a hangup can come alone, and only the
            // read shows the end.
            if (fds[i] < 0 || polled[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
                --open;
                continue;
            }
            texts[i]->append(buffer, static_cast<std::size_t>(n));
            if (after_read) after_read();
        }
    }
}

}  // namespace

Outcome run_ostr(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
            ::_exit(126);
        exec_ostr(args, cwd);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; with one still open, read would never report the
    // end.
    Outcome outcome;
    // Both pipes are read together, or the program could block on the one left waiting.
    drain({out[0], err[0]}, {&outcome.out, &outcome.err}, pid);
    wait_for(pid, outcome);
    return outcome;
}

Outcome run_ostr_on_terminal(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const OnTerminal& how) {
    int held[2] = {-1, -1};
    if (how.hold_stdout && ::pipe2(held, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 120;
    int terminal = -1;
    pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // Echo off, so that a typed Ctrl-C does not show as "^C" among the program's output.
        termios modes{};
        if (::tcgetattr(0, &modes) != 0) ::_exit(126);
        modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
        if (::tcsetattr(0, TCSANOW, &modes) != 0) ::_exit(126);
        if (how.hold_stdout && ::dup2(held[1], 1) < 0) ::_exit(126);
        if (!how.shell.empty()) {
            if ((!cwd.empty() && ::chdir(cwd.c_str()) != 0) || ::setenv("OSTR", OSTR_PATH, 1) != 0)
                ::_exit(126);
            ::execl("/bin/bash", "bash", "-c", how.shell.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        exec_ostr(args, cwd);
    }
    // Otherwise the parent itself would keep the held pipe from ever ending.
    if (how.hold_stdout) ::close(held[1]);
    Outcome outcome;
    bool acted = false;
    // The condition sees all the text so far, after each read and still with its "\r\n", so it may
    // match across reads.
    drain({terminal}, {&outcome.terminal}, pid, [&] {
        if (!how.when || acted || !how.when(outcome.terminal)) return;
        acted = true;
        // Setting -1 keeps the later drain off the closed end. In the other branch, byte 3 written
        // to the master side makes the terminal send SIGINT to its foreground process group.
        if (how.action == OnTerminal::CLOSE_STDOUT) {
            ::close(held[0]);
            held[0] = -1;
        } else if (::write(terminal, "\x03", 1) != 1) {
            throw std::runtime_error("cannot type Ctrl-C");
        }
    });
    // The terminal has closed: the program has ended, and what it left in the pipe is there.
    if (held[0] >= 0) drain({held[0]}, {&outcome.out}, pid);
    wait_for(pid, outcome);
    std::string shown;
    // Only a "\r" right before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc", so the lone returns
    // that redraw a line survive.
    for (std::size_t i = 0; i < outcome.terminal.size(); ++i)
        if (outcome.terminal.compare(i, 2, "\r\n") != 0) shown += outcome.terminal[i];
    outcome.terminal = std::move(shown);
    return outcome;
}

}  // namespace ostrel::test
