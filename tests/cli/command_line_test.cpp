// The command line itself: usage errors, help, version, options on either side of the
// command, and `--`. Nothing here needs an archive to be read.

#include <gtest/gtest.h>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

using Args = std::vector<std::string>;

// One row of the usage table. The arguments go to the program as they stand, without its own name,
// so an empty list is a bare `ostr`.
struct UsageCase {
    Args args;
    // Compared whole, not as a prefix, so a row without "; did you mean" also checks that no
    // suggestion is made: 'x' and 'ls' get none.
    std::string message;  // the first line on stderr, after "ostr: "
};

// Each row runs in a fresh folder that holds only dir/file, then the exit status, both streams and
// the folder itself are checked. Status 2 sets a wrong command line apart from an operation that
// ran and failed, for which the tests of list and of compressed archives expect 1.
TEST(OstrCommandLine, UsageErrorsExitTwoWithTheReasonAndTheUsage) {
    // The archives named here, such as a.ostr, are never created, so a row passes only if the
    // complaint about the arguments comes before any about a file that can't be opened. Letters
    // joined behind one dash are judged one by one: in `-lz` the `l` is accepted and the message
    // names only '-z'.
    const std::vector<UsageCase> cases = {
        {{}, "missing command"},
        {{"-q"}, "missing command"},
        {{"frobnicate", "a"}, "unknown command 'frobnicate'"},
        {{"LIST", "a"}, "unknown command 'LIST'"},
        // Within two edits (a swap counts as one), and only where one command is nearest.
        {{"extrct", "a"}, "unknown command 'extrct'; did you mean 'extract'?"},
        {{"lsit", "a"}, "unknown command 'lsit'; did you mean 'list'?"},
        {{"verfiy", "a"}, "unknown command 'verfiy'; did you mean 'verify'?"},
        {{"pakc", "a"}, "unknown command 'pakc'; did you mean 'pack'?"},
        {{"cap", "a"}, "unknown command 'cap'; did you mean 'cat'?"},
        {{"exract", "a"}, "unknown command 'exract'; did you mean 'extract'?"},
        {{"x", "a"}, "unknown command 'x'"},
        {{"ls", "a"}, "unknown command 'ls'"},
        {{"packing", "a"}, "unknown command 'packing'"},
        {{"\x1b[2J"}, "unknown command '\\x1B[2J'"},
        {{"-x", "list", "a"}, "unknown option '-x'"},
        {{"list", "--bogus", "a"}, "unknown option '--bogus'"},
        {{"list", "-lz", "a"}, "unknown option '-z'"},
        {{"--long=yes", "list", "a"}, "unknown option '--long=yes'"},
        {{"--bogus", "--help"}, "unknown option '--bogus'"},
        {{"--", "-h"}, "unknown command '-h'"},
        {{"pack"}, "pack: missing FOLDER"},
        {{"pack", "dir", "a.ostr", "more"}, "pack: unexpected operand 'more'"},
        // Only a name of its own gives the archive's default name.
        {{"pack", "."}, "pack: missing ARCHIVE, which FOLDER has no name to give"},
        {{"pack", "dir/.."}, "pack: missing ARCHIVE, which FOLDER has no name to give"},
        {{"pack", "/"}, "pack: missing ARCHIVE, which FOLDER has no name to give"},
        {{"extract"}, "extract: missing ARCHIVE"},
        {{"extract", "a.zip"},
         "extract: missing FOLDER, which only an ARCHIVE ending in .ostr or .ostr.zst names"},
        {{"extract", ".ostr"},
         "extract: missing FOLDER, which only an ARCHIVE ending in .ostr or .ostr.zst names"},
        {{"extract", "-"}, "extract: missing FOLDER, which only an ARCHIVE ending in .ostr or .ostr.zst names"},
        {{"pack", "dir", "a.ostr", "--level", "5"},
         "pack: --level applies only to a compressed archive (--zstd, or an ARCHIVE ending in "
         ".ostr.zst)"},
        {{"pack", "dir", "--zstd", "--level", "20"}, "pack: --level takes a number from 1 to 19"},
        {{"pack", "dir", "a.ostr.zst", "--level=0"}, "pack: --level takes a number from 1 to 19"},
        {{"pack", "dir", "a.ostr.zst", "--level", "-3"}, "pack: --level takes a number from 1 to 19"},
        {{"list", "--zstd", "a.ostr"}, "list: --zstd applies only to pack"},
        {{"extract", ".ostr.zst"},
         "extract: missing FOLDER, which only an ARCHIVE ending in .ostr or .ostr.zst names"},
        {{"cat", "a.ostr"}, "cat: missing PATH"},
        {{"cat", "a.ostr", "x", "y"}, "cat: unexpected operand 'y'"},
        {{"diff", "a.ostr"}, "diff: missing FOLDER"},
        {{"diff", "-l", "a.ostr", "dir"}, "diff: -l/--long applies only to list"},
        {{"list", "-k", "a.ostr"}, "list: -k/--keep-old-files applies only to extract"},
        {{"verify", "--sha256", "a.ostr"}, "verify: --sha256 applies only to list"},
        {{"list", "-l", "--sha256", "a.ostr"},
         "list: -l/--long and --sha256 are two different listings"},
        {{"extract", "a.ostr", "-T"}, "-T/--files-from needs a FILE"},
        {{"extract", "a.ostr", "--files-from="}, "-T/--files-from needs a FILE"},
        {{"extract", "--sha256=x", "a.ostr"}, "unknown option '--sha256=x'"},
        {{"extract", "-T", "-", "-"},
         "extract: standard input can't hold both the archive and the PATHs"},
        {{"list"}, "list: missing ARCHIVE"},
        {{"list", "a.ostr", "b.ostr"}, "list: unexpected operand 'b.ostr'"},
        {{"verify"}, "verify: missing ARCHIVE"},
        {{"verify", "a.ostr", ""}, "verify: unexpected operand ''"},
        {{"verify", "-l", "a.ostr"}, "verify: -l/--long applies only to list"},
        {{"--null", "extract", "a.ostr", "out"},
         "extract: -0/--null applies only to the list of -T/--files-from"},
        {{"pack", "dir", "a.ostr", "-0"}, "pack: -0/--null applies only to list, diff and extract"},
        {{"pack", "--sort=size", "dir"}, "pack: --sort takes name or none, not 'size'"},
        {{"pack", "dir", "--sort"}, "--sort needs an ORDER"},
        {{"list", "--sort=none", "a.ostr"}, "list: --sort applies only to pack"},
        {{"extract", "-v", "a.ostr"}, "extract: -v/--verbose applies only to pack"},
    };
    for (const auto& c : cases) {
        // All rows share the assertions below, so without the trace a failure would not say which
        // arguments caused it.
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Made anew for each row, so that something one row wrongly writes can't upset the folder
        // check of the next.
        TempDir cwd;
        // Gives the pack rows a real folder. If `pack dir a.ostr more` overlooked its third
        // operand, it would have something to pack, and the new archive would show in the folder
        // check at the end.
        write_file(cwd / "dir/file", "x");
        Outcome run = run_ostr(c.args, cwd.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        auto lines = lines_of(run.err);
        // The message, the usage and the closing hint make three lines at least. This is an ASSERT
        // because the indexing below would run past the end of a shorter list; when it fails, it
        // leaves the whole test, later rows included.
        ASSERT_GE(lines.size(), 3u) << run.err;
        EXPECT_EQ(lines[0], "ostr: " + c.message);
        // Only the start is fixed, so the usage text may differ between commands or take several
        // lines; the hint is therefore looked up as the last line, not the third.
        EXPECT_TRUE(lines[1].starts_with("Usage: ostr")) << run.err;
        EXPECT_EQ(lines.back(), "Try 'ostr --help' for more information.");
        // A wrong command line does nothing: no archive, no folder.
        EXPECT_EQ(tree_paths(cwd.path()), (std::vector<std::string>{"dir", "dir/file"}));
    }
}

// Help wins over operands that are missing or unknown, as in `list --help` and `-h frobnicate`.
// With a bad option the first one decides: `--help --bogus` succeeds here, while `--bogus --help`
// is an error in the usage table.
TEST(OstrCommandLine, HelpGoesToStdoutAndAnswersWhereverItStands) {
    // The vector type is spelled out because a range-for can't deduce one from nested braces.
    for (const Args& args : std::vector<Args>{{"-h"},
                                              {"--help"},
                                              {"list", "--help"},
                                              {"pack", "a", "b", "-h"},
                                              {"-qh"},
                                              {"--help", "--bogus"},
                                              {"-h", "frobnicate"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome run = run_ostr(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with("Usage: ostr")) << run.out;
        // Each word may stand anywhere in the text, so the help can be reordered or reworded
        // around them; the word is printed on failure because the trace gives only the arguments.
        for (const char* word :
             {"pack FOLDER [ARCHIVE]", "extract ARCHIVE [FOLDER [PATH]...]", "list ARCHIVE",
              "verify ARCHIVE", "cat ARCHIVE PATH", "diff ARCHIVE FOLDER", "--long", "--sha256",
              "--null", "--files-from", "--keep-old-files", "--quiet", "--version",
              "--zstd", "photos.ostr.zst", "Exit status"})
            EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

// `verify -V` has no ARCHIVE, yet must answer with the version and status 0 instead of the usage
// error that `verify` alone gets.
TEST(OstrCommandLine, VersionIsTheProjects) {
    for (const Args& args : std::vector<Args>{{"-V"}, {"--version"}, {"verify", "-V"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome run = run_ostr(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        // OSTREL_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time.
        EXPECT_EQ(run.out, "ostr " OSTREL_VERSION "\n");
    }
}

// Names that start with '-' reach the codec after `--`, and options still work before it.
TEST(OstrCommandLine, DoubleDashEndsTheOptions) {
    // The three runs share this folder and depend on their order: pack writes the -a.ostr that
    // extract and list then read.
    TempDir cwd;
    write_file(cwd / "-tree/-file", "dashing");

    Outcome pack = run_ostr({"-q", "pack", "--", "-tree", "-a.ostr"}, cwd.path());
    EXPECT_EQ(pack.status, 0) << pack.err;
    // The stored path is relative to the packed folder, hence "-file" and not "-tree/-file".
    // Comparing all the bytes also shows that nothing else was stored.
    EXPECT_EQ(read_file(cwd / "-a.ostr"), HEADER + entry("-file", "dashing") + END);

    // Here -q follows the command, where the pack above had it in front; both places must work as
    // long as they come before `--`.
    Outcome extract = run_ostr({"extract", "-q", "--", "-a.ostr", "-out"}, cwd.path());
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(read_file(cwd / "-out/-file"), "dashing");

    Outcome list = run_ostr({"list", "-l", "--", "-a.ostr"}, cwd.path());
    EXPECT_EQ(list.status, 0) << list.err;
    // A long line is the size in bytes, the SHA-256 in hex and the path, parted by single spaces;
    // "dashing" has 7 bytes.
    EXPECT_EQ(list.out, "7 " + hex(sha256("dashing")) + " -file\n");
}

}  // namespace
}  // namespace ostrel::test
