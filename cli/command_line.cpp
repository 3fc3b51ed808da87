/*
 * Turns the words of an ostr command line into an invocation to run, a request for help or the
 * version, or a usage error with its message. One pass over the words sets the options, takes the
 * first other word as the command and gathers the rest as operands. What depends on the command is
 * checked only after that pass, because options may come before it. The checks for missing
 * operands come first, since later ones read operands by position. An operand left out is filled
 * in near the end, from the other one's name.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "codec/archive.h"

namespace ostrel::cli {

// The parser holds the same facts in its own tables and checks, so a change there must be made
// here too: the level's range of 1 to 19 and its default of 3, the two sort orders, and the
// commands each option goes with.
const char* const HELP_TEXT =
    "Usage: ostr [OPTION]... COMMAND [OPTION]... OPERAND...\n"
    "Pack a folder into one .ostr archive, extract one, list its entries or verify it,\n"
    "and get back what a damaged one still holds.\n"
    "\n"
    "Commands:\n"
    "  pack FOLDER [ARCHIVE]   pack every file under FOLDER into ARCHIVE, by default\n"
    "                          FOLDER's name with .ostr (.ostr.zst with --zstd), in the\n"
    "                          current folder\n"
    "  pack -o ARCHIVE PATH... pack files and folders into one ARCHIVE, each under its\n"
    "                          own name, a folder's files below it\n"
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
    "  salvage ARCHIVE [FOLDER]\n"
    "                          write every entry of a damaged ARCHIVE that can be found\n"
    "                          and matches its digest under FOLDER (as for extract),\n"
    "                          replacing nothing, then say what was lost\n"
    "  mount ARCHIVE MOUNTPOINT\n"
    "                          show ARCHIVE's files read-only under MOUNTPOINT, in the\n"
    "                          background; a damaged file fails to open, with an I/O error\n"
    "  unmount MOUNTPOINT      take the mount at MOUNTPOINT down\n"
    "\n"
    "An ARCHIVE of '-' is standard output for pack and standard input for the others\n"
    "but mount and salvage, which read it at any place.\n"
    "An ARCHIVE named *.ostr.zst is packed compressed with zstd, in frames on every core;\n"
    "every command reads a compressed archive wherever it reads one, by its content,\n"
    "and list, cat and mount read only the frames they need.\n"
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
    "      --keep-damaged\n"
    "                 salvage: write an entry whose content doesn't match its digest\n"
    "                 as PATH.damaged instead of leaving it out\n"
    "      --force    pack: replace ARCHIVE even where it is not an Ostrel archive\n"
    "  -o, --output ARCHIVE\n"
    "                 pack: write ARCHIVE from the PATHs that follow\n"
    "      --bytes    verify: give the size in bytes only, \"OK: 3 files, 3003 bytes\",\n"
    "                 for scripts\n"
    "  -q, --quiet    print no progress line, no summary after verify, no line on\n"
    "                 what a compressed archive came to after list -l, no lines on\n"
    "                 what pack does not keep, and no lines from diff, which then\n"
    "                 only sets its exit status\n"
    "      --no-sync  pack, extract, salvage: report success without waiting for the\n"
    "                 disk, so a power cut soon after may still lose what was written\n"
    "      --sort=ORDER\n"
    "                 pack: the order of the entries within each folder: name (the\n"
    "                 default), by the bytes of their names, so that the same tree gives\n"
    "                 the same archive anywhere; or none, as the file system lists them\n"
    "  -v, --verbose  pack: print the archive's SHA-256 once it is written\n"
    "      --zstd     pack: write the archive compressed, whatever its name\n"
    "      --level=N  pack: the zstd level of a compressed archive, 1 to 19 (default 3)\n"
    "  -f, --foreground\n"
    "                 mount: stay in the foreground; Ctrl-C or SIGTERM unmounts\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "  --             end the options, so that operands may start with '-'\n"
    "\n"
    "Examples:\n"
    "  ostr pack photos photos.ostr.zst && ostr cat photos.ostr.zst 2026/beach.jpg > b.jpg\n"
    "  ssh host ostr pack --zstd dir - | ostr extract - here\n"
    "  ostr extract photos.ostr out 2026/june\n"
    "  ostr diff photos.ostr photos\n"
    "  ostr salvage --keep-damaged photos.ostr rescued\n"
    "  ostr mount photos.ostr /mnt/p && grep -r beach /mnt/p; ostr unmount /mnt/p\n"
    "  ostr list --sha256 photos.ostr > SUMS && (cd photos && sha256sum -c ../SUMS)\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 for a usage error;\n"
    "diff: 0 when the two are the same, 1 when they differ, 2 on trouble;\n"
    "salvage: 0 when nothing was lost, 1 when anything was.\n";

// Repeats in prose which options and how many operands each command takes. COMMANDS and OPTIONS
// decide that, and nothing but care keeps the two in step.
const char* const USAGE_TEXT =
    "Usage: ostr [-qv] [--no-sync] [--sort=name|none] pack [--force] [--zstd] [--level=N]\n"
    "                 FOLDER [ARCHIVE]\n"
    "       ostr [-qv] [--no-sync] [--sort=name|none] pack [--force] [--zstd] [--level=N]\n"
    "                 -o ARCHIVE PATH...\n"
    "       ostr [-q] [--no-sync] extract [-k] [-T FILE [-0]] ARCHIVE [FOLDER [PATH]...]\n"
    "       ostr [-q] list [-l|--long|--sha256] [-0|--null] ARCHIVE\n"
    "       ostr [-q] verify [--bytes] ARCHIVE\n"
    "       ostr cat ARCHIVE PATH\n"
    "       ostr [-q] diff [-0|--null] ARCHIVE FOLDER\n"
    "       ostr [-q] [--no-sync] salvage [--keep-damaged] ARCHIVE [FOLDER]\n"
    "       ostr mount [-f] ARCHIVE MOUNTPOINT\n"
    "       ostr unmount MOUNTPOINT\n"
    "Try 'ostr --help' for more information.\n";

namespace {

struct CommandInfo {
    std::string_view name;
    Command command;
    std::size_t least;  // operands it needs, defaults aside
    std::size_t most;   // operands it takes; SIZE_MAX for extract's PATHs
    // Names for the error about a missing operand, indexed by how many were given, so least must
    // not exceed the two held here.
    std::array<std::string_view, 2> operands;
};

// The array's size must equal the number of entries: a slot left over would have an empty name,
// and an empty word on the command line would match it.
constexpr std::array<CommandInfo, 9> COMMANDS{{
    {"pack", Command::PACK, 1, 2, {"FOLDER", "ARCHIVE"}},
    {"extract", Command::EXTRACT, 1, SIZE_MAX, {"ARCHIVE", "FOLDER"}},
    {"list", Command::LIST, 1, 1, {"ARCHIVE", ""}},
    {"verify", Command::VERIFY, 1, 1, {"ARCHIVE", ""}},
    {"cat", Command::CAT, 2, 2, {"ARCHIVE", "PATH"}},
    {"diff", Command::DIFF, 2, 2, {"ARCHIVE", "FOLDER"}},
    {"salvage", Command::SALVAGE, 1, 2, {"ARCHIVE", "FOLDER"}},
    {"mount", Command::MOUNT, 2, 2, {"ARCHIVE", "MOUNTPOINT"}},
    {"unmount", Command::UNMOUNT, 1, 1, {"MOUNTPOINT", ""}},
}};

// An option, and the commands it applies to ("" for all of them).
struct OptionInfo {
    // Also the key that apply() in parse_arguments() switches on, so it must be unique even among
    // the options without a short form.
    char letter;  // what the long name stands for; not every one has a short form
    std::string_view long_name;
    // Where this is false the letter is refused on the command line: --sha256 has the key 's', yet
    // -s is an unknown option.
    bool short_form;
    bool takes_value;
    // Words for the error message only; the check itself reads the array below, so the two must
    // name the same commands.
    std::string_view applies_to;  // "list", "list, diff and extract", ...
    std::array<Command, 3> commands;
    // 0 means every command. The slots past this count are zeroed, which may equal a real command,
    // so a search must stop here.
    std::size_t command_count;
    std::string_view value_name = "a FILE";  // what a usage error says it needs
};

// A new entry needs a larger array size and a case for its letter in apply(); without the case the
// option is accepted and does nothing.
constexpr std::array<OptionInfo, 18> OPTIONS{{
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
    {'r', "--sort", false, true, "pack", {Command::PACK}, 1, "an ORDER"},
    {'v', "--verbose", true, false, "pack", {Command::PACK}, 1},
    {'D', "--keep-damaged", false, false, "salvage", {Command::SALVAGE}, 1},
    {'f', "--foreground", true, false, "mount", {Command::MOUNT}, 1},
    // No -f: that is the mount's, as for every FUSE file system.
    {'F', "--force", false, false, "pack", {Command::PACK}, 1},
    {'b', "--bytes", false, false, "verify", {Command::VERIFY}, 1},
    {'o', "--output", true, true, "pack", {Command::PACK}, 1, "an ARCHIVE"},
    {'z', "--zstd", false, false, "pack", {Command::PACK}, 1},
    {'L', "--level", false, true, "pack", {Command::PACK}, 1, "a LEVEL"},
}};

// The edits (a letter added, dropped or changed, or two swapped) between two words.
std::size_t edits_between(std::string_view a, std::string_view b) {
    // d[i][j] holds the edits between the first i letters of a and the first j of b. The borders
    // compare with an empty word: i letters dropped, or j added.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of dropping a letter, adding one, and keeping or changing one, where
            // keeping costs nothing.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit instead of two changes: for "lsit" and
            // "list" the cell at 3, 3 takes d[1][1] + 1, which is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant: within two edits, and fewer edits than
// the word has letters, so that "x" suggests nothing. None where two are equally near.
const CommandInfo* nearest_command(std::string_view word) {
    const CommandInfo* best = nullptr;
    // One more than the two edits allowed, so that the first candidate must have two or fewer to
    // be taken.
    std::size_t best_edits = 3;
    bool tied = false;
    for (const CommandInfo& info : COMMANDS) {
        const std::size_t edits = edits_between(word, info.name);
        // So many edits would replace the whole word: "li" is two edits from "list" and gets no
        // suggestion, while "lis" is one edit away and does.
        if (edits >= word.size()) continue;
        if (edits < best_edits) {
            best = &info;
            best_edits = edits;
            // A nearer command settles a tie between farther ones.
            tied = false;
        } else if (edits == best_edits) {
            // Also reached at three edits while nothing has been chosen. That does no harm, as
            // best is null then and a nearer command clears the mark.
            tied = true;
        }
    }
    return tied ? nullptr : best;
}

// Finds options without a short form as well, so a caller reading a typed letter must check
// short_form too. Null means that no option has the letter.
const OptionInfo* option_of(char letter) {
    for (const OptionInfo& option : OPTIONS)
        if (option.letter == letter) return &option;
    return nullptr;
}

// Gives "-o/--output", or "--level" alone where there is no short form, as the usage errors show
// it.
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

// Only the kind and the message carry anything; the invocation stays at its defaults.
ParsedArguments usage_error(std::string error) {
    return {ParsedArguments::USAGE_ERROR, {}, std::move(error)};
}

// The last component of a path given on the command line, without trailing slashes.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "photos/" and "a/photos" both give "photos". The root keeps its one slash through the loop
    // above and gives an empty name.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// pack's ARCHIVE and extract's FOLDER where they are left out: named after the other
// operand, in the current folder, as a file manager's "Compress" and "Extract Here" would.
std::optional<std::string> default_operand(Command command, const std::string& given, bool zstd) {
    std::string_view name = last_component(given);
    if (command == Command::PACK) {
        // None of these can name an archive: the root arrives as an empty name, "." and ".." would
        // become "..ostr" and "...ostr", and a stream has no name at all.
        if (name.empty() || name == "." || name == ".." || name == "/" || given == STREAM)
            return std::nullopt;
        return std::string(name) + (zstd ? ".ostr.zst" : ".ostr");
    }
    // Picks how much to cut, so that "photos.ostr.zst" and "photos.ostr" both give "photos". A
    // name with neither ending fails the test that follows.
    std::string_view suffix = name.ends_with(".ostr.zst") ? ".ostr.zst" : ".ostr";
    // An archive named just ".ostr" would leave an empty folder name.
    if (!name.ends_with(suffix) || name.size() == suffix.size()) return std::nullopt;
    name.remove_suffix(suffix.size());
    // "..ostr" would leave "." and "...ostr" would leave "..", and the files would land directly
    // in the current folder or the one above it.
    if (name == "." || name == "..") return std::nullopt;
    return std::string(name);
}

}  // namespace

// Reads from left to right and stops at the first error in the words, or at help or version, so
// that nothing after --help is looked at. An option given twice is applied twice, and its last
// value holds.
ParsedArguments parse_arguments(const std::vector<std::string>& arguments) {
    Invocation invocation;
    const CommandInfo* command = nullptr;
    bool options_ended = false;
    // Kept in the order typed, because the command that each option must suit may still be to
    // come.
    std::vector<const OptionInfo*> given;

    // Returns the kind an option settles at once (help, version), or nullopt to go on.
    auto apply = [&](const OptionInfo& option,
                     const std::string& value) -> std::optional<ParsedArguments::Kind> {
        given.push_back(&option);
        switch (option.letter) {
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
                // An empty string can mean that no list was asked for, because value_after()
                // refuses an empty value; the checks after the loop rely on that. The same goes
                // for output.
                invocation.files_from = value;
                break;
            case 'S':  // --no-sync, which has no short form
                invocation.no_sync = true;
                break;
            case 'r':  // --sort, which has no short form
                invocation.sort = value;
                break;
            case 'v':
                invocation.verbose = true;
                break;
            case 'D':  // --keep-damaged, which has none either
                invocation.keep_damaged = true;
                break;
            case 'f':
                invocation.foreground = true;
                break;
            case 'F':  // --force, which has no short form
                invocation.force = true;
                break;
            case 'b':  // --bytes, which has no short form
                invocation.exact_bytes = true;
                break;
            case 'o':
                invocation.output = value;
                break;
            case 'z':  // --zstd, which has no short form: -z is gzip's to tar users
                invocation.zstd = true;
                break;
            case 'L': {  // --level, which has none either
                // At most two digits, so that std::stoi can't overflow. The value is never empty,
                // on which std::stoi would throw, because value_after() has refused that. "07" is
                // 7, while "007" and "+5" are turned down.
                const bool digits = value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos;
                invocation.level = digits ? std::stoi(value) : -1;
                // -1 marks a bad level, such as 20, to be reported once the command is known. A
                // typed 0 becomes -1 too, which leaves 0 free to mean that no level was given.
                if (invocation.level < 1 || invocation.level > 19) invocation.level = -1;
                break;
            }
        }
        return std::nullopt;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A lone "-" is an operand: standard input or output.
        if (!options_ended && word.size() > 1 && word[0] == '-') {
            // Only the first "--" ends the options; a second one is taken as an ordinary word. The
            // command itself may still follow it.
            if (word == "--") {
                options_ended = true;
                continue;
            }
            // The value of the option that takes one: what follows it in the same word,
            // or else the next word, whatever it looks like.
            auto value_after = [&](std::string rest, std::string& value) -> bool {
                // Taking the next word moves i on, so that the outer loop doesn't read it again as
                // an operand. An empty value after "=" takes the next word too: "--sort= none"
                // means the same as "--sort=none".
                if (rest.empty() && i + 1 < arguments.size()) rest = arguments[++i];
                value = std::move(rest);
                // False when the words have run out, and also for an empty word given as the
                // value.
                return !value.empty();
            };
            if (word[1] == '-') {
                std::string name = word, value;
                // "--sort=none" splits into "--sort" and "none". The split is at the first "=", so
                // the value may hold others.
                std::size_t equals = word.find('=');
                if (equals != std::string::npos) name = word.substr(0, equals);
                const OptionInfo* found = nullptr;
                for (const OptionInfo& option : OPTIONS)
                    if (name == option.long_name) found = &option;
                // A flag that takes no value but is given one, such as "--quiet=1", counts as
                // unknown too. Names must be whole: "--quie" finds nothing.
                if (!found || (equals != std::string::npos && !found->takes_value))
                    return usage_error("unknown option " + quoted(word));
                if (found->takes_value &&
                    !value_after(equals == std::string::npos ? "" : word.substr(equals + 1), value))
                    return usage_error(names_of(*found) + " needs " + std::string(found->value_name));
                if (auto settled = apply(*found, value)) return {*settled, {}, {}};
                continue;
            }
            // Letters may be run together: "-qk" is -q and -k. The first that takes a value claims
            // the rest of the word, so "-Tqk" reads the list from a file named "qk".
            for (std::size_t k = 1; k < word.size(); ++k) {
                const OptionInfo* found = option_of(word[k]);
                if (!found || !found->short_form)
                    return usage_error("unknown option " + quoted(std::string("-") + word[k]));
                std::string value;
                if (found->takes_value) {
                    if (!value_after(word.substr(k + 1), value))
                        return usage_error(names_of(*found) + " needs " + std::string(found->value_name));
                    // Ends the loop over the letters, as the rest of the word, if there was any,
                    // has gone into the value.
                    k = word.size();
                }
                if (auto settled = apply(*found, value)) return {*settled, {}, {}};
            }
            continue;
        }
        // The first word that is no option must be a command's exact name. Those after it are
        // operands, even where one reads like a command.
        if (!command) {
            for (const CommandInfo& info : COMMANDS)
                if (word == info.name) command = &info;
            if (!command) {
                std::string error = "unknown command " + quoted(word);
                if (const CommandInfo* near = nearest_command(word))
                    error += "; did you mean '" + std::string(near->name) + "'?";
                return usage_error(error);
            }
            invocation.command = command->command;
            continue;
        }
        invocation.operands.push_back(word);
    }

    if (!command) return usage_error("missing command");
    const std::string name(command->name);
    // A reference, so that the default operand added below ends up in the invocation that is
    // returned.
    auto& operands = invocation.operands;
    // With -o the operands are PATHs, while the general check below would ask for a FOLDER.
    if (command->command == Command::PACK && !invocation.output.empty() && operands.empty())
        return usage_error(name + ": missing PATH");
    // The number given is the index of the first one missing: "cat a.ostr" has one of two, and
    // operands[1] is PATH. After this check operands[0] exists whatever the command, as each needs
    // at least one.
    if (operands.size() < command->least)
        return usage_error(name + ": missing " + std::string(command->operands[operands.size()]));
    // With -o all of pack's operands are things to pack, so neither the upper limit nor the
    // default ARCHIVE applies. For another command this stays false, and the check of the given
    // options refuses -o.
    const bool selection = command->command == Command::PACK && !invocation.output.empty();
    if (selection && invocation.output == STREAM)
        return usage_error(name + ": -o/--output needs a file; to write to standard output, "
                                  "pack one FOLDER into '-'");
    // The operand at index most is the first one too many. The limit of SIZE_MAX for extract can't
    // be passed.
    if (!selection && operands.size() > command->most)
        return usage_error(name + ": unexpected operand " + quoted(operands[command->most]));
    // Goes in the order typed, so the error names the first option that doesn't suit the command.
    for (const OptionInfo* option : given) {
        const auto* end = option->commands.begin() + option->command_count;
        if (option->command_count > 0 &&
            std::find(option->commands.begin(), end, command->command) == end)
            return usage_error(name + ": " + names_of(*option) + " applies only to " +
                               std::string(option->applies_to));
    }
    // Runs for every command, though --sort itself has been refused above for all but pack. The
    // others arrive with the default, which must therefore be one of these two.
    if (invocation.sort != "name" && invocation.sort != "none")
        return usage_error(name + ": --sort takes name or none, not " + quoted(invocation.sort));
    if (invocation.long_listing && invocation.sha256_lines)
        return usage_error(name + ": -l/--long and --sha256 are two different listings");
    // The table lets extract take -0, but there it only says how the list of -T is divided, so
    // without a list it would have no effect.
    if (command->command == Command::EXTRACT && invocation.null_ended &&
        invocation.files_from.empty())
        return usage_error(name + ": -0/--null applies only to the list of -T/--files-from");
    // Reading operands[0] needs no check of its own, since too few operands have been refused
    // already.
    if (command->command == Command::EXTRACT && invocation.files_from == STREAM &&
        operands[0] == STREAM)
        return usage_error(name + ": standard input can't hold both the archive and the PATHs");
    if (command->command == Command::SALVAGE && operands[0] == STREAM)
        return usage_error(name + ": ARCHIVE can't be standard input: salvage reads it out of order");
    if (command->command == Command::MOUNT && operands[0] == STREAM)
        return usage_error(name + ": an archive on standard input can't be mounted, as a mount "
                                  "reads it at any place; name its file");
    // Of the commands that take a second operand, pack, extract and salvage can get here with one,
    // as cat, diff and mount need both. "pack photos/" gives the ARCHIVE "photos.ostr", and
    // "extract in/photos.ostr.zst" gives the FOLDER "photos".
    if (operands.size() == 1 && command->most > 1 && !selection) {
        std::optional<std::string> other = default_operand(command->command, operands[0], invocation.zstd);
        if (!other)
            return usage_error(name + ": missing " + std::string(command->operands[1]) +
                               (command->command == Command::PACK
                                    ? ", which FOLDER has no name to give"
                                    : ", which only an ARCHIVE ending in .ostr or .ostr.zst names"));
        operands.push_back(*other);
        // Lets the caller tell a name made here from one the user typed.
        invocation.derived_operand = true;
    }
    if (command->command == Command::PACK) {
        if (invocation.level < 0) return usage_error(name + ": --level takes a number from 1 to 19");
        // Without -o operands[1] is there by now, either typed or filled in above. One sign is
        // enough: "pack --zstd photos x.ostr" is compressed whatever the name says.
        invocation.compressed =
            invocation.zstd || compressed_name(selection ? invocation.output : operands[1]);
        if (invocation.level > 0 && !invocation.compressed)
            return usage_error(name + ": --level applies only to a compressed archive (--zstd, or "
                                      "an ARCHIVE ending in .ostr.zst)");
        // The default goes in only after the check above, which takes a level above 0 as one the
        // user gave and would otherwise refuse every uncompressed archive.
        if (invocation.level == 0) invocation.level = 3;
    }
    return {ParsedArguments::RUN, std::move(invocation), {}};
}

}  // namespace ostrel::cli
