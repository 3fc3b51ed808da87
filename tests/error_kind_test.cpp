// The kind each failure carries, for the front ends that decide on it: one table of archives
// and situations, each read by every operation that meets it, since verify must refuse with
// the kind extraction would give, and list, diff and cat must agree on the framing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using namespace std::string_literals;

// There is no default case, so that a compiler warning about unhandled enumerators can point here
// when a kind is added.
const char* name_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::CORRUPT:
            return "CORRUPT";
        case ErrorKind::DIGEST_MISMATCH:
            return "DIGEST_MISMATCH";
        case ErrorKind::CUT_SHORT:
            return "CUT_SHORT";
        case ErrorKind::NO_END_MARKER:
            return "NO_END_MARKER";
        case ErrorKind::PATH_REFUSED:
            return "PATH_REFUSED";
        case ErrorKind::CLASH:
            return "CLASH";
        case ErrorKind::IO:
            return "IO";
        case ErrorKind::CANCELLED:
            return "CANCELLED";
        case ErrorKind::USAGE:
            return "USAGE";
    }
    // Reached only by a value that is none of the enumerators; "?" matches no expected kind.
    return "?";
}

// What a call threw: its kind, or "none" where it returned; "other: <text>" where it threw
// something that is not the codec's Error. The parts of the Error must add up to its text,
// and the prefix must be the operation's. `conversion` says whether the operation is one of
// the two that throw ConversionError.
template <class Call>
std::string kind_of(Call&& call, const char* prefix, bool conversion) {
    try {
        call();
    } catch (const Error& e) {
        // This check and the two after it report a failure without ending the call, so the kind is
        // still returned and compared by the caller.
        EXPECT_EQ(e.prefix(), prefix) << e.what();
        EXPECT_EQ(e.prefix() + e.inner(), e.what());
        // Checked both ways: an operation outside the two must not throw a ConversionError either,
        // since a caller that catches that type would then take it for a conversion's failure.
        EXPECT_EQ(dynamic_cast<const ConversionError*>(&e) != nullptr, conversion) << e.what();
        return name_of(e.kind());
    } catch (const std::exception& e) {
        // An exception that reached the caller unwrapped gets a text no table expects, so the
        // mismatch shows its message.
        return std::string("other: ") + e.what();
    }
    // The prefix and `conversion` are looked at only in the handler, so they play no part for a
    // call that returns.
    return "none";
}

// Throws from the first progress report, in the middle of the codec's work. The tests expect it
// back as the operation's own Error of kind CANCELLED, with that operation's prefix.
class CancelAtOnce : public ProgressObserver {
  public:
    void progress(const Progress&) override { throw Cancelled(); }
};

// An archive as it stands in a.ostr, with what the destination `out` holds beforehand.
struct ArchiveCase {
    std::string name;
    Bytes archive;
    // Verify doesn't know the destination, so this is what extraction gives where nothing stands
    // in its way.
    std::string kind;                // what extraction and verify fail with, or "none"
    // The defaults build on members declared above them, which works because members are
    // initialised in order. A case that gives only "CUT_SHORT" expects it of every operation; one
    // that gives "DIGEST_MISMATCH", "none" expects "none" of list, cat and diff, and the mismatch
    // of extraction and verify.
    std::string framing = kind;      // what list and cat meet, reading the framing
    std::string compared = framing;  // diff, which judges each path as verify does, lexically
    std::function<void(const TempDir&)> destination = {};  // for extraction only
    std::string extraction = kind;  // where the destination makes extraction differ
};

