// What the words after `ostr` ask for. Parsing is kept apart from running so that the
// rules (options anywhere, `--`, bundled short options) read in one place.
#pragma once

#include <string>
#include <vector>

namespace ostrel::cli {

enum class Command { PACK, EXTRACT, LIST, VERIFY, CAT, DIFF, MOUNT, UNMOUNT, SALVAGE };

// The name that stands for standard input or output in place of an archive.
inline constexpr const char* STREAM = "-";

struct Invocation {
    Command command = Command::PACK;
    // As many as the command takes, with defaults filled in: pack's ARCHIVE and extract's
    // and salvage's FOLDER. Extract's chosen PATHs follow its FOLDER.
    std::vector<std::string> operands;
    bool long_listing = false;    // -l, --long
    bool null_ended = false;      // -0, --null
    bool quiet = false;           // -q, --quiet
    bool sha256_lines = false;    // --sha256
    bool keep_old_files = false;  // -k, --keep-old-files
    bool keep_damaged = false;    // --keep-damaged
    std::string files_from;       // -T, --files-from; "" when not given
    bool no_sync = false;         // --no-sync
    std::string sort = "name";    // --sort: "name" or "none"
    bool verbose = false;         // -v, --verbose
    bool foreground = false;      // -f, --foreground
    bool force = false;           // --force
    bool exact_bytes = false;     // --bytes
    // pack -o ARCHIVE PATH...: the archive, the operands then being the PATHs; "" without -o.
    std::string output;
    // pack's ARCHIVE or extract's FOLDER was named after the other operand, not given.
    bool derived_operand = false;
    // pack writes a compressed archive: --zstd, or an ARCHIVE named *.ostr.zst; at `level`.
    bool compressed = false;
    bool zstd = false;  // --zstd
    int level = 0;      // --level; 0 where not given
};

// Whether a name is that of a compressed archive, which pack then writes, as tar -a does.
inline bool compressed_name(const std::string& name) {
    return name.size() > 9 && name.ends_with(".ostr.zst");
}

struct ParsedArguments {
    enum Kind { RUN, HELP, VERSION, USAGE_ERROR } kind = RUN;
    Invocation invocation;  // for RUN
    std::string error;      // for USAGE_ERROR: what was wrong, without the program's name
};

// Options may come before or after the command name and are read in order, so that
// `--help` or `--version` answers as soon as it is met, as the usual tools do. Short
// options bundle (`-lq0`). After `--` every word is the command or an operand.
ParsedArguments parse_arguments(const std::vector<std::string>& arguments);

// The whole help, for stdout, and the short reminder that follows a usage error on stderr.
extern const char* const HELP_TEXT;
extern const char* const USAGE_TEXT;

}  // namespace ostrel::cli
