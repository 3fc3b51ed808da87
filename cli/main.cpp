// ostr: the codec's operations from a terminal or a script. Output for people goes to
// stdout, failures to stderr after "ostr: ", and the exit status is 0 on success, 1 when
// the operation fails and 2 when the command line is wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/mount.h"
#include "cli/progress_line.h"
#include "codec/archive.h"
#include "front/room.h"
#include "front/texts.h"

namespace ostrel::cli {
namespace {

constexpr int FAILED = 1;
constexpr int USAGE = 2;
// diff's statuses, as diff(1) has them.
constexpr int DIFFERENT = 1;
constexpr int TROUBLE = 2;

constexpr const char* DIGEST_FAILURE_LEFT =
    "The file is left in place with its bad content, and the entries after it were not "
    "extracted";

constexpr const char* SALVAGE_HINT = "ostr salvage can recover the entries after the damage\n";

// Extraction's words for a cut archive are the window's, which blame the entry or the end of
// the file; this says what happened.
constexpr const char* CUT_SHORT_LEFT =
    "The archive was cut short: the files before the cut are extracted, and the one it ends in "
    "is left as far as it goes";

const std::string STANDARD_INPUT = "standard input";
const std::string STANDARD_OUTPUT = "standard output";

// The one line of the progress line's verb; none for the commands whose output is the
// product and is read from the same terminal.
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
        case Command::DIFF:
            return "comparing";
        case Command::SALVAGE:
            return "salvaging";
        case Command::CAT:
        case Command::MOUNT:
        case Command::UNMOUNT:
            return nullptr;
    }
    return nullptr;
}

const char* command_name(Command command) {
    switch (command) {
        case Command::PACK:
            return "pack";
        case Command::EXTRACT:
            return "extract";
        case Command::LIST:
            return "list";
        case Command::VERIFY:
            return "verify";
        case Command::CAT:
            return "cat";
        case Command::DIFF:
            return "diff";
        case Command::MOUNT:
            return "mount";
        case Command::UNMOUNT:
            return "unmount";
        case Command::SALVAGE:
            return "salvage";
    }
    return "";
}

