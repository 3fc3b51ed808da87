// The progress line's text: the units, the share of the total, and when the rate shows.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "cli/progress_line.h"

namespace ostrel::cli {
namespace {

TEST(OstrProgressText, Layout) {
    constexpr std::uint64_t GiB = 1ull << 30;
    struct Case {
        std::string verb;
        Progress progress;  // bytes done, bytes total, files done
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"packing", {0, 0, 0}, 0, "packing 0 B, 0 files"},
        // A rate over the first tenth of a second would mostly measure start-up.
        {"packing", {1023, 0, 1}, 0.09, "packing 1023 B, 1 file"},
        {"packing", {1024, 0, 2}, 0.1, "packing 1.0 KiB, 10.0 KiB/s, 2 files"},
        {"packing", {5 * 1024 * GiB, 0, 7}, 10, "packing 5.0 TiB, 512.0 GiB/s, 7 files"},
        // Just short of a unit shows as one of it, not as 1024.0 of the one below.
        {"packing", {1024 * 1024 - 1, 0, 1}, 1, "packing 1.0 MiB, 1.0 MiB/s, 1 file"},
        {"verifying", {1024, 2048, 2}, 1, "verifying 1.0 KiB of 2.0 KiB (50%), 1.0 KiB/s, 2 files"},
        // 100% only once the last byte is done, however close rounding comes.
        {"extracting",
         {GiB - 1, GiB, 3},
         2,
         "extracting 1.0 GiB of 1.0 GiB (99%), 512.0 MiB/s, 3 files"},
        {"listing", {GiB, GiB, 4}, 0.01, "listing 1.0 GiB of 1.0 GiB (100%), 4 files"},
        // An archive that grew while read must not show more than all of it.
        {"listing", {GiB + 1, GiB, 4}, 0.01, "listing 1.0 GiB of 1.0 GiB (100%), 4 files"},
        {"verifying", {0, 16, 0}, 0, "verifying 0 B of 16 B (0%), 0 files"},
        // An archive read from a pipe has no size to show a share of.
        {"extracting", {2048, 0, 3}, 1, "extracting 2.0 KiB, 2.0 KiB/s, 3 files"},
        {"packing", {1ull << 62, 0, 1}, 0, "packing 4096.0 PiB, 1 file"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_text(c.verb, c.progress, c.seconds), c.text);
    // Packing, while the folder is still being counted.
    EXPECT_EQ(progress_text("packing", {2048, 0, 3}, 1, true),
              "packing 2.0 KiB of ?, 2.0 KiB/s, 3 files");
}

}  // namespace
}  // namespace ostrel::cli

namespace ostrel::cli {
namespace {

// Reports come after every chunk and every entry, thousands a second; the line is redrawn
// at most ten times a second whatever their rate, and the first report draws at once.
TEST(OstrProgressLine, RedrawsAtMostTenTimesASecond) {
    char name[] = "/tmp/ostr-progress-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    ProgressLine::Clock::time_point now{};
    {
        ProgressLine line("packing", fd, [&] { return now; });
        for (int i = 0; i < 3000; ++i) {  // three seconds, a report a millisecond
            line.progress({static_cast<std::uint64_t>(i), 0, 0});
            now += std::chrono::milliseconds(1);
        }
    }
    std::string drawn(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(::pread(fd, drawn.data(), drawn.size(), 0), static_cast<ssize_t>(drawn.size()));
    ::close(fd);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = drawn.find("\rpacking ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_TRUE(drawn.starts_with("\rpacking 0 B, 0 files")) << drawn.substr(0, 40);
    EXPECT_GE(lines, 25u);
    EXPECT_LE(lines, 31u);
}

}  // namespace
}  // namespace ostrel::cli
