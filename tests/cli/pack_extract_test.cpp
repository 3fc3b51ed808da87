// ostr pack and ostr extract: the codec's two operations, silent on success off a terminal,
// and failing with exactly the text the codec gives.

#include <gtest/gtest.h>

#include <functional>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

TEST(OstrPackExtract, RoundTripPrintsNothingOffATerminal) {
    TempDir dir;
    write_file(dir / "tree/a.txt", "abc");
    write_file(dir / "tree/sub/deeper/b.bin", Bytes(3 * 1024 * 1024 + 17, '\x5a'));
    write_file(dir / "tree/empty", "");
    write_file(dir / "tree/caf\xC3\xA9", "accent");

    // Relative operands resolve against the working folder, as in any shell command.
    Outcome pack = run_ostr({"pack", "tree", "tree.ostr"}, dir.path());
    EXPECT_EQ(pack.status, 0);
    EXPECT_EQ(pack.out, "");
    EXPECT_EQ(pack.err, "");

    Outcome extract = run_ostr({"extract", "tree.ostr", "copy/of/tree"}, dir.path());
    EXPECT_EQ(extract.status, 0);
    EXPECT_EQ(extract.out, "");
    EXPECT_EQ(extract.err, "");

    EXPECT_EQ(tree_files(dir / "copy/of/tree"), tree_files(dir / "tree"));
}

// The failing operation, and the same operation through the codec for the expected text.
struct FailureCase {
    std::string name;
    std::function<void(const TempDir&)> set_up;
    std::vector<std::string> args;  // operands relative to the TempDir, as the codec gets them
    std::string then = "";          // what ostr adds after the codec's text
};

TEST(OstrPackExtract, FailuresExitOneWithTheCodecsText) {
    const Bytes good = entry("a", "abc");
    auto archive = [](Bytes bytes) {
        return [bytes](const TempDir& dir) { write_file(dir / "in.ostr", bytes); };
    };
    const std::vector<FailureCase> cases = {
        {"pack: folder missing", [](const TempDir&) {}, {"pack", "no-such", "out.ostr"}},
        {"pack: archive's folder missing",
         [](const TempDir& dir) { write_file(dir / "tree/a", "a"); },
         {"pack", "tree", "no-such/out.ostr"}},
        {"pack: folder is a file",
         [](const TempDir& dir) { write_file(dir / "plain", "x"); },
         {"pack", "plain", "out.ostr"}},
        {"extract: archive missing", [](const TempDir&) {}, {"extract", "no-such.ostr", "out"}},
        {"extract: archive is a folder",
         [](const TempDir& dir) { fs::create_directory(dir / "in.ostr"); },
         {"extract", "in.ostr", "out"}},
        {"extract: too short", archive("OST"), {"extract", "in.ostr", "out"}},
        {"extract: not an archive",
         archive("PK\x03\x04 not ours at all"),
         {"extract", "in.ostr", "out"}},
        {"extract: version 2", archive("OSTR" + be32(2) + END), {"extract", "in.ostr", "out"}},
        {"extract: corrupt entry",
         archive(HEADER + good + corrupt_entry("b", "def") + END),
         {"extract", "in.ostr", "out"},
         "ostr: The file is left in place with its bad content, and the entries after it were "
         "not extracted\n"},
        {"extract: climbs out",
         archive(HEADER + entry("../escape", "x") + END),
         {"extract", "in.ostr", "out"}},
        {"extract: stray bytes", archive(HEADER + good + END + "?"), {"extract", "in.ostr", "out"}},
        {"extract: output folder is a file",
         [&](const TempDir& dir) {
             write_file(dir / "in.ostr", HEADER + good + END);
             write_file(dir / "out", "in the way");
         },
         {"extract", "in.ostr", "out"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each side gets a fresh copy of the situation, so the first cannot change the second.
        TempDir codec_dir, cli_dir;
        c.set_up(codec_dir);
        c.set_up(cli_dir);
        std::string expected;
        {
            std::string cwd = fs::current_path();
            fs::current_path(codec_dir.path());
            expected = error_of([&] {
                if (c.args[0] == "pack")
                    folder_to_binary(c.args[1], c.args[2]);
                else
                    binary_to_folder(c.args[1], c.args[2]);
            });
            fs::current_path(cwd);
        }
        ASSERT_NE(expected, "");

        for (bool quiet : {false, true}) {
            auto args = c.args;
            if (quiet) args.insert(args.begin(), "-q");  // quiet hides progress, never a failure
            Outcome run = run_ostr(args, cli_dir.path());
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "ostr: " + expected + "\n" + c.then);
        }
    }
}

}  // namespace
}  // namespace ostrel::test