bool is_pipe(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The lines of sha256sum: "<hex>  <name>", where a name holding a backslash, a newline or
// a carriage return is written with \\, \n and \r and the line starts with a backslash,
// which is how sha256sum -c knows to read it back.
std::string sha256_line(const std::string& hex, const std::string& path, bool raw) {
    if (raw) return hex + "  " + path + '\0';
    std::string name;
    bool escaped = false;
    for (char c : path) {
        const char* with = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        escaped = escaped || with;
        name += with ? with : std::string(1, c);
    }
    return (escaped ? "\\" : "") + hex + "  " + name + '\n';
}

// The PATHs in a --files-from list: one a line, or NUL-separated; empty ones count for
// nothing, so that a last newline or NUL is not a path.
std::vector<std::string> read_paths(const std::string& file, bool null_separated) {
    int fd = STDIN_FILENO;
    std::optional<int> opened;
    if (file != STREAM) {
        opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (*opened < 0) throw std::runtime_error(escape_path(file) + ": " + std::strerror(errno));
        fd = *opened;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            if (opened) ::close(*opened);
            throw std::runtime_error(escape_path(file) + ": " + std::strerror(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (opened) ::close(*opened);
    std::vector<std::string> paths;
    const char separator = null_separated ? '\0' : '\n';
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) paths.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return paths;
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

// What packing `folder` will read, as the packer walks it: regular files and links to them,
// no link to a folder followed. Only an estimate for a progress line: what can't be read or
// changes meanwhile makes it off, never wrong in what is packed.
std::uint64_t content_size(const std::string& folder, const std::stop_token& stop) {
    namespace fs = std::filesystem;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (stop.stop_requested()) return total;
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

// The codec's packing failures start with the main window's words; here the failure says
// what failed, as extraction's does.
std::string in_our_words(const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    if (!error || error->prefix() != PACKING_FAILED) return e.what();
    return "Packing failed: " + error->inner();
}

using front::counted;

// What a compressed archive came to, against the archive it holds: "compressed to 31% of
// 337.2 MiB"; "" where the archive is not compressed or its sizes are not known.
std::string compression_of(std::uint64_t compressed, std::uint64_t archive) {
    if (compressed == 0 || archive == 0) return "";
    const double share = 100.0 * static_cast<double>(compressed) / static_cast<double>(archive);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%%", share);
    return std::string("compressed to ") + percent + " of " + front::human_bytes(static_cast<double>(archive));
}

// Runs one command and returns its exit status. Every message on stderr goes through
// report(), which takes the progress line off the screen first and lets what stdout holds
// out before it, so that entries listed before a failure show above its text.
class CommandRun {
  public:
    explicit CommandRun(const Invocation& invocation) : invocation_(invocation) {
        const char* verb = verb_of(invocation.command);
        // A listing is quick, and its output is what was asked for: a line on a terminal that
        // a reader of that output (`ostr list a.ostr | head -1`) shares would only get in the
        // way of what the reader prints. diff's lines, on a pipe, may go to such a reader.
        bool shown = verb && !invocation.quiet && invocation.command != Command::LIST &&
                     ::isatty(STDERR_FILENO) &&
                     !(invocation.command == Command::DIFF && is_pipe(STDOUT_FILENO));
        if (shown) {
            progress_.emplace(verb);
            stdout_on_terminal_ = ::isatty(STDOUT_FILENO);
        }
    }

    int exit_status() {
        // An archive is bytes no terminal should be fed; refused before anything is read.
        if (invocation_.command == Command::PACK && invocation_.output.empty() &&
            invocation_.operands[1] == STREAM && ::isatty(STDOUT_FILENO)) {
            std::fprintf(stderr,
                         "ostr: pack: standard output is a terminal; redirect it to a file or "
                         "a pipe, or name the ARCHIVE\n");
            return USAGE;
        }
        // Nor is a person at the keyboard an archive: reading one from them would wait in
        // silence.
        if (invocation_.command != Command::PACK && invocation_.operands[0] == STREAM &&
            ::isatty(STDIN_FILENO)) {
            std::fprintf(stderr,
                         "ostr: %s: standard input is a terminal; redirect it from a file or "
                         "a pipe, or name the ARCHIVE\n",
                         command_name(invocation_.command));
            return USAGE;
        }
        const int failed = invocation_.command == Command::DIFF ? TROUBLE : FAILED;
        int status = 0;
        try {
            status = run_command();
        } catch (const std::exception& e) {
            report(in_our_words(e));
            status = failed;
        }
        if (progress_) progress_->clear();
        // A listing that a full disk cut short must not pass for a whole one.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            report(std::string("standard output: ") + std::strerror(errno));
            status = failed;
        }
        return status;
    }

  private:
    int run_command() {
        const auto& operands = invocation_.operands;
        ProgressObserver* observer = progress_ ? &*progress_ : nullptr;
        const bool streamed = operands[0] == STREAM;
        switch (invocation_.command) {
            case Command::PACK:
                return pack(observer);
            case Command::EXTRACT:
                return extract(observer);
            case Command::LIST:
                return list(operands[0], observer);
            case Command::VERIFY:
                return verify(operands[0], observer);
            case Command::CAT: {
                bool found = streamed ? fd_entry_to_fd(STDIN_FILENO, STANDARD_INPUT, operands[1],
                                                       STDOUT_FILENO)
                                      : binary_entry_to_fd(operands[0], operands[1], STDOUT_FILENO);
                if (found) return 0;
                report("Not in the archive: " + escape_path(operands[1]));
                return FAILED;
            }
            case Command::DIFF:
                return diff(observer);
            case Command::SALVAGE:
                return salvage(observer);
            case Command::MOUNT:
            case Command::UNMOUNT:
                break;  // run by mount_command, before any of this
        }
        return FAILED;
    }

    int pack(ProgressObserver* observer) {
        const auto& operands = invocation_.operands;
        const bool selection = !invocation_.output.empty();
        const std::string& archive = selection ? invocation_.output : operands[1];
        // The total for the progress line, counted beside the packing rather than before it,
        // so that the packing starts at once; the line says "of ?" until the count is in.
        std::jthread counting;
        if (progress_) {
            progress_->expect_total();
            std::vector<std::string> sources(operands.begin(),
                                             selection ? operands.end() : operands.begin() + 1);
            counting = std::jthread([this, sources](std::stop_token stop) {
                std::uint64_t total = 0;
                for (const std::string& source : sources) total += content_size(source, stop);
                if (!stop.stop_requested()) progress_->total_known(total);
            });
        }
        PackReport not_kept;
        PackOptions options;
        options.sync = !invocation_.no_sync;
        options.order = invocation_.sort == "none" ? EntryOrder::LISTING : EntryOrder::NAME;
        options.report = &not_kept;
        std::array<std::uint8_t, 32> digest{};
        if (invocation_.verbose) options.archive_digest = &digest;
        if (invocation_.compressed) options.compression_level = invocation_.level;
        const bool streamed = archive == STREAM;
        if (streamed) {
            folder_to_fd(operands[0], STDOUT_FILENO, STANDARD_OUTPUT, options, observer);
        } else {
            // Replacing an archive is what pack is for; replacing a file the user wrote, as
            // `ostr pack photos notes.txt` meant to add notes.txt would, is a slip. An empty
            // file holds nothing to lose.
            struct stat st;
            if (!invocation_.force && ::stat(archive.c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && st.st_size > 0 && !starts_as_archive(archive) &&
                !starts_as_compressed_archive(archive)) {
                report(escape_path(archive) +
                       " is not an Ostrel archive; not replaced (use --force)");
                return FAILED;
            }
            // The old archive stays whole until the new one is.
            options.output = OutputMode::REPLACE_ATOMICALLY;
            if (selection)
                paths_to_binary(operands, archive, options, observer);
            else
                folder_to_binary(operands[0], archive, options, observer);
        }
        if (progress_) progress_->clear();
        // Told once the archive is whole: a failed packing has lost nothing yet.
        if (!invocation_.quiet)
            for (const std::string& line : not_kept_lines(not_kept)) report(line);
        if (invocation_.verbose) {
            // Where the archive itself is on standard output, the line can't go there.
            std::fprintf(streamed ? stderr : stdout, "SHA-256 of the archive: %s\n",
                         lowercase_hex(digest).c_str());
        }
        return 0;
    }

    int extract(ProgressObserver* observer) {
        const auto& operands = invocation_.operands;
        ExtractOptions options;
        options.sync = !invocation_.no_sync;
        options.chosen.assign(operands.begin() + 2, operands.end());
        if (!invocation_.files_from.empty()) {
            std::vector<std::string> listed =
                read_paths(invocation_.files_from, invocation_.null_ended);
            // A list that names nothing chooses nothing, where no choice would take all;
            // the archive is still read and checked as for any choice, so that a missing
            // or broken one fails.
            options.nothing_chosen = true;
            options.chosen.insert(options.chosen.end(), listed.begin(), listed.end());
        }
        options.keep_old_files = invocation_.keep_old_files;
        // A folder named after the archive that is there already is most likely the tree
        // the archive was made from, edited since: writing into it would replace the edits.
        // A FOLDER the user names, or -k, says they mean to extract into what is there.
        struct stat st;
        if (invocation_.derived_operand && !invocation_.keep_old_files &&
            ::lstat(operands[1].c_str(), &st) == 0) {
            report(escape_path(operands[1]) + " exists; name a folder to extract into");
            return FAILED;
        }
        // Room for the whole archive is looked for before anything is written; a stream's
        // size is not known until it has been read, and chosen entries may need far less.
        if (operands[0] != STREAM && options.chosen.empty() && !options.nothing_chosen) {
            const std::optional<front::Contents> needed = front::contents_of(operands[0]);
            const std::optional<std::string> refusal =
                needed ? front::lacking_room(operands[0], needed->bytes, operands[1]) : std::nullopt;
            if (refusal) {
                report(EXTRACTION_FAILED + *refusal);
                return FAILED;
            }
        }
        std::vector<std::string> missing;
        try {
            missing =
                operands[0] == STREAM
                    ? fd_to_folder(STDIN_FILENO, STANDARD_INPUT, operands[1], options, observer)
                    : binary_to_folder(operands[0], operands[1], options, observer);
        } catch (const ConversionError& e) {
            // The codec's text names the file; what it leaves behind is for the user to hear.
            report(e.what());
            if (e.kind() == ErrorKind::DIGEST_MISMATCH) report(DIGEST_FAILURE_LEFT);
            if (e.kind() == ErrorKind::CUT_SHORT) report(CUT_SHORT_LEFT);
            return FAILED;
        }
        // Named once the rest is out, so that one wrong name costs none of the others.
        for (const std::string& path : missing) report("Not in the archive: " + escape_path(path));
        return missing.empty() ? 0 : FAILED;
    }

    int diff(ProgressObserver* observer) {
        const auto& operands = invocation_.operands;
        auto on_difference = [&](const Difference& difference) {
            if (invocation_.quiet) return;
            if (progress_ && stdout_on_terminal_) progress_->clear();
            std::string line(1, static_cast<char>(difference.kind));
            line += ' ';
            line += invocation_.null_ended ? difference.path : escape_path(difference.path);
            line += invocation_.null_ended ? '\0' : '\n';
            std::fwrite(line.data(), 1, line.size(), stdout);
        };
        DiffSummary summary =
            operands[0] == STREAM
                ? diff_fd(STDIN_FILENO, STANDARD_INPUT, operands[1], on_difference, observer)
                : diff_binary(operands[0], operands[1], on_difference, observer);
        if (!summary.end_marker) report(std::string("warning: ") + NO_END_MARKER);
        return summary.differences == 0 ? 0 : DIFFERENT;
    }

    int list(const std::string& archive, ProgressObserver* observer) {
        bool left_out = false;
        auto on_entry = [&](const ArchiveEntry& entry) {
            // A NUL inside a path would split it in two for the reader of --null output,
            // and no file name holds one for sha256sum -c to find; leaving the entry
            // out, said on stderr, fails the listing instead of lying.
            const bool raw = invocation_.null_ended || invocation_.sha256_lines;
            if (raw && entry.path.find('\0') != std::string::npos) {
                report(escape_path(entry.path) + ": holds a NUL byte, left out of the " +
                       (invocation_.sha256_lines ? "--sha256" : "--null") + " listing");
                left_out = true;
                return;
            }
            // The line need only make way where the listing goes to the same screen.
            if (progress_ && stdout_on_terminal_) progress_->clear();
            if (invocation_.sha256_lines) {
                std::string line =
                    sha256_line(lowercase_hex(entry.digest), entry.path, invocation_.null_ended);
                std::fwrite(line.data(), 1, line.size(), stdout);
                return;
            }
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
        };
        ListSummary summary = archive == STREAM
                                  ? list_fd(STDIN_FILENO, STANDARD_INPUT, on_entry, observer)
                                  : list_binary(archive, on_entry, observer);
        if (!summary.end_marker) report(std::string("warning: ") + NO_END_MARKER);
        // A word for people, so on stderr with the others: every line on stdout is an
        // entry's, for the scripts that read them.
        const std::string compression = compression_of(summary.compressed_size, summary.archive_size);
        if (invocation_.long_listing && !invocation_.quiet && !compression.empty()) {
            if (progress_) progress_->clear();
            std::fflush(stdout);
            std::fprintf(stderr, "%c%s\n", std::toupper(compression[0]), compression.c_str() + 1);
        }
        return left_out ? FAILED : 0;
    }

    int verify(const std::string& archive, ProgressObserver* observer) {
        auto on_corrupt = [&](const std::string& path) {
            report("File corruption detected in " + escape_path(path));
        };
        VerifySummary summary;
        try {
            summary = archive == STREAM
                          ? verify_fd(STDIN_FILENO, STANDARD_INPUT, on_corrupt, observer)
                          : verify_binary(archive, on_corrupt, observer);
        } catch (const Error& e) {
            report(e.what());
            // Only a file can be scanned; the framing fault is found again, and a valid
            // entry after it, by salvage's own scan.
            // A cut leaves nothing after it to scan for: the words say what is whole.
            if (e.kind() != ErrorKind::CUT_SHORT && archive != STREAM && salvage_would_help(archive)) {
                std::fflush(stdout);
                std::fputs(SALVAGE_HINT, stderr);
            }
            return FAILED;
        }
        // Extraction takes such an archive entry by entry, but verify vouches for it whole.
        require_end_marker(summary);
        if (progress_) progress_->clear();
        if (!invocation_.quiet) {
            std::string compression = compression_of(summary.compressed_size, summary.archive_size);
            if (!compression.empty()) compression = ", " + compression;
            std::printf("OK: %s, %s%s\n", counted(summary.files, "file", "files").c_str(),
                        (invocation_.exact_bytes
                             // Ungrouped: scripts read it.
                             ? std::to_string(summary.bytes) + (summary.bytes == 1 ? " byte" : " bytes")
                             : front::size_for_people(summary.bytes))
                            .c_str(),
                        compression.c_str());
        }
        return 0;
    }

    int salvage(ProgressObserver* observer) {
        const auto& operands = invocation_.operands;
        SalvageOptions options;
        options.keep_damaged = invocation_.keep_damaged;
        options.sync = !invocation_.no_sync;
        const SalvageSummary summary = salvage_binary(operands[0], operands[1], options, observer);
        if (progress_) progress_->clear();
        // What was lost, in archive order, once the rest is out.
        // An entry not written is a failure, said on stderr; the rest is the report.
        for (const SalvageLoss& loss : summary.losses) {
            if (loss.kind == SalvageLoss::NOT_WRITTEN)
                report(describe_loss(loss));
            else
                std::printf("%s\n", describe_loss(loss).c_str());
        }
        if (summary.scan_limited)
            std::printf("The scan over the damage stopped at its limit; the rest of the archive "
                        "is counted as unreadable\n");
        if (!invocation_.quiet) {
            std::string line = "Recovered " +
                               front::recovered_count(summary.recovered, summary.files, summary.counted) +
                               " (" + front::grouped(summary.damaged) + " corrupt, " +
                               counted(summary.unreadable_bytes, "byte", "bytes") + " unreadable)";
            if (!summary.counted)
                line += summary.unreadable_bytes > 0
                            ? "; how many files the unreadable bytes held can't be known"
                            : "; how many files followed the cut can't be known";
            std::printf("%s\n", line.c_str());
        }
        return summary.lost() ? FAILED : 0;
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
    // A file-size limit (ulimit -f) then fails the write that meets it with "File too
    // large", which is reported and leaves the files before it, rather than ending the
    // process with a core dump halfway through a file.
    std::signal(SIGXFSZ, SIG_IGN);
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
            if (parsed.invocation.command == Command::MOUNT ||
                parsed.invocation.command == Command::UNMOUNT)
                return mount_command(parsed.invocation);
            return CommandRun(parsed.invocation).exit_status();
    }
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "ostr: standard output: %s\n", std::strerror(errno));
    return FAILED;
}
