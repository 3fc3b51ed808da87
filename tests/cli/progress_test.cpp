// The progress line on a terminal: drawn while a command runs, never under other text, gone
// at the end and before any message; absent with -q; and Ctrl-C ends the program at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

// A terminal's record taken apart: the status lines drawn ("\r", text, erase to the end of
// the line), and the rest of what was printed. `problem` says how the line misbehaved: text
// printed while it was on the screen, or the line left there at the end.
struct Screen {
    std::vector<std::string> drawn;
    std::string text;
    std::string problem;
};

Screen read_screen(const std::string& shown) {
    Screen screen;
    bool line_on = false;
    for (std::size_t i = 0; i < shown.size() && screen.problem.empty();) {
        if (shown[i] == '\r') {
            std::size_t end = shown.find("\x1b[K", i);
            std::string body = shown.substr(i + 1, end - i - 1);
            if (end == std::string::npos || body.find_first_of("\r\n") != std::string::npos) {
                screen.problem = "a carriage return outside a status line at " + std::to_string(i);
                break;
            }
            line_on = !body.empty();
            if (line_on) screen.drawn.push_back(body);
            i = end + 3;
            continue;
        }
        if (line_on) screen.problem = "text printed over the status line: " + shown.substr(i, 40);
        screen.text += shown[i++];
    }
    if (screen.problem.empty() && line_on) screen.problem = "the status line was left on screen";
    return screen;
}

class OstrProgress : public testing::Test {
  protected:
    void SetUp() override {
        write_file(dir_ / "tree/a.txt", "abc");
        write_file(dir_ / "tree/sub/big.bin", Bytes(3 * CHUNK_SIZE + 5, 'B'));
        write_file(dir_ / "tree/sub/c", "c");
        write_file(archive_, HEADER + entry("a.txt", "abc") +
                                 entry("sub/big.bin", Bytes(3 * CHUNK_SIZE + 5, 'B')) +
                                 entry("sub/c", "c") + END);
    }
    TempDir dir_;
    const std::string archive_ = (dir_ / "tree.ostr").string();
};

TEST_F(OstrProgress, EveryCommandDrawsTheLineAndClearsIt) {
    struct Case {
        std::vector<std::string> args;
        std::string verb;
        bool total_known;         // where an archive is read, its size is the total
        bool hold_stdout;         // stdout on a pipe, stderr alone on the terminal
        std::string on_terminal;  // what stays on the screen
        std::string out;          // what reached the pipe
    };
    const std::vector<Case> cases = {
        // The folder's size is counted beside the packing: "of ?" until it is in.
        {{"pack", "tree", "again.ostr"}, "packing", true, false, "", ""},
        {{"extract", archive_, "out"}, "extracting", true, false, "", ""},
        {{"verify", archive_}, "verifying", true, false, "OK: 3 files, 3.0 MiB (3,145,737 bytes)\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.hold_stdout ? " > pipe" : ""));
        OnTerminal how;
        how.hold_stdout = c.hold_stdout;
        Outcome run = run_ostr_on_terminal(c.args, dir_.path(), how);
        EXPECT_EQ(run.status, 0) << run.terminal;
        Screen screen = read_screen(run.terminal);
        EXPECT_EQ(screen.problem, "");
        EXPECT_EQ(screen.text, c.on_terminal);
        EXPECT_EQ(run.out, c.out);
        ASSERT_FALSE(screen.drawn.empty())
            << "no status line in: " << testing::PrintToString(run.terminal);
        for (const auto& line : screen.drawn) {
            EXPECT_TRUE(line.starts_with(c.verb + " ")) << line;
            EXPECT_TRUE(line.ends_with(" files") || line.ends_with(" file")) << line;
            EXPECT_EQ(line.find(" of ") != std::string::npos, c.total_known) << line;
            if (c.verb == "packing") {
                EXPECT_TRUE(line.find(" of ?, ") != std::string::npos ||
                            line.find(" of 3.0 MiB (") != std::string::npos)
                    << line;
            }
            EXPECT_LT(line.size(), 120u) << line;  // one row of the terminal
        }
    }
}

TEST_F(OstrProgress, QuietDrawsNothing) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-q", "pack", "tree", "again.ostr"}, ""},
        {{"extract", "--quiet", archive_, "out"}, ""},
        {{"list", archive_, "-q"}, "a.txt\nsub/big.bin\nsub/c\n"},
        {{"-q", "verify", archive_}, ""},
    };
    for (const auto& [args, text] : cases) {
        SCOPED_TRACE(args[1]);
        Outcome run = run_ostr_on_terminal(args, dir_.path());
        EXPECT_EQ(run.status, 0) << run.terminal;
        EXPECT_EQ(run.terminal, text);
    }
}

