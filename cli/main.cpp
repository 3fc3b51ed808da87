// ostr: the codec's operations from a terminal or a script. Output for people goes to
// stdout, failures to stderr after "ostr: ", and the exit status is 0 on success, 1 when
// the operation fails and 2 when the command line is wrong.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/progress_line.h"
#include "codec/archive.h"

namespace ostrel::cli {
namespace {

constexpr int FAILED = 1;
constexpr int USAGE = 2;

constexpr const char* DIGEST_FAILURE_LEFT =
    "The file is left in place with its bad content, and the entries after it were not "
    "extracted";

const char* verb_of(Command command) {
    switch (command) {
        case Command::PACK:
            return "packing";
        case Command::EXTRACT:
            return "extracting";
        case Command::LIST:
            return "listing";
        case Command::VERIFY:
            return "verifying";
    }
    return "";
}

std::string lowercase_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : digest) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xF];
    }
    return hex;
}

std::string counted(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Runs one command and returns its exit status. Every message on stderr goes through
// report(), which takes the progress line off the screen first and lets what stdout holds
// out before it, so that entries listed before a failure show above its text.
class CommandRun {
  public:
    explicit CommandRun(const Invocation& invocation) : invocation_(invocation) {
        // A listing is quick, and its output is what was asked for: a line on a terminal that
        // a reader of that output (`ostr list a.ostr | head -1`) shares would only get in the
        // way of what the reader prints.
        if (!invocation.quiet && invocation.command != Command::LIST && ::isatty(STDERR_FILENO)) {
            progress_.emplace(verb_of(invocation.command));
            stdout_on_terminal_ = ::isatty(STDOUT_FILENO);
        }
    }

    int exit_status() {
        int status = 0;
        try {
            status = run_command();
        } catch (const std::exception& e) {
            report(e.what());
            status = FAILED;
        }
        if (progress_) progress_->clear();
        // A listing that a full disk cut short must not pass for a whole one.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            report(std::string("standard output: ") + std::strerror(errno));
            status = FAILED;
        }
        return status;
    }

  private:
    int run_command() {
        const auto& operands = invocation_.operands;
        ProgressObserver* observer = progress_ ? &*progress_ : nullptr;
        switch (invocation_.command) {
            case Command::PACK:
                // The old archive stays whole until the new one is.
                folder_to_binary(operands[0], operands[1],
                                 PackOptions{OutputMode::REPLACE_ATOMICALLY, !invocation_.no_sync},
                                 observer);
                return 0;
            case Command::EXTRACT:
                return extract(operands[0], operands[1], observer);
            case Command::LIST:
                return list(operands[0], observer);
            case Command::VERIFY:
                return verify(operands[0], observer);
        }
        return FAILED;
    }

    int extract(const std::string& archive, const std::string& folder, ProgressObserver* observer) {
        try {
            binary_to_folder(archive, folder, ExtractOptions{!invocation_.no_sync}, observer);
        } catch (const ConversionError& e) {
            // The codec's text names the file; what it leaves behind is for the user to hear.
            report(e.what());
            if (std::string_view(e.what()).find(": File corruption detected in ") !=
                std::string_view::npos)
                report(DIGEST_FAILURE_LEFT);
            return FAILED;
        }
        return 0;
    }

    int list(const std::string& archive, ProgressObserver* observer) {
        bool left_out = false;
        ListSummary summary = list_binary(
            archive,
            [&](const ArchiveEntry& entry) {
                // A NUL inside a path would split it in two for the reader of --null output;
                // leaving the entry out, said on stderr, fails the listing instead of lying.
                if (invocation_.null_ended && entry.path.find('\0') != std::string::npos) {
                    report(escape_path(entry.path) +
                           ": holds a NUL byte, left out of the "
                           "--null listing");
                    left_out = true;
                    return;
                }
                // The line need only make way where the listing goes to the same screen.
                if (progress_ && stdout_on_terminal_) progress_->clear();
                if (invocation_.long_listing)
                    std::printf("%" PRIu64 " %s ", entry.size, lowercase_hex(entry.digest).c_str());
                if (invocation_.null_ended) {
                    std::fwrite(entry.path.data(), 1, entry.path.size(), stdout);
                    std::putchar('\0');
                } else {
                    std::string shown = escape_path(entry.path);
                    shown += '\n';
                    std::fwrite(shown.data(), 1, shown.size(), stdout);
                }
            },
            observer);
        if (!summary.end_marker) report(std::string("warning: ") + NO_END_MARKER);
        return left_out ? FAILED : 0;
    }

    int verify(const std::string& archive, ProgressObserver* observer) {
        VerifySummary summary = verify_binary(
            archive,
            [&](const std::string& path) {
                report("File corruption detected in " + escape_path(path));
            },
            observer);
        // Extraction takes such an archive entry by entry, but verify vouches for it whole.
        if (!summary.end_marker)
            throw ConversionError(std::string("Verification failed: ") + NO_END_MARKER);
        if (progress_) progress_->clear();
        if (!invocation_.quiet)
            std::printf("OK: %s, %s\n", counted(summary.files, "file", "files").c_str(),
                        counted(summary.bytes, "byte", "bytes").c_str());
        return 0;
    }

    void report(const std::string& text) {
        if (progress_) progress_->clear();
        std::fflush(stdout);
        std::fprintf(stderr, "ostr: %s\n", text.c_str());
    }

    const Invocation& invocation_;
    InterruptHandlers interrupts_;
    std::optional<ProgressLine> progress_;
    bool stdout_on_terminal_ = false;
};

}  // namespace
}  // namespace ostrel::cli

int main(int argc, char** argv) {
    using namespace ostrel::cli;
    ParsedArguments parsed = parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.kind) {
        case ParsedArguments::HELP:
            std::fputs(HELP_TEXT, stdout);
            break;
        case ParsedArguments::VERSION:
            std::printf("ostr %s\n", OSTREL_VERSION);
            break;
        case ParsedArguments::USAGE_ERROR:
            std::fprintf(stderr, "ostr: %s\n%s", parsed.error.c_str(), USAGE_TEXT);
            return USAGE;
        case ParsedArguments::RUN:
            return CommandRun(parsed.invocation).exit_status();
    }
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "ostr: standard output: %s\n", std::strerror(errno));
    return FAILED;
}