TEST(ErrorKinds, EachArchiveFailsWithOneKindInEveryOperation) {
    const Bytes good = entry("a", "abc");
    // Keeps the path length (8), the path (1), the size (8), the content (3) and 10 of the
    // digest's 32 bytes: 30 of the entry's 52 bytes. The content is whole, so only the digest is
    // short.
    const Bytes cut_digest = entry("b", "def").substr(0, 8 + 1 + 8 + 3 + 10);
    // The strings after the bytes are kind, framing and compared, in that order. A path that
    // climbs out is framed well, so list and cat pass it while diff refuses it. The 300-byte name
    // is refused only by extraction and verify, as nothing in its text is wrong. The path length
    // past the limit has a single byte after it, yet must be CORRUPT and not CUT_SHORT: the length
    // is judged before the missing bytes are.
    const std::vector<ArchiveCase> cases = {
        {"whole", HEADER + good + END, "none"},
        {"too short", "OS", "CORRUPT"},
        {"not an archive", "PK\x03\x04 not ours at all", "CORRUPT"},
        {"another version", "OSTR" + be32(2) + END, "CORRUPT"},
        {"path length past the limit", HEADER + be64(1 << 20) + "a", "CORRUPT"},
        {"cut inside a size", HEADER + be64(1) + "a" + "\0\0\0"s, "CUT_SHORT"},
        {"cut inside the content", HEADER + be64(1) + "a" + be64(CHUNK_SIZE * 2) + "abc",
         "CUT_SHORT"},
        {"bytes after the end marker", HEADER + good + END + "?", "CORRUPT"},
        {"digest mismatch", HEADER + good + entry_with_wrong_digest("b", "def") + END,
         "DIGEST_MISMATCH", "none"},
        {"digest cut short", HEADER + good + cut_digest, "CUT_SHORT"},
        {"cut inside a path length", HEADER + good + "\0\0\0"s, "CUT_SHORT"},
        {"climbs out", HEADER + entry("../x", "x") + END, "PATH_REFUSED", "none", "PATH_REFUSED"},
        {"absolute", HEADER + entry("/x", "x") + END, "PATH_REFUSED", "none", "PATH_REFUSED"},
        {"not UTF-8", HEADER + entry("\xff", "x") + END, "PATH_REFUSED", "none", "PATH_REFUSED"},
        {"empty path", HEADER + entry("", "x") + END, "PATH_REFUSED", "none", "PATH_REFUSED"},
        {"name too long", HEADER + entry(Bytes(300, 'n'), "x") + END, "PATH_REFUSED", "none"},
        {"a file, then a folder of that name", HEADER + entry("a", "1") + entry("a/b", "2") + END,
         "CLASH", "none"},
        {"a folder, then a file of that name", HEADER + entry("a/b", "1") + entry("a", "2") + END,
         "CLASH", "none"},
        {"a link in the destination leads out", HEADER + entry("up/x", "x") + END, "none", "none",
         "none",
         [](const TempDir& tmp) {
             // The link's target ".." is the test's own folder, so "up/x" would be written beside
             // a.ostr, outside `out`. The path's text is harmless, which is why the other
             // operations expect "none".
             fs::create_directory(tmp / "out");
             fs::create_symlink("..", tmp / "out/up");
         },
         "PATH_REFUSED"},
        {"a pipe where the file goes", HEADER + good + END, "none", "none", "none",
         [](const TempDir& tmp) {
             fs::create_directory(tmp / "out");
             // A failed ASSERT returns from this lambda only; the case then goes on without the
             // pipe, and the extraction check fails too.
             ASSERT_EQ(::mkfifo((tmp / "out/a").c_str(), 0600), 0);
         },
         "CLASH"},
        {"a folder where the file goes", HEADER + good + END, "none", "none", "none",
         [](const TempDir& tmp) { fs::create_directories(tmp / "out/a"); }, "CLASH"},
        {"a file where the output folder goes", HEADER + good + END, "none", "none", "none",
         [](const TempDir& tmp) { write_file(tmp / "out", "in the way"); }, "CLASH"},
        {"the archive itself where the file goes", HEADER + good + END, "none", "none", "none",
         [](const TempDir& tmp) {
             fs::create_directory(tmp / "out");
             // The second name leads to the very file being read, so writing the entry would
             // overwrite the archive during its own extraction.
             fs::create_hard_link(tmp / "a.ostr", tmp / "out/a");
         },
         "CLASH"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Written before the destination is prepared, because the last case makes a hard link to
        // it.
        write_file(tmp / "a.ostr", c.archive);
        const fs::path archive = tmp / "a.ostr";
        // Left empty, so the entries are missing from it and no file of the folder can fail the
        // comparison: a kind diff gives comes from the archive.
        fs::create_directory(tmp / "compared");
        // Most cases have no preparation, and calling an empty std::function would throw.
        if (c.destination) c.destination(tmp);

        // Extraction alone is held against `extraction`, the one expectation that takes the
        // prepared destination into account.
        EXPECT_EQ(kind_of([&] { binary_to_folder(archive, tmp / "out"); }, EXTRACTION_FAILED, true),
                  c.extraction);
        // Given no destination, verify must still report the clash of "a" with "a/b", which it can
        // only find by comparing the entries' paths with each other.
        EXPECT_EQ(kind_of([&] { verify_binary(archive); }, VERIFICATION_FAILED, false), c.kind);
        EXPECT_EQ(kind_of([&] { list_binary(archive, [](const ArchiveEntry&) {}); }, LISTING_FAILED,
                          false),
                  c.framing);
        EXPECT_EQ(kind_of([&] { diff_binary(archive, tmp / "compared", [](const Difference&) {}); },
                          COMPARISON_FAILED, false),
                  c.compared);
        // cat stops at the entry it wants; one no archive holds takes it through every entry.
        EXPECT_EQ(
            kind_of([&] { binary_entry_to_fd(archive, "nowhere", -1); }, EXTRACTION_FAILED, true),
            c.framing);
    }
}

// The situations that do not lie in the archive's bytes.
TEST(ErrorKinds, EachSituationFailsWithItsKind) {
    // Each call gets a fresh folder and sets up all it needs there. `prefix` and `conversion`
    // describe the operation and are passed on to kind_of.
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> call;
        const char* prefix;
        bool conversion;
        std::string kind;
    };
    // These three are captured by reference in the calls below, so they must live until the loop
    // at the end has run them.
    const Bytes whole = HEADER + entry("a", "abc") + END;
    const Bytes unfinished = HEADER + entry("a", "abc");
    const Bytes corrupt = HEADER + entry_with_wrong_digest("a", "abc") + END;
    const std::vector<Case> cases = {
        {"extract: archive missing",
         [](const TempDir& tmp) { binary_to_folder(tmp / "none.ostr", tmp / "out"); },
         EXTRACTION_FAILED, true, "IO"},
        {"extract: archive is a folder",
         [](const TempDir& tmp) {
             // The path exists but can't be an archive, so the caller's argument is at fault:
             // USAGE, where a missing archive is IO.
             fs::create_directory(tmp / "d.ostr");
             binary_to_folder(tmp / "d.ostr", tmp / "out");
         },
         EXTRACTION_FAILED, true, "USAGE"},
        {"extract: archive is a pipe",
         [](const TempDir& tmp) {
             // Nobody opens the pipe for writing, so an extraction that waited for a writer would
             // hang here instead of failing.
             ASSERT_EQ(::mkfifo((tmp / "p.ostr").c_str(), 0600), 0);
             binary_to_folder(tmp / "p.ostr", tmp / "out");
         },
         EXTRACTION_FAILED, true, "USAGE"},
        {"extract: a file that is there, kept",
         [&](const TempDir& tmp) {
             write_file(tmp / "a.ostr", whole);
             write_file(tmp / "out/a", "old");
             ExtractOptions options;
             // Without this option the entry would replace "old"; with it, the file already there
             // makes the extraction fail as a clash.
             options.keep_old_files = true;
             binary_to_folder(tmp / "a.ostr", tmp / "out", options);
         },
         EXTRACTION_FAILED, true, "CLASH"},
        {"extract: cancelled",
         [&](const TempDir& tmp) {
             write_file(tmp / "a.ostr", whole);
             CancelAtOnce cancel;
             binary_to_folder(tmp / "a.ostr", tmp / "out", &cancel);
         },
         EXTRACTION_FAILED, true, "CANCELLED"},
        {"verify: whole",
         [&](const TempDir& tmp) {
             write_file(tmp / "a.ostr", whole);
             // verify_binary returns normally for an archive without an end marker and leaves the
             // judgement to its caller. require_end_marker is what turns that result into a
             // failure, so both calls are needed to vouch for an archive as whole.
             require_end_marker(verify_binary(tmp / "a.ostr"));
         },
         "", false, "none"},
        {"verify: no end marker, vouched for whole",
         [&](const TempDir& tmp) {
             // The one entry is sound and only the marker is missing, so the failure can come from
             // nothing else.
             write_file(tmp / "a.ostr", unfinished);
             require_end_marker(verify_binary(tmp / "a.ostr"));
         },
         VERIFICATION_FAILED, false, "NO_END_MARKER"},
        {"verify: a digest mismatch comes before the missing end marker",
         [&](const TempDir& tmp) {
             // This archive has both faults. verify_binary throws for the digest, so
             // require_end_marker is never reached and the more serious kind is the one reported.
             write_file(tmp / "a.ostr", HEADER + entry_with_wrong_digest("a", "abc"));
             require_end_marker(verify_binary(tmp / "a.ostr"));
         },
         VERIFICATION_FAILED, false, "DIGEST_MISMATCH"},
        {"verify: cancelled",
         [&](const TempDir& tmp) {
             // The archive is corrupt as well, so this also settles which kind wins: a cancelled
             // verification says CANCELLED, not DIGEST_MISMATCH.
             write_file(tmp / "a.ostr", corrupt);
             CancelAtOnce cancel;
             verify_binary(tmp / "a.ostr", {}, &cancel);
         },
         VERIFICATION_FAILED, false, "CANCELLED"},
        {"cat: digest mismatch",
         [&](const TempDir& tmp) {
             write_file(tmp / "a.ostr", corrupt);
             // The call below is expected to throw, so the descriptor is closed by a destructor as
             // the stack unwinds; a close after the call would be skipped.
             struct Sink {
                 int fd;
                 ~Sink() { ::close(fd); }
             } sink{::open((tmp / "sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
             binary_entry_to_fd(tmp / "a.ostr", "a", sink.fd);
         },
         EXTRACTION_FAILED, true, "DIGEST_MISMATCH"},
        {"diff: folder missing",
         [&](const TempDir& tmp) {
             // The archive is whole, so the IO kind can only come from the folder that isn't
             // there.
             write_file(tmp / "a.ostr", whole);
             diff_binary(tmp / "a.ostr", tmp / "none", [](const Difference&) {});
         },
         COMPARISON_FAILED, false, "IO"},
        {"pack: folder missing",
         [](const TempDir& tmp) { folder_to_binary(tmp / "none", tmp / "a.ostr"); }, PACKING_FAILED,
         true, "IO"},
        {"pack: the archive's name is taken, not to be replaced",
         [](const TempDir& tmp) {
             write_file(tmp / "src/f", "x");
             write_file(tmp / "a.ostr", "old");
             // CREATE_NEW forbids replacing what has the name. The designated initialiser sets
             // this one option and leaves the others at their defaults.
             folder_to_binary(tmp / "src", tmp / "a.ostr",
                              PackOptions{.output = OutputMode::CREATE_NEW});
         },
         PACKING_FAILED, true, "CLASH"},
        {"pack: a folder where the archive goes",
         [](const TempDir& tmp) {
             write_file(tmp / "src/f", "x");
             // Packed with the default options: a folder can't be replaced by an archive, so it is
             // a clash even where replacing is not forbidden.
             fs::create_directory(tmp / "a.ostr");
             folder_to_binary(tmp / "src", tmp / "a.ostr");
         },
         PACKING_FAILED, true, "CLASH"},
        {"pack: a pipe where the archive goes",
         [](const TempDir& tmp) {
             write_file(tmp / "src/f", "x");
             ASSERT_EQ(::mkfifo((tmp / "a.ostr").c_str(), 0600), 0);
             // REPLACE_ATOMICALLY allows an archive to take the place of an old one, but a pipe
             // under that name must be refused, not replaced.
             folder_to_binary(tmp / "src", tmp / "a.ostr",
                              PackOptions{.output = OutputMode::REPLACE_ATOMICALLY});
         },
         PACKING_FAILED, true, "CLASH"},
        {"pack: a name that is not UTF-8",
         [](const TempDir& tmp) {
             // Linux takes any bytes but a slash and NUL in a name, so such a file can exist.
             // Packing must refuse it with the kind extraction gives for a stored path like that.
             write_file(tmp / "src/\xff", "x");
             folder_to_binary(tmp / "src", tmp / "a.ostr");
         },
         PACKING_FAILED, true, "PATH_REFUSED"},
        {"pack: a link to nothing",
         [](const TempDir& tmp) {
             fs::create_directory(tmp / "src");
             // The link is found while the folder is walked, but its target can't be opened, so
             // packing fails instead of leaving the file out.
             fs::create_symlink("missing", tmp / "src/l");
             folder_to_binary(tmp / "src", tmp / "a.ostr");
         },
         PACKING_FAILED, true, "IO"},
        {"pack: cancelled",
         [](const TempDir& tmp) {
             // One file gives packing something to do, so that it reports progress and the
             // observer gets to throw.
             write_file(tmp / "src/f", "x");
             CancelAtOnce cancel;
             folder_to_binary(tmp / "src", tmp / "a.ostr", &cancel);
         },
         PACKING_FAILED, true, "CANCELLED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The call runs inside kind_of, after the case's folder exists, so a failure while
        // preparing it would also show, as "other:" or as a wrong kind.
        EXPECT_EQ(kind_of([&] { c.call(tmp); }, c.prefix, c.conversion), c.kind);
    }
}

// A write the system refuses (here a file-size limit, as a full disk would) is IO, for
// extraction and for packing alike. In a child, where the limit can't reach other tests.
TEST(ErrorKinds, AWriteTheSystemRefusesIsIO) {
    TempDir tmp;
    // Both inputs are written here, before the child lowers its limit, and hold 65536 bytes of
    // content against a limit of 4096, so extraction and packing each fail partway through
    // writing.
    write_file(tmp / "big.ostr", HEADER + entry("a", Bytes(64 * 1024, 'a')) + END);
    write_file(tmp / "src/a", Bytes(64 * 1024, 'a'));
    for (bool packing : {false, true}) {
        SCOPED_TRACE(packing ? "packing" : "extraction");
        // The child can't hand an exception object back, only its text. SIGXFSZ is ignored there
        // because its default action ends the process; ignored, the write past the limit fails
        // with an error the codec can report.
        const std::string kind = run_in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                if (packing)
                    folder_to_binary(tmp / "src", tmp / "out.ostr");
                else
                    binary_to_folder(tmp / "big.ostr", tmp / "out");
            } catch (const Error& e) {
                // Sends the kind's name as the exception's text, which run_in_child returns for
                // the comparison below. A call that didn't fail would give no such text, so it
                // can't pass for IO.
                throw std::runtime_error(name_of(e.kind()));
            }
        });
        EXPECT_EQ(kind, "IO");
    }
}

}  // namespace
}  // namespace ostrel::test
