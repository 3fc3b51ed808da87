// ostr pack and ostr extract: the codec's two operations, silent on success off a terminal,
// and failing with exactly the text the codec gives.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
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
        {"extract: digest cut short",
         archive(HEADER + good + entry("b", "def").substr(0, 8 + 1 + 8 + 3 + 10)),
         {"extract", "in.ostr", "out"},
         "ostr: The archive was cut short: the files before the cut are extracted, and the one it "
         "ends in is left as far as it goes\n"},
        {"extract: content cut short",
         archive(HEADER + good + entry("b", "def").substr(0, 8 + 1 + 8)),
         {"extract", "in.ostr", "out"},
         "ostr: The archive was cut short: the files before the cut are extracted, and the one it "
         "ends in is left as far as it goes\n"},
        {"extract: climbs out",
         archive(HEADER + entry("../escape", "x") + END),
         {"extract", "in.ostr", "out"}},
        // Refused for its path, whatever the path says: no file was written.
        {"extract: climbs out, named like a corruption",
         archive(HEADER + entry("../x: File corruption detected in y", "x") + END),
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
            const Failure failure = failure_of([&] {
                if (c.args[0] == "pack")
                    folder_to_binary(c.args[1], c.args[2]);
                else
                    binary_to_folder(c.args[1], c.args[2]);
            });
            fs::current_path(cwd);
            ASSERT_TRUE(failure.failed);
            // ostr names the operation that failed where the codec's packing text does not.
            expected = failure.prefix == PACKING_FAILED ? "Packing failed: " + failure.inner : failure.text();
        }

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

namespace ostrel::test {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Re-packing over an archive writes a new file and renames it over the old one only once it
// is whole: a failure or Ctrl-C leaves the old archive byte for byte, and no other file.
TEST(OstrPackReplace, OldArchiveSurvivesAFailedOrInterruptedPacking) {
    TempDir dir;
    write_file(dir / "tree/a", "abc");
    write_file(dir / "out/old.ostr", HEADER + "the old archive, cut short");
    fs::permissions(dir / "out/old.ostr", fs::perms(0640));
    const Bytes old = read_file(dir / "out/old.ostr");

    fs::create_symlink("no-such-target", dir / "tree/dangling");
    Outcome failed = run_ostr({"pack", "tree", "out/old.ostr"}, dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Symbolic link whose target is missing"), std::string::npos);
    EXPECT_EQ(read_file(dir / "out/old.ostr"), old);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.ostr"});
    fs::remove(dir / "tree/dangling");

    // Long enough to be interrupted: two sparse GiB to hash.
    write_file(dir / "tree/big", "");
    fs::resize_file(dir / "tree/big", 2ull << 30);
    OnTerminal how;
    how.when = [](const std::string& shown) { return shown.find("\x1b[K") != std::string::npos; };
    Outcome interrupted = run_ostr_on_terminal({"pack", "tree", "out/old.ostr"}, dir.path(), how);
    EXPECT_EQ(interrupted.signal, SIGINT) << interrupted.terminal;
    EXPECT_EQ(read_file(dir / "out/old.ostr"), old);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.ostr"});
    fs::remove(dir / "tree/big");

    Outcome packed = run_ostr({"pack", "tree", "out/old.ostr"}, dir.path());
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(read_file(dir / "out/old.ostr"), HEADER + entry("a", "abc") + END);
    EXPECT_EQ(fs::status(dir / "out/old.ostr").permissions(), fs::perms(0640));
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"old.ostr"});
}

