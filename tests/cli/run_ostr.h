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
};

// stdout and stderr each on a pipe, stdin on /dev/null. An empty `cwd` leaves the test's.
Outcome run_ostr(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

// stdout and stderr both on one pseudo-terminal, echo off, 120 columns wide; everything it
// showed is in `out`, with the terminal's "\r\n" turned back into "\n". When
// `interrupt_when` is given, Ctrl-C is typed once it holds for what has been shown.
Outcome run_ostr_on_terminal(
    const std::vector<std::string>& args, const std::filesystem::path& cwd = {},
    const std::function<bool(const std::string& shown)>& interrupt_when = {});

}  // namespace ostrel::test