// The line is drawn after the good entry, so each message must first take it away.
TEST_F(OstrProgress, MessagesStartOnACleanLine) {
    write_file(dir_ / "bad.ostr", HEADER + entry("good", Bytes(CHUNK_SIZE + 1, 'g')) +
                                      corrupt_entry("bad", "b") + corrupt_entry("worse", "w") +
                                      END);
    Outcome extract = run_ostr_on_terminal({"extract", "bad.ostr", "out"}, dir_.path());
    EXPECT_EQ(extract.status, 1);
    Screen screen = read_screen(extract.terminal);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    EXPECT_EQ(screen.text,
              "ostr: Extraction failed: File corruption detected in bad\n"
              "ostr: The file is left in place with its bad content, and the entries after it "
              "were not extracted\n");

    Outcome verify = run_ostr_on_terminal({"verify", "bad.ostr"}, dir_.path());
    EXPECT_EQ(verify.status, 1);
    screen = read_screen(verify.terminal);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    auto lines = lines_of(screen.text);
    ASSERT_EQ(lines.size(), 3u) << screen.text;
    EXPECT_EQ(lines[0], "ostr: File corruption detected in bad");
    EXPECT_EQ(lines[1], "ostr: File corruption detected in worse");
    EXPECT_TRUE(lines[2].starts_with("ostr: Verification failed: ")) << lines[2];
}

// A listing's output is the product, and its reader often shares the terminal: a status
// line there would land in the reader's output. So list draws none, on a terminal or not.
TEST_F(OstrProgress, ListDrawsNoLine) {
    Bytes bytes = HEADER;
    for (int i = 0; i < 20000; ++i) bytes += entry(std::to_string(1000000 + i), "");
    write_file(dir_ / "many.ostr", bytes + END);

    OnTerminal shared;
    Outcome run = run_ostr_on_terminal({"list", archive_}, dir_.path(), shared);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, "a.txt\nsub/big.bin\nsub/c\n");

    // The reader takes its line and goes; ostr ends by the broken pipe, and the screen holds
    // the reader's line alone.
    OnTerminal piped;
    piped.shell = R"("$OSTR" list many.ostr | head -1; echo "status ${PIPESTATUS[0]}")";
    run = run_ostr_on_terminal({}, dir_.path(), piped);
    EXPECT_EQ(run.terminal, "1000000\nstatus " + std::to_string(128 + SIGPIPE) + "\n");
}

// A long verify: a sparse archive whose one entry takes seconds to hash. Ctrl-C must end it
// at once by the signal, as a shell expects, and take the line away; started with SIGINT
// ignored, as a background job of a script is, it must run on to its end.
TEST_F(OstrProgress, CtrlCEndsTheProgramAtOnceUnlessIgnored) {
    // A digest after the content, so that verify has all of it to hash, and a wrong one.
    const std::uint64_t size = 2ull << 30;
    write_file(dir_ / "long.ostr", HEADER + be64(1) + "a" + be64(size));
    fs::resize_file(dir_ / "long.ostr", HEADER.size() + 8 + 1 + 8 + size);
    std::ofstream(dir_ / "long.ostr", std::ios::binary | std::ios::app) << Bytes(32, 'x') << END;
    auto line_drawn = [](const std::string& shown) {
        return shown.find("\x1b[K") != std::string::npos;
    };

    OnTerminal how;
    how.when = line_drawn;
    Outcome run = run_ostr_on_terminal({"verify", "long.ostr"}, dir_.path(), how);
    EXPECT_EQ(run.signal, SIGINT) << "exit status " << run.status;
    Screen screen = read_screen(run.terminal);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    EXPECT_EQ(screen.text, "");

    how.shell = R"(trap '' INT; exec "$OSTR" verify long.ostr)";
    run = run_ostr_on_terminal({}, dir_.path(), how);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);  // the digest is wrong: it ran to the end
    screen = read_screen(run.terminal);
    EXPECT_EQ(screen.problem, "");
    EXPECT_EQ(screen.text, "ostr: File corruption detected in a\n"
                           "ostr: Verification failed: 1 of 1 file is corrupt\n");
}

}  // namespace
}  // namespace ostrel::test
