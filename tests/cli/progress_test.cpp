// The progress line on a terminal: drawn while a command runs, never under other text, gone
// at the end and before any message; absent with -q; and Ctrl-C ends the program at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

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
        folder_to_binary((dir_ / "tree").string(), archive_);
    }
    TempDir dir_;
    const std::string archive_ = (dir_ / "tree.ostr").string();
};

TEST_F(OstrProgress, EveryCommandDrawsTheLineAndClearsIt) {
    struct Case {
        std::vector<std::string> args;
        std::string verb;
        bool total_known;  // where an archive is read, its size is the total
        std::string text;  // what stays on the screen
    };
    const std::vector<Case> cases = {
        {{"pack", "tree", "again.ostr"}, "packing", false, ""},
        {{"extract", archive_, "out"}, "extracting", true, ""},
        {{"list", archive_}, "listing", true, "a.txt\nsub/big.bin\nsub/c\n"},
        {{"verify", archive_}, "verifying", true, "OK: 3 files, 3145737 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        Outcome run = run_ostr_on_terminal(c.args, dir_.path());
        EXPECT_EQ(run.status, 0) << run.out;
        Screen screen = read_screen(run.out);
        EXPECT_EQ(screen.problem, "");
        EXPECT_EQ(screen.text, c.text);
        ASSERT_FALSE(screen.drawn.empty()) << "no status line in: " << testing::PrintToString(run.out);
        for (const auto& line : screen.drawn) {
            EXPECT_TRUE(line.starts_with(c.verb + " ")) << line;
            EXPECT_TRUE(line.ends_with(" files") || line.ends_with(" file")) << line;
            EXPECT_EQ(line.find(" of ") != std::string::npos, c.total_known) << line;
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
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, text);
    }
}

// The line is drawn after the good entry, so each message must first take it away.
TEST_F(OstrProgress, MessagesStartOnACleanLine) {
    write_file(dir_ / "bad.ostr", HEADER + entry("good", Bytes(CHUNK_SIZE + 1, 'g')) +
                                      corrupt_entry("bad", "b") + corrupt_entry("worse", "w") +
                                      END);
    Outcome extract = run_ostr_on_terminal({"extract", "bad.ostr", "out"}, dir_.path());
    EXPECT_EQ(extract.status, 1);
    Screen screen = read_screen(extract.out);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    EXPECT_EQ(screen.text, "ostr: Extraction failed: File corruption detected in bad\n");

    Outcome verify = run_ostr_on_terminal({"verify", "bad.ostr"}, dir_.path());
    EXPECT_EQ(verify.status, 1);
    screen = read_screen(verify.out);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    auto lines = lines_of(screen.text);
    ASSERT_EQ(lines.size(), 3u) << screen.text;
    EXPECT_EQ(lines[0], "ostr: File corruption detected in bad");
    EXPECT_EQ(lines[1], "ostr: File corruption detected in worse");
    EXPECT_TRUE(lines[2].starts_with("ostr: Verification failed: ")) << lines[2];
}

// The archive is a pipe that this test holds open: without Ctrl-C the extraction would wait
// for more bytes for ever. Once the line shows, Ctrl-C must end it, by the signal, as a
// shell expects, and leave no line behind.
TEST_F(OstrProgress, CtrlCEndsTheProgramAtOnceAndClearsTheLine) {
    const fs::path fifo = dir_ / "pipe.ostr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, the pipe never reaches its end while this test holds
    // it, and the open waits for no other side.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // A whole first entry larger than any read-ahead, then the start of a second one.
    const Bytes bytes = HEADER + entry("first", Bytes(3 * CHUNK_SIZE + 3, 'f')) + be64(6) + "sec";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::size_t done = 0; done < bytes.size() && !stop;) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pipe full
        }
    });

    Outcome run = run_ostr_on_terminal({"extract", "pipe.ostr", "out"}, dir_.path(),
                                       [](const std::string& shown) {
                                           return shown.find("\x1b[K") != std::string::npos;
                                       });
    stop = true;
    writer.join();
    ::close(fd);
    EXPECT_EQ(run.signal, SIGINT) << "exit status " << run.status;
    Screen screen = read_screen(run.out);
    EXPECT_EQ(screen.problem, "");
    EXPECT_FALSE(screen.drawn.empty());
    EXPECT_EQ(screen.text, "");
}

}  // namespace
}  // namespace ostrel::test
