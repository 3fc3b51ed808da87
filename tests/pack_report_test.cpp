// What packing says the archive won't keep: one line for each kind it met, counted, with the
// first few paths, and nothing at all for a tree that comes back as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

#include "codec/archive.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

// The mode is set by chmod after the file is written, because a mode given at creation would be
// cut by the umask and 0664 or 0666 might not come out whole. A failed ASSERT returns from this
// helper only, so the calling build goes on.
void file_with_mode(const fs::path& path, ::mode_t mode) {
    write_file(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Packs `folder` and returns the report as text. The options hold only a pointer to the local
// report, so it has to outlive the packing call, and the lines are made from it afterwards. A
// failed packing throws out of here, past the formatting.
std::vector<std::string> report_of(const fs::path& folder, const fs::path& output,
                                   unsigned readers) {
    PackReport report;
    PackOptions options;
    options.readers = readers;
    options.report = &report;
    folder_to_binary(folder.string(), output.string(), options);
    return not_kept_lines(report);
}

TEST(PackReport, OneLinePerKindMet) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& src)> build;
        // Compared whole, so an extra line, a missing one or another order fails the case; empty
        // means the packing must stay silent.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"usual modes, a folder with files: nothing to say",
         [](const fs::path& src) {
             file_with_mode(src / "a", 0644);
             file_with_mode(src / "sub/b", 0664);
         },
         {}},
        {"a private key, its own line",
         [](const fs::path& src) {
             // 0600 gives group and others nothing, so this file is counted; the 0644 one beside
             // it is not, which keeps the count at 1.
             file_with_mode(src / "id_ed25519", 0600);
             file_with_mode(src / "id_ed25519.pub", 0644);
         },
         {"Not kept: 1 file readable only by you (id_ed25519) will be readable by others after "
          "extraction"}},
        {"execute bits, counted past the examples",
         [](const fs::path& src) {
             // Four files at depths 0 to 3: the first three are named, and t/u/v/c shows only in
             // the count and the ellipsis.
             for (const char* name : {"run.sh", "t/a", "t/u/b", "t/u/v/c"})
                 file_with_mode(src / name, 0755);
         },
         {"Not kept: execute permission of 4 files (run.sh, t/a, t/u/b, \u2026)"}},
        {"a private script is both",
         [](const fs::path& src) { file_with_mode(src / "mine", 0700); },
         {"Not kept: 1 file readable only by you (mine) will be readable by others after "
          "extraction",
          "Not kept: execute permission of 1 file (mine)"}},
        {"read-only, group-only, writable by all, setuid",
         [](const fs::path& src) {
             file_with_mode(src / "ro", 0444);
             file_with_mode(src / "a/team", 0640);
             file_with_mode(src / "a/b/shared", 0666);
             // 04755 has both execute bits and setuid, so this file is counted in two lines: alone
             // in the execute line, and as the unnamed fourth of the unusual ones.
             file_with_mode(src / "a/b/c/suid", 04755);
         },
         {"Not kept: execute permission of 1 file (a/b/c/suid)",
          "Not kept: unusual permissions of 4 files (ro, a/team, a/b/shared, \u2026)"}},
        {"empty folders, the top aside",
         [](const fs::path& src) {
             fs::create_directories(src / "cache");
             file_with_mode(src / "full/f", 0644);
         },
         {"Not kept: 1 empty folder (cache)"}},
        {"links to a folder and to a file",
         [](const fs::path& src) {
             file_with_mode(src / "real/f", 0644);
             // Both link targets are relative to src, where the links lie.
             fs::create_directory_symlink("real", src / "docs");
             fs::create_symlink("real/f", src / "current");
         },
         {"Not kept: 1 link to a folder (docs), not followed",
          "Not kept: 1 link to a file (current), stored as a copy of its file"}},
        {"a pipe",
         [](const fs::path& src) {
             fs::create_directories(src / "run");
             ASSERT_EQ(::mkfifo((src / "run/fifo").c_str(), 0644), 0);
             // An ordinary file beside the pipe, so that run is not an empty folder and the pipe's
             // line stands alone.
             file_with_mode(src / "run/pid", 0644);
         },
         {"Not kept: 1 special file (run/fifo): pipes, sockets and devices hold no content to "
          "store"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "src");
        c.build(tmp / "src");
        // Each case's examples lie at different depths, so that the walk's order, files
        // before subfolders, fixes them whatever order a folder lists in.
        for (unsigned readers : {1u, 2u}) {
            SCOPED_TRACE(readers);
            std::vector<std::string> lines;
            // The archive lies beside src, so the walk doesn't meet it; the second round packs
            // over the first one's output.
            ASSERT_NO_THROW(lines = report_of(tmp / "src", tmp / "out.ostr", readers));
            EXPECT_EQ(lines, c.lines);
        }
    }
}

// Asking for the report changes nothing in the archive.
TEST(PackReport, ArchiveIsTheSameWithOrWithout) {
    TempDir tmp;
    file_with_mode(tmp / "src/run.sh", 0755);
    file_with_mode(tmp / "src/key", 0600);
    fs::create_directories(tmp / "src/empty");
    // The target must exist, since a dangling link fails the packing.
    fs::create_symlink("key", tmp / "src/link");
    folder_to_binary((tmp / "src").string(), (tmp / "plain.ostr").string());
    report_of(tmp / "src", tmp / "reported.ostr", 0);
    EXPECT_EQ(read_file(tmp / "plain.ostr"), read_file(tmp / "reported.ostr"));
}

}  // namespace
}  // namespace ostrel::test
