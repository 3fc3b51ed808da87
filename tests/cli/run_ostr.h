// Runs the built ostr as a user's shell would: its own process, its own working folder,
// and stdout and stderr on pipes or on a terminal of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::test {

struct Outcome {
    int status = -1;  // the exit status, or -1 when a signal ended the program
    int signal = 0;   // that signal
    std::string out;
    std::string err;
    // What a terminal showed, with its "\r\n" turned back into "\n".
    std::string terminal;
};

// stdout and stderr each on a pipe, stdin on /dev/null. An empty `cwd` leaves the test's.
Outcome run_ostr(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

struct OnTerminal {
    // stdout on a pipe that is read only once the program has ended, so that a long output
    // holds the program up; without it, stdout shares the terminal with stderr.
    bool hold_stdout = false;
    // Done once, when `when` holds for what the terminal has shown: Ctrl-C typed, or the
    // held stdout's reading end closed, as by a reader that has had enough.
    enum Action { TYPE_CTRL_C, CLOSE_STDOUT };
    std::function<bool(const std::string& shown)> when;
    Action action = TYPE_CTRL_C;
    // When set, bash runs this command line instead of ostr with `args`; $OSTR names the
    // program. For what a pipeline or an inherited signal action makes of it.
    std::string shell;
};

// stderr (and stdout) on a pseudo-terminal of 120 columns, with echo off.
Outcome run_ostr_on_terminal(const std::vector<std::string>& args,
                             const std::filesystem::path& cwd = {}, const OnTerminal& how = {});

}  // namespace ostrel::test
