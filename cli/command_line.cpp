#include "cli/command_line.h"

#include <array>
#include <optional>
#include <string_view>

#include "codec/archive.h"

namespace ostrel::cli {

const char* const HELP_TEXT =
    "Usage: ostr [OPTION]... COMMAND [OPTION]... OPERAND...\n"
    "Pack a folder into one .ostr archive, extract one, list its entries or verify it.\n"
    "\n"
    "Commands:\n"
    "  pack FOLDER ARCHIVE     pack every file under FOLDER into ARCHIVE\n"
    "  extract ARCHIVE FOLDER  check ARCHIVE and write its files under FOLDER\n"
    "  list ARCHIVE            print the path of every entry, in archive order\n"
    "  verify ARCHIVE          check everything extraction checks, writing nothing\n"
    "\n"
    "Options, before or after the command:\n"
    "  -l, --long     list: put each entry's size in bytes and SHA-256 before its path\n"
    "  -0, --null     list: end each path with a NUL byte instead of a newline, and\n"
    "                 print it as stored instead of escaping it\n"
    "  -q, --quiet    print no progress line, and no summary after verify\n"
    "      --no-sync  pack, extract: report success without waiting for the disk, so a\n"
    "                 power cut soon after may still lose what was written\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "  --             end the options, so that operands may start with '-'\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 for a usage error.\n";

const char* const USAGE_TEXT =
    "Usage: ostr [-q] [--no-sync] pack FOLDER ARCHIVE\n"
    "       ostr [-q] [--no-sync] extract ARCHIVE FOLDER\n"
    "       ostr [-q] list [-l|--long] [-0|--null] ARCHIVE\n"
    "       ostr [-q] verify ARCHIVE\n"
    "Try 'ostr --help' for more information.\n";

namespace {

struct CommandInfo {
    std::string_view name;
    Command command;
    std::array<std::string_view, 2> operands;  // an empty name: the command takes one
};

constexpr std::array<CommandInfo, 4> COMMANDS{{
    {"pack", Command::PACK, {"FOLDER", "ARCHIVE"}},
    {"extract", Command::EXTRACT, {"ARCHIVE", "FOLDER"}},
    {"list", Command::LIST, {"ARCHIVE", ""}},
    {"verify", Command::VERIFY, {"ARCHIVE", ""}},
}};

// A word the user typed, shown back so that no byte of it can disturb the terminal.
std::string quoted(std::string_view word) {
    if (word.empty()) return "''";
    std::string text = "'";
    text += escape_path(word);
    return text += "'";
}

ParsedArguments usage_error(std::string error) {
    return {ParsedArguments::USAGE_ERROR, {}, std::move(error)};
}

}  // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& arguments) {
    Invocation invocation;
    const CommandInfo* command = nullptr;
    bool options_ended = false;

    // Returns the kind an option settles at once (help, version), or nullopt to go on.
    auto apply = [&](char option) -> std::optional<ParsedArguments::Kind> {
        switch (option) {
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
            case '0':
                invocation.null_ended = true;
                break;
            case 'S':  // --no-sync, which has no short form
                invocation.no_sync = true;
                break;
        }
        return std::nullopt;
    };

    for (const std::string& word : arguments) {
        // A lone "-" is an operand: a file may have that name.
        if (!options_ended && word.size() > 1 && word[0] == '-') {
            if (word == "--") {
                options_ended = true;
                continue;
            }
            std::string letters;
            if (word[1] == '-') {
                static constexpr std::array<std::pair<std::string_view, char>, 6> LONG{
                    {{"--help", 'h'},
                     {"--version", 'V'},
                     {"--quiet", 'q'},
                     {"--long", 'l'},
                     {"--null", '0'},
                     {"--no-sync", 'S'}}};
                for (const auto& [name, letter] : LONG)
                    if (word == name) letters = letter;
                if (letters.empty()) return usage_error("unknown option " + quoted(word));
            } else {
                letters = word.substr(1);
                for (char letter : letters)
                    if (std::string_view("hVql0").find(letter) == std::string_view::npos)
                        return usage_error("unknown option " + quoted(std::string("-") + letter));
            }
            for (char letter : letters)
                if (auto settled = apply(letter)) return {*settled, {}, {}};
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
    std::size_t wanted = command->operands[1].empty() ? 1 : 2;
    if (invocation.operands.size() < wanted)
        return usage_error(name + ": missing " +
                           std::string(command->operands[invocation.operands.size()]));
    if (invocation.operands.size() > wanted)
        return usage_error(name + ": unexpected operand " + quoted(invocation.operands[wanted]));
    if (command->command != Command::LIST && (invocation.long_listing || invocation.null_ended))
        return usage_error(name + ": -l/--long and -0/--null apply only to list");
    return {ParsedArguments::RUN, std::move(invocation), {}};
}

}  // namespace ostrel::cli
