/*
 * Turns the words after the program's name into a ParsedArguments, guided by one constant table of
 * commands with their operand counts and one of options with the commands each applies to.
 * parse_arguments walks the words once, left to right, filling an Invocation and noting the
 * options it meets. Rules that depend on the command wait until the walk is over, because an
 * option may come before the command it belongs to. A second operand left out of pack or extract
 * is derived last, once the other checks have passed. Nothing is opened or printed here: errors go
 * back to the caller as text.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "codec/archive.h"

namespace ostrel::cli {

// Written by hand, not built from COMMANDS and OPTIONS, so a change to either table has to be
// repeated here and in USAGE_TEXT. The header's extern declaration gives both constants external
// linkage; a namespace-scope const would otherwise be local to this file.
const char* const HELP_TEXT =
    "Usage: ostr [OPTION]... COMMAND [OPTION]... OPERAND...\n"
    "Pack a folder into one .ostr archive, extract one, list its entries or verify it.\n"
    "\n"
    "Commands:\n"
    "  pack FOLDER [ARCHIVE]   pack every file under FOLDER into ARCHIVE, by default\n"
    "                          FOLDER's name with .ostr, in the current folder\n"
    "  extract ARCHIVE [FOLDER [PATH]...]\n"
    "                          check ARCHIVE and write its files under FOLDER, by default\n"
    "                          ARCHIVE's name without .ostr, in the current folder; with\n"
    "                          PATHs, only the entries that are or lie under one of them\n"
    "  list ARCHIVE            print the path of every entry, in archive order\n"
    "  verify ARCHIVE          check everything extraction checks, writing nothing\n"
    "  cat ARCHIVE PATH        write the entry PATH's content to standard output, then\n"
    "                          check its digest; of a PATH stored twice, the last\n"
    "  diff ARCHIVE FOLDER     compare FOLDER with ARCHIVE by SHA-256: one line for each\n"
    "                          path that differs, M (content), D (missing from FOLDER),\n"
    "                          A (added in FOLDER) or T (a folder for a file or back)\n"
    "\n"
    "An ARCHIVE of '-' is standard output for pack and standard input for the others.\n"
    "\n"
    "Options, before or after the command:\n"
    "  -l, --long     list: put each entry's size in bytes and SHA-256 before its path\n"
    "      --sha256   list: print the lines sha256sum prints, for sha256sum -c\n"
    "  -0, --null     list, diff: end each path with a NUL byte instead of a newline,\n"
    "                 and print it as stored instead of escaping it;\n"
    "                 extract: the --files-from list is NUL-separated\n"
    "  -T, --files-from FILE\n"
    "                 extract: read the PATHs from FILE, one a line ('-': standard input);\n"
    "                 a list that names none extracts nothing, but checks ARCHIVE\n"
    "  -k, --keep-old-files\n"
    "                 extract: fail on a file that exists already, leaving it as it is\n"
    "  -q, --quiet    print no progress line, no summary after verify, and no lines\n"
    "                 from diff, which then only sets its exit status\n"
    "      --no-sync  pack, extract: report success without waiting for the disk, so a\n"
    "                 power cut soon after may still lose what was written\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "  --             end the options, so that operands may start with '-'\n"
    "\n"
    "Examples:\n"
    "  ostr pack photos - | zstd -T0 > photos.ostr.zst\n"
    "  zstd -dc photos.ostr.zst | ostr extract - restored\n"
    "  ssh host ostr pack dir - | ostr extract - here\n"
    "  ostr extract photos.ostr out 2026/june\n"
    "  ostr diff photos.ostr photos\n"
    "  ostr list --sha256 photos.ostr > SUMS && (cd photos && sha256sum -c ../SUMS)\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 for a usage error;\n"
    "diff: 0 when the two are the same, 1 when they differ, 2 on trouble.\n";

// main prints this straight after the error's own line, so it starts without a newline and ends
// with one.
const char* const USAGE_TEXT =
    "Usage: ostr [-q] [--no-sync] pack FOLDER [ARCHIVE]\n"
    "       ostr [-q] [--no-sync] extract [-k] [-T FILE [-0]] ARCHIVE [FOLDER [PATH]...]\n"
    "       ostr [-q] list [-l|--long|--sha256] [-0|--null] ARCHIVE\n"
    "       ostr [-q] verify ARCHIVE\n"
    "       ostr cat ARCHIVE PATH\n"
    "       ostr [-q] diff [-0|--null] ARCHIVE FOLDER\n"
    "Try 'ostr --help' for more information.\n";

namespace {

struct CommandInfo {
    std::string_view name;
    Command command;
    std::size_t least;  // operands it needs, defaults aside
    std::size_t most;   // operands it takes; SIZE_MAX for extract's PATHs
    // Names for error messages, by operand position. With too few operands, the count given is the
    // index of the first one missing, so `least` must not exceed the two names held here.
    std::array<std::string_view, 2> operands;
};

// The size must match the rows: a spare element would have an empty name, and an empty word on the
// command line would match it.
constexpr std::array<CommandInfo, 6> COMMANDS{{
    {"pack", Command::PACK, 1, 2, {"FOLDER", "ARCHIVE"}},
    {"extract", Command::EXTRACT, 1, SIZE_MAX, {"ARCHIVE", "FOLDER"}},
    {"list", Command::LIST, 1, 1, {"ARCHIVE", ""}},
    {"verify", Command::VERIFY, 1, 1, {"ARCHIVE", ""}},
    {"cat", Command::CAT, 2, 2, {"ARCHIVE", "PATH"}},
    {"diff", Command::DIFF, 2, 2, {"ARCHIVE", "FOLDER"}},
}};

// An option, and the commands it applies to ("" for all of them).
struct OptionInfo {
    // The key that option_of() and the switch in apply() go by, so it must be unique even among
    // options that have only a long name.
    char letter;  // what the long name stands for; not every one has a short form
    std::string_view long_name;
    // False makes the parser refuse the letter as typed: 's' identifies --sha256, yet `-s` is an
    // unknown option.
    bool short_form;
    bool takes_value;
    // Wording for the error message only; the check itself reads `commands`, so the two must be
    // kept in step.
    std::string_view applies_to;  // "list", "list, diff and extract", ...
    std::array<Command, 3> commands;
    // How many slots of `commands` count; 0 means the option goes with every command. Unfilled
    // slots hold the enum's zero value, which is PACK, so without this count --long would seem to
    // apply to pack.
    std::size_t command_count;
};

// A new row needs its case in apply() as well; without one the option would be accepted and do
// nothing.
constexpr std::array<OptionInfo, 9> OPTIONS{{
    {'h', "--help", true, false, "", {}, 0},
    {'V', "--version", true, false, "", {}, 0},
    {'q', "--quiet", true, false, "", {}, 0},
    {'l', "--long", true, false, "list", {Command::LIST}, 1},
    {'s', "--sha256", false, false, "list", {Command::LIST}, 1},
    {'0',
     "--null",
     true,
     false,
     "list, diff and extract",
     {Command::LIST, Command::DIFF, Command::EXTRACT},
     3},
    {'k', "--keep-old-files", true, false, "extract", {Command::EXTRACT}, 1},
    {'T', "--files-from", true, true, "extract", {Command::EXTRACT}, 1},
    {'S', "--no-sync", false, false, "", {}, 0},
}};

// Finds long-only options too, so a caller reading short options must still check short_form.
// Returns null for an unknown letter.
const OptionInfo* option_of(char letter) {
    for (const OptionInfo& option : OPTIONS)
        if (option.letter == letter) return &option;
    return nullptr;
}

// Gives "-l/--long" where there is a short form, and just "--sha256" where there is none.
std::string names_of(const OptionInfo& option) {
    std::string names = option.short_form ? std::string("-") + option.letter + "/" : "";
    return names + std::string(option.long_name);
}

// A word the user typed, shown back so that no byte of it can disturb the terminal.
std::string quoted(std::string_view word) {
    if (word.empty()) return "''";
    std::string text = "'";
    text += escape_path(word);
    return text += "'";
}

// The invocation stays at its defaults, so a failed parse hands back nothing half filled.
ParsedArguments usage_error(std::string error) {
    return {ParsedArguments::USAGE_ERROR, {}, std::move(error)};
}

// The last component of a path given on the command line, without trailing slashes.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b//" is "a/b" by now and yields "b". "/" keeps its single slash and yields an empty name,
    // which default_operand refuses for both commands.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// pack's ARCHIVE and extract's FOLDER where they are left out: named after the other
// operand, in the current folder, as a file manager's "Compress" and "Extract Here" would.
std::optional<std::string> default_operand(Command command, const std::string& given) {
    // A view into `given`, so each successful return below copies it into a string of its own.
    std::string_view name = last_component(given);
    if (command == Command::PACK) {
        // "trips/photos/" gives "photos.ostr", but ".", ".." and "/" offer no name to build on,
        // and "-" stands for a stream.
        if (name.empty() || name == "." || name == ".." || name == "/" || given == STREAM)
            return std::nullopt;
        return std::string(name) + ".ostr";
    }
    constexpr std::string_view SUFFIX = ".ostr";
    // "backup/photos.ostr" goes on to give "photos". A bare ".ostr" would leave an empty folder
    // name, and "-" lacks the suffix, so extracting from standard input needs its FOLDER spelled
    // out.
    if (!name.ends_with(SUFFIX) || name.size() == SUFFIX.size()) return std::nullopt;
    name.remove_suffix(SUFFIX.size());
    // "..ostr" and "...ostr" would otherwise name the current folder and its parent.
    if (name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& arguments) {
    Invocation invocation;
    // Null until the command word is met, which is how the loop tells that word from an operand.
    const CommandInfo* command = nullptr;
    bool options_ended = false;
    // In the order typed, so that of several misplaced options the first is the one reported.
    std::vector<const OptionInfo*> given;

    // Returns the kind an option settles at once (help, version), or nullopt to go on.
    auto apply = [&](const OptionInfo& option,
                     const std::string& value) -> std::optional<ParsedArguments::Kind> {
        given.push_back(&option);
        switch (option.letter) {
            // Settling here means that words after --help are not even looked at, while an unknown
            // option before it has already ended the parse with an error.
            case 'h':
                return ParsedArguments::HELP;
            case 'V':
                return ParsedArguments::VERSION;
            case 'q':
                invocation.quiet = true;
                break;
            case 'l':
                invocation.long_listing = true;
                break;
            case 's':
                invocation.sha256_lines = true;
                break;
            case '0':
                invocation.null_ended = true;
                break;
            case 'k':
                invocation.keep_old_files = true;
                break;
            case 'T':
                // Given twice, the last one wins. The value is never empty here, so an empty
                // files_from reliably means the option was absent.
                invocation.files_from = value;
                break;
            case 'S':  // --no-sync, which has no short form
                invocation.no_sync = true;
                break;
        }
        return std::nullopt;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A lone "-" is an operand: standard input or output.
        if (!options_ended && word.size() > 1 && word[0] == '-') {
            // Only the first "--" is dropped; a later one is taken as the command or an operand
            // like any other word.
            if (word == "--") {
                options_ended = true;
                continue;
            }
            // The value of the option that takes one: what follows it in the same word,
            // or else the next word, whatever it looks like.
            auto value_after = [&](std::string rest, std::string& value) -> bool {
                // Advances the outer loop's own index, so the word taken as a value is not read
                // again as an option or operand: `-T -q` names a file "-q".
                if (rest.empty() && i + 1 < arguments.size()) rest = arguments[++i];
                value = std::move(rest);
                return !value.empty();
            };
            if (word[1] == '-') {
                std::string name = word, value;
                std::size_t equals = word.find('=');
                // Cut at the first '=' only, so `--files-from=a=b` names the file "a=b".
                if (equals != std::string::npos) name = word.substr(0, equals);
                const OptionInfo* found = nullptr;
                for (const OptionInfo& option : OPTIONS)
                    if (name == option.long_name) found = &option;
                // Long names must match in full, and a value on an option that takes none, as in
                // `--quiet=1`, is refused with the whole word shown.
                if (!found || (equals != std::string::npos && !found->takes_value))
                    return usage_error("unknown option " + quoted(word));
                if (found->takes_value &&
                    !value_after(equals == std::string::npos ? "" : word.substr(equals + 1), value))
                    return usage_error(names_of(*found) + " needs a FILE");
                if (auto settled = apply(*found, value)) return {*settled, {}, {}};
                continue;
            }
            // In `-q0Tnames`, q and 0 are applied in turn, then T takes "names" as its value and
            // ends the word.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const OptionInfo* found = option_of(word[k]);
                if (!found || !found->short_form)
                    return usage_error("unknown option " + quoted(std::string("-") + word[k]));
                std::string value;
                if (found->takes_value) {
                    if (!value_after(word.substr(k + 1), value))
                        return usage_error(names_of(*found) + " needs a FILE");
                    // The rest of this word was the value, or the word was used up; either way no
                    // letters are left to read.
                    k = word.size();
                }
                if (auto settled = apply(*found, value)) return {*settled, {}, {}};
            }
            continue;
        }
        if (!command) {
            for (const CommandInfo& info : COMMANDS)
                if (word == info.name) command = &info;
            if (!command) return usage_error("unknown command " + quoted(word));
            invocation.command = command->command;
            continue;
        }
        invocation.operands.push_back(word);
    }

    if (!command) return usage_error("missing command");
    const std::string name(command->name);
    auto& operands = invocation.operands;
    // `ostr diff a.ostr` has one operand, so index 1 gives "diff: missing FOLDER". Since every
    // command needs at least one operand, operands[0] exists in all the checks below.
    if (operands.size() < command->least)
        return usage_error(name + ": missing " + std::string(command->operands[operands.size()]));
    // operands[most] is the first surplus word. For extract `most` is SIZE_MAX, so this never
    // holds.
    if (operands.size() > command->most)
        return usage_error(name + ": unexpected operand " + quoted(operands[command->most]));
    // `ostr -l pack photos` fails here with "pack: -l/--long applies only to list".
    for (const OptionInfo* option : given) {
        const auto* end = option->commands.begin() + option->command_count;
        if (option->command_count > 0 &&
            std::find(option->commands.begin(), end, command->command) == end)
            return usage_error(name + ": " + names_of(*option) + " applies only to " +
                               std::string(option->applies_to));
    }
    if (invocation.long_listing && invocation.sha256_lines)
        return usage_error(name + ": -l/--long and --sha256 are two different listings");
    // For list and diff, -0 shapes the output and stands alone; for extract it only says how the
    // list of PATHs is split, so it needs a list.
    if (command->command == Command::EXTRACT && invocation.null_ended &&
        invocation.files_from.empty())
        return usage_error(name + ": -0/--null applies only to the list of -T/--files-from");
    if (command->command == Command::EXTRACT && invocation.files_from == STREAM &&
        operands[0] == STREAM)
        return usage_error(name + ": standard input can't hold both the archive and the PATHs");
    // Only pack and extract get here with one operand, as cat and diff need two. Extract's PATHs
    // can't follow a default FOLDER: in `extract a.ostr june`, "june" is the FOLDER.
    if (operands.size() == 1 && command->most > 1) {
        std::optional<std::string> other = default_operand(command->command, operands[0]);
        if (!other)
            return usage_error(name + ": missing " + std::string(command->operands[1]) +
                               (command->command == Command::PACK
                                    ? ", which FOLDER has no name to give"
                                    : ", which only an ARCHIVE ending in .ostr names"));
        // From here on pack and extract have both operands, which the code that runs them relies
        // on when it indexes the second.
        operands.push_back(*other);
    }
    return {ParsedArguments::RUN, std::move(invocation), {}};
}

}  // namespace ostrel::cli