// The archive being written lies inside the folder being packed: neither it nor the old
// archive it replaces ends up in itself.
TEST(OstrPackReplace, ArchiveInsideThePackedFolderIsPassedOver) {
    TempDir dir;
    write_file(dir / "tree/a", "abc");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Outcome run = run_ostr({"pack", "tree", "tree/self.ostr"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // The second round passes over the first round's archive, which it replaces, as
        // it passes over its own: a re-pack never packs its old self.
        EXPECT_EQ(read_file(dir / "tree/self.ostr"), HEADER + entry("a", "abc") + END);
        EXPECT_EQ(names_in(dir / "tree"), (std::vector<std::string>{"a", "self.ostr"}));
        Outcome diff = run_ostr({"diff", "tree/self.ostr", "tree"}, dir.path());
        EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    }
}

// What "success" waits for: the calls that put the data on disk, made before the program
// ends, and not made with --no-sync. strace shows them, where it may trace.
TEST(OstrSync, SuccessWaitsForTheDiskUnlessToldNotTo) {
    TempDir dir;
    write_file(dir / "tree/a", "abc");
    write_file(dir / "tree/sub/b", "def");
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is missing or may not trace here";
    auto traced = [&](const std::string& args) {
        // The leak checker of a sanitizer build traces the program itself, which it can't
        // do under strace.
        std::string command = "cd '" + dir.path().string() +
                              "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o trace -e "
                              "trace=fsync,fdatasync,syncfs,"
                              "linkat,rename,exit_group '" OSTR_PATH "' " + args;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> calls;
        for (const std::string& line : lines_of(read_file(dir / "trace"))) {
            std::size_t start = line.find_first_not_of("0123456789 ");
            calls.push_back(line.substr(start, line.find('(') - start));
        }
        return calls;
    };
    using Calls = std::vector<std::string>;
    // The archive's data, its name, then the folder that holds the name.
    EXPECT_EQ(traced("pack tree t.ostr"), (Calls{"fsync", "linkat", "rename", "fsync", "exit_group"}));
    EXPECT_EQ(traced("--no-sync pack tree t.ostr"), (Calls{"linkat", "rename", "exit_group"}));
    EXPECT_EQ(traced("extract t.ostr out"), (Calls{"syncfs", "exit_group"}));
    EXPECT_EQ(traced("extract --no-sync t.ostr out2"), (Calls{"exit_group"}));
}

// What the archive won't keep is said on stderr once the packing has succeeded, one line a
// kind, and -q keeps it quiet; the exit status is success either way. A failed packing says
// only why it failed.
TEST(OstrPackNotKept, SaidAfterSuccessUnlessQuiet) {
    TempDir dir;
    write_file(dir / "tree/run.sh", "#!/bin/sh\n");
    fs::permissions(dir / "tree/run.sh", fs::perms(0755));
    write_file(dir / "tree/key", "secret");
    fs::permissions(dir / "tree/key", fs::perms(0600));
    fs::create_directories(dir / "tree/empty");

    Outcome told = run_ostr({"pack", "tree", "tree.ostr"}, dir.path());
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.out, "");
    EXPECT_EQ(told.err,
              "ostr: Not kept: 1 file readable only by you (key) will be readable by others "
              "after extraction\n"
              "ostr: Not kept: execute permission of 1 file (run.sh)\n"
              "ostr: Not kept: 1 empty folder (empty)\n");

    Outcome streamed = run_ostr({"pack", "tree", "-"}, dir.path());
    EXPECT_EQ(streamed.status, 0);
    EXPECT_EQ(streamed.err, told.err);

    Outcome quiet = run_ostr({"pack", "-q", "tree", "quiet.ostr"}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    fs::create_symlink("no-such-target", dir / "tree/dangling");
    Outcome failed = run_ostr({"pack", "tree", "failed.ostr"}, dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find("Not kept"), std::string::npos) << failed.err;
}

// Neither command replaces what the user made by a slip of the operands: pack replaces an
// archive (or an empty file) but not another file, unless forced; extract refuses a folder
// that it named itself and finds there, and goes into one the user names.
TEST(OstrOverwrite, RefusedUnlessForcedOrNamed) {
    TempDir dir;
    write_file(dir / "photos/a.jpg", "new");
    write_file(dir / "notes.txt", "my notes");
    write_file(dir / "empty.ostr", "");
    write_file(dir / "old.ostr", HEADER + END);

    Outcome refused = run_ostr({"pack", "photos", "notes.txt"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ostr: notes.txt is not an Ostrel archive; not replaced (use --force)\n");
    EXPECT_EQ(read_file(dir / "notes.txt"), "my notes");
    for (const char* replaceable : {"empty.ostr", "old.ostr"}) {
        Outcome packed = run_ostr({"pack", "photos", replaceable}, dir.path());
        EXPECT_EQ(packed.status, 0) << replaceable << packed.err;
        EXPECT_EQ(read_file(dir / replaceable), HEADER + entry("a.jpg", "new") + END);
    }
    Outcome forced = run_ostr({"pack", "--force", "photos", "notes.txt"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(read_file(dir / "notes.txt"), HEADER + entry("a.jpg", "new") + END);

    // The archive holds "a.jpg" as "new"; the tree beside it has been edited since.
    fs::rename(dir / "old.ostr", dir / "photos.ostr");
    write_file(dir / "photos/a.jpg", "edited");
    Outcome derived = run_ostr({"extract", "photos.ostr"}, dir.path());
    EXPECT_EQ(derived.status, 1);
    EXPECT_EQ(derived.err, "ostr: photos exists; name a folder to extract into\n");
    EXPECT_EQ(read_file(dir / "photos/a.jpg"), "edited");
    // Not only a folder: whatever holds the name is left alone.
    write_file(dir / "other", "a file");
    fs::copy_file(dir / "photos.ostr", dir / "other.ostr");
    EXPECT_EQ(run_ostr({"extract", "other.ostr"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "other"), "a file");

    Outcome kept = run_ostr({"extract", "-k", "photos.ostr"}, dir.path());
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("a.jpg"), std::string::npos) << kept.err;
    EXPECT_EQ(read_file(dir / "photos/a.jpg"), "edited");

    Outcome named = run_ostr({"extract", "photos.ostr", "photos"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(read_file(dir / "photos/a.jpg"), "new");

    fs::remove_all(dir / "photos");
    Outcome fresh = run_ostr({"extract", "photos.ostr"}, dir.path());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_file(dir / "photos/a.jpg"), "new");
}

// pack -o takes a selection: each file an entry of its own name, each folder its entries
// under its name, whatever folder each lies in; a clash of names writes nothing at all.
TEST(OstrPackSelection, EachPathUnderItsOwnName) {
    TempDir dir;
    write_file(dir / "photos/a.jpg", "A");
    write_file(dir / "photos/sub/b.jpg", "B");
    write_file(dir / "notes.txt", "N");
    write_file(dir / "deep/in/here/todo", "T");
    write_file(dir / "other/notes.txt", "other N");
    fs::create_directories(dir / "empty");

    Outcome packed = run_ostr(
        {"pack", "-o", "sel.ostr", "photos/", "notes.txt", (dir / "deep/in/here/todo").string()},
        dir.path());
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    EXPECT_EQ(read_file(dir / "sel.ostr"), HEADER + entry("photos/a.jpg", "A") +
                                               entry("photos/sub/b.jpg", "B") +
                                               entry("notes.txt", "N") + entry("todo", "T") + END);
    Outcome extracted = run_ostr({"extract", "sel.ostr", "out"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(tree_files(dir / "out/photos"), tree_files(dir / "photos"));
    EXPECT_EQ(read_file(dir / "out/notes.txt"), "N");
    EXPECT_EQ(read_file(dir / "out/todo"), "T");

    // A selected folder that is empty is lost like any other, and said to be.
    Outcome with_empty = run_ostr({"pack", "-o", "e.ostr", "notes.txt", "empty"}, dir.path());
    EXPECT_EQ(with_empty.status, 0) << with_empty.err;
    EXPECT_EQ(with_empty.err, "ostr: Not kept: 1 empty folder (empty)\n");

    struct Refused {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    const std::vector<Refused> refused = {
        {{"pack", "-o", "clash.ostr", "notes.txt", "photos", "other/notes.txt"},
         "ostr: Packing failed: Two of the paths have the same name, notes.txt: notes.txt and "
         "other/notes.txt\n",
         1},
        {{"pack", "-o", "clash.ostr", "photos", "photos/"},
         "ostr: Packing failed: Two of the paths have the same name, photos: photos and "
         "photos/\n",
         1},
        {{"pack", "-o", "clash.ostr", "."}, "ostr: Packing failed: No name to pack it under: .\n",
         1},
        {{"pack", "-o", "clash.ostr", "notes.txt", "missing"},
         "ostr: Packing failed: missing: No such file or directory\n", 1},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        Outcome run = run_ostr(r.args, dir.path());
        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, r.err);
        EXPECT_FALSE(fs::exists(dir / "clash.ostr"));
    }
    // The archive named among what goes into it, by any name, as it is replaced: refused,
    // and the archive left as it was, rather than packed without the path asked for.
    ASSERT_EQ(run_ostr({"pack", "-o", "self.ostr", "notes.txt"}, dir.path()).status, 0);
    const Bytes self = read_file(dir / "self.ostr");
    fs::create_symlink("self.ostr", dir / "link.ostr");
    for (const auto& [output, operand] : {std::pair("self.ostr", "self.ostr"), std::pair("self.ostr", "./link.ostr"),
                                          std::pair("link.ostr", "self.ostr")}) {
        SCOPED_TRACE(std::string(output) + " holding " + operand);
        Outcome run = run_ostr({"pack", "-o", output, operand, "photos"}, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("ostr: Packing failed: The archive can't hold itself: ") + operand + "\n");
        EXPECT_EQ(read_file(dir / "self.ostr"), self);
    }

    Outcome none = run_ostr({"pack", "-o", "clash.ostr"}, dir.path());
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.err.starts_with("ostr: pack: missing PATH\n")) << none.err;
}

}  // namespace
}  // namespace ostrel::test
