// list_binary and verify_binary, and the progress that every operation reports. How verify
// agrees with extraction over malformed archives is checked beside extraction's own cases.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/archive.h"
#include "codec/ordered_work.h"
#include "codec/content_buffer.h"
#include "codec/list_verify.h"
#include "codec/siphash.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using namespace std::string_literals;
using Paths = std::vector<std::string>;

struct Listed {
    std::string path;
    std::uint64_t size;
    Bytes digest;
    bool operator==(const Listed&) const = default;
};

// What list_binary handed out, and the text of its failure ("" when it succeeded). The
// same archive read from a pipe, which is read through rather than sought over, must hand
// out the same and fail the same, the stream named where the file was.
std::pair<std::vector<Listed>, std::string> list_of(const fs::path& archive) {
    std::vector<Listed> entries, piped;
    auto into = [](std::vector<Listed>& list) {
        return [&list](const ArchiveEntry& e) {
            list.push_back({e.path, e.size, Bytes(e.digest.begin(), e.digest.end())});
        };
    };
    std::string error = error_of([&] { list_binary(archive, into(entries)); });
    if (fs::is_regular_file(archive)) {
        std::string piped_error = error_reading_pipe(
            read_file(archive), [&](int fd) { list_fd(fd, archive.string(), into(piped)); });
        EXPECT_EQ(piped, entries) << "from a pipe";
        EXPECT_EQ(piped_error, error) << "from a pipe";
    }
    return {entries, error};
}

Bytes pattern(std::size_t size) {
    Bytes out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7919 % 251);
    return out;
}

// Judging paths, a listing fails where verification fails on a path, with its words after
// its own prefix, having handed out the entries before that one; a sound archive lists as
// without judging. Content is never read, so a wrong digest passes.
TEST(List, JudgingPathsFailsWhereVerificationDoesWithItsWords) {
    TempDir tmp;
    const struct {
        Bytes entries;
        std::size_t handed;  // entries handed out before the failure
    } cases[] = {
        {entry("a", "1") + entry("/etc/passwd", "2"), 1},
        {entry("a", "1") + entry("../up", "2"), 1},
        {entry("bad\xFF", "1"), 0},
        {entry("d", "1") + entry("d/e", "2"), 1},   // a file where a folder is needed
        {entry("d/e", "1") + entry("d", "2"), 1},   // a folder where a file is needed
        {entry("x/../y", "1") + entry("y/z", "2"), 1},  // the same clash, once normalised
        {entry("a", "1") + entry("a", "2") + entry_with_wrong_digest("b/c", "3"), 3},
    };
    for (const auto& c : cases) {
        write_file(tmp / "t.ostr", HEADER + c.entries + END);
        std::size_t handed = 0;
        const std::string listed = error_of([&] {
            list_binary(tmp / "t.ostr", [&](const ArchiveEntry&) { ++handed; }, ListOptions{true});
        });
        const std::string verified = error_of([&] { verify_binary(tmp / "t.ostr"); });
        const std::string plain = error_of([&] { list_binary(tmp / "t.ostr", [](const ArchiveEntry&) {}); });
        SCOPED_TRACE(escape_path(c.entries));
        EXPECT_EQ(plain, "");
        EXPECT_EQ(handed, c.handed);
        if (c.handed == 3) {
            EXPECT_EQ(listed, "");  // only a digest is wrong, and listing reads no content
            continue;
        }
        const std::string listing_prefix = "Listing failed: ", verify_prefix = "Verification failed: ";
        ASSERT_TRUE(listed.starts_with(listing_prefix)) << listed;
        ASSERT_TRUE(verified.starts_with(verify_prefix)) << verified;
        EXPECT_EQ(listed.substr(listing_prefix.size()), verified.substr(verify_prefix.size()));
    }
}

TEST(List, HandsOutEveryEntryAsStoredWithoutCheckingPaths) {
    TempDir tmp;
    const Bytes big = pattern(3 * CHUNK_SIZE + 5);
    // Paths extraction would refuse are still listed as they are: listing judges framing.
    const Bytes hostile = "../up";
    const Bytes control = "a\nb\x1b[2J";
    const Bytes not_utf8 = "bad\xFF";
    write_file(tmp / "t.ostr", HEADER + entry("a.txt", "abc") + entry("d/big", big) + entry("e", "") +
                                   entry(hostile, "h") + entry(control, "c") + entry(not_utf8, "n") +
                                   entry_with_wrong_digest("wrong", "w") + END);
    auto [entries, error] = list_of(tmp / "t.ostr");
    EXPECT_EQ(error, "");
    EXPECT_EQ(entries, (std::vector<Listed>{{"a.txt", 3, sha256("abc")},
                                            {"d/big", big.size(), sha256(big)},
                                            {"e", 0, sha256("")},
                                            {hostile, 1, sha256("h")},
                                            {control, 1, sha256("c")},
                                            {not_utf8, 1, sha256("n")},
                                            {"wrong", 1, sha256("x")}}));
}

// Listing seeks over content but fails where extraction would on the framing, after
// handing out the entries before the fault: with the same text, except where the archive
// is cut short, which extraction words as the window always has and a listing tells as a
// cut, naming the entry it falls in and the part of it.
TEST(List, FailsWhereTheFramingFails) {
    const Bytes big = pattern(2 * CHUNK_SIZE + 9);
    const Bytes whole = HEADER + entry("a", "1") + entry("big", big) + END;
    const std::size_t big_at = HEADER.size() + entry("a", "1").size();
    const std::size_t content_at = big_at + 8 + 3 + 8;
    const std::string cut = "The archive is cut short: it ends in entry ";
    struct Case {
        const char* name;
        Bytes archive;
        std::string error;  // after "Listing failed: "; "" for success
        std::size_t listed;
        std::string extracted = error;  // after "Extraction failed: "
    };
    const Case cases[] = {
        {"whole", whole, "", 2},
        {"without end marker", whole.substr(0, whole.size() - 8), "", 2},
        {"bytes after the end marker", whole + "x", "Extra data found after end marker", 2},
        {"wrong magic", "XSTR" + be32(1) + END, "Invalid file format", 0},
        {"version 2", "OSTR" + be32(2) + END, "Unsupported version", 0},
        {"stray bytes", HEADER + "abc", cut + "1, in its path length", 0,
         "Unexpected data at end of file"},
        {"path length over the limit", HEADER + be64(MAX_PATH_LENGTH + 1) + "x",
         "Path length 4096 exceeds the limit of 4095 bytes", 0},
        {"cut in the path", whole.substr(0, big_at + 8 + 2), cut + "2 (bi), in its path; the file before it is whole",
         1, "Unexpected end of file while reading the size of bi"},
        {"cut in the size", whole.substr(0, big_at + 8 + 3 + 4),
         cut + "2 (big), in its size; the file before it is whole", 1,
         "Unexpected end of file while reading the size of big"},
        {"cut before the last chunk", whole.substr(0, content_at + CHUNK_SIZE),
         cut + "2 (big), in its content; the file before it is whole", 1, "Unexpected end of file"},
        {"cut in the last chunk", whole.substr(0, content_at + 2 * CHUNK_SIZE + 1),
         cut + "2 (big), in its content; the file before it is whole", 1,
         "File corruption detected in big"},
        {"cut in the digest", whole.substr(0, content_at + big.size() + 31),
         cut + "2 (big), in its stored digest, so its content can't be checked; the file before it is whole",
         1, "File corruption detected in big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "t.ostr", c.archive);
        auto [entries, error] = list_of(tmp / "t.ostr");
        EXPECT_EQ(error, c.error.empty() ? "" : "Listing failed: " + c.error);
        EXPECT_EQ(entries.size(), c.listed);
        std::string extracted = error_of([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); });
        EXPECT_EQ(extracted, c.extracted.empty() ? "" : "Extraction failed: " + c.extracted);
    }
}

// A cut archive is told as cut, never as corrupt entries: the count of whole files before the
// cut leaves out those whose digests fail, which are named as they are met; an entry whose
// digest alone is cut away is not blamed for its content.
TEST(Verify, TellsACutAsACut) {
    const Bytes c = entry("c", "3");
    const Bytes archive = HEADER + entry("a", "1") + entry_with_wrong_digest("b", "2") + c + END;
    const std::size_t c_at = archive.size() - END.size() - c.size();
    const std::string cut = "Verification failed: The archive is cut short: it ends in entry 3 (c)";
    struct Case {
        const char* name;
        std::size_t keep;
        std::string error;
    };
    const Case cases[] = {
        {"in the content", c_at + 8 + 1 + 8, cut + ", in its content; 1 of the 2 files before it is whole"},
        {"in the digest", c_at + 8 + 1 + 8 + 1 + 5,
         cut + ", in its stored digest, so its content can't be checked; 1 of the 2 files before it is whole"},
        {"between entries", c_at + c.size(), "Verification failed: 1 of 3 files is corrupt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (unsigned helpers : {1u, 4u}) {
            TempDir tmp;
            write_file(tmp / "t.ostr", archive.substr(0, k.keep));
            std::vector<std::string> corrupt;
            std::string error = error_of([&] {
                verify_binary(tmp / "t.ostr", [&](const std::string& p) { corrupt.push_back(p); },
                              nullptr, helpers, 0);
            });
            EXPECT_EQ(error, k.error) << helpers << " helpers";
            EXPECT_EQ(corrupt, std::vector<std::string>{"b"});
        }
    }
}

TEST(Verify, NamesEveryCorruptEntryAndWritesNothing) {
    TempDir tmp;
    const Bytes big = pattern(2 * CHUNK_SIZE + 1);
    Bytes bad_big = big;
    bad_big[CHUNK_SIZE + 7] ^= 1;
    write_file(tmp / "t.ostr", HEADER + entry("a", "1") + entry_with_wrong_digest("b", "2") + entry("c/big", big) +
                                   be64(5) + "d/big" + be64(bad_big.size()) + bad_big + sha256(big) +
                                   entry_with_wrong_digest("e", "") + END);
    const Paths before = tree_paths(tmp.path());
    std::vector<std::string> corrupt;
    std::string error = error_of([&] { verify_binary(tmp / "t.ostr", [&](const std::string& p) { corrupt.push_back(p); }); });
    EXPECT_EQ(error, "Verification failed: 3 of 5 files are corrupt");
    EXPECT_EQ(corrupt, (std::vector<std::string>{"b", "d/big", "e"}));
    EXPECT_EQ(tree_paths(tmp.path()), before);
}

TEST(Verify, SummarisesASoundArchive) {
    TempDir tmp;
    const Bytes big = pattern(CHUNK_SIZE / 2 + 1);  // just over what is hashed on this thread
    write_file(tmp / "src/a", "abc");
    write_file(tmp / "src/sub/big", big);
    write_file(tmp / "src/sub/empty", "");
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    VerifySummary summary = verify_binary(tmp / "t.ostr");
    EXPECT_EQ(summary.files, 3u);
    EXPECT_EQ(summary.bytes, 3 + big.size());
}

// A framing fault after a mismatch still ends the check at once.
TEST(Verify, StopsAtTheFirstFramingFaultAfterMismatches) {
    TempDir tmp;
    write_file(tmp / "t.ostr", HEADER + entry_with_wrong_digest("b", "2") + entry("../x", "3") + entry_with_wrong_digest("c", "4"));
    std::vector<std::string> corrupt;
    std::string error = error_of([&] { verify_binary(tmp / "t.ostr", [&](const std::string& p) { corrupt.push_back(p); }); });
    EXPECT_EQ(error, "Verification failed: Path leads outside the output folder: ../x");
    EXPECT_EQ(corrupt, (std::vector<std::string>{"b"}));
}

// Entries checked side by side give what one thread gives: the same corrupt entries in the
// same order, and the same failure at the same point, however the helpers' verdicts come
// in. Large entries go to the helpers, small ones stay on the calling thread, so both are
// mixed here, and more of them than can be in flight at once; then the helpers take all.
TEST(Verify, SeveralWorkersReportAsOne) {
    const Bytes large = pattern(ContentBuffer::BESIDE_MIN + 7);
    Bytes bad_large = large;
    bad_large[100] ^= 1;
    const Bytes huge = pattern(CHUNK_SIZE + 5);
    auto with = [](const Bytes& path, const Bytes& content, const Bytes& digest) {
        return be64(path.size()) + path + be64(content.size()) + content + digest;
    };
    Bytes many;
    for (int i = 0; i < 150; ++i) {
        const Bytes name = Bytes("m").append(std::to_string(i));
        if (i % 7 == 3) many += with(name, bad_large, sha256(large));
        else if (i % 5 == 1) many += entry_with_wrong_digest(name, "small");
        else many += entry(name, i % 2 ? large : Bytes("s"));
    }
    const Bytes mixed = entry("big", huge) + with("bad", bad_large, sha256(large)) +
                        entry_with_wrong_digest("small", "x") + entry("ok", large);
    // Small entries go to the helpers in batches: more of them than one batch holds.
    Bytes smalls;
    for (int i = 0; i < 700; ++i) {
        const Bytes name = Bytes("s").append(std::to_string(i));
        smalls += i % 97 == 5 ? entry_with_wrong_digest(name, "tiny") : entry(name, pattern(i % 300));
    }
    struct Case {
        const char* name;
        Bytes archive;
    };
    const std::vector<Case> cases = {
        {"sound", HEADER + entry("a", large) + entry("b", "b") + entry("c", huge) + END},
        {"mismatches among many", HEADER + many + END},
        {"hostile path after mismatches", HEADER + mixed + entry("../x", "3") + many + END},
        {"file in a folder's place", HEADER + mixed + entry("d", large) + entry("d/e", "e") + END},
        {"data after the end", HEADER + mixed + END + "z"},
        {"no end marker", HEADER + mixed},
        {"many small, some corrupt", HEADER + smalls + END},
        {"small content cut after many small", HEADER + smalls + be64(1) + "c" + be64(100) + "abc"},
        {"hostile path after many small", HEADER + smalls + entry("/x", "x") + smalls + END},
        {"large content cut", HEADER + mixed + be64(1) + "c" + be64(huge.size()) + huge.substr(0, CHUNK_SIZE)},
        {"large digest cut", HEADER + mixed + entry("c", large).substr(0, 8 + 1 + 8 + large.size() + 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "t.ostr", c.archive);
        auto run = [&](unsigned helpers, std::uint64_t handed_from) {
            std::vector<std::string> corrupt;
            std::string error = error_of([&] {
                VerifySummary summary = verify_binary(
                    tmp / "t.ostr", [&](const std::string& p) { corrupt.push_back(p); }, nullptr,
                    helpers, handed_from);
                corrupt.push_back(std::to_string(summary.files) + " files, " + std::to_string(summary.bytes));
            });
            return std::pair(corrupt, error);
        };
        const auto alone = run(1, ContentBuffer::BESIDE_MIN);
        EXPECT_EQ(alone.second.empty(), c.name == "sound"s) << alone.second;
        for (unsigned helpers : {2u, 3u, 8u}) {
            EXPECT_EQ(run(helpers, ContentBuffer::BESIDE_MIN), alone) << helpers << " helpers";
            EXPECT_EQ(run(helpers, 0), alone) << helpers << " helpers taking every entry";
        }
    }
}

// ---- progress ---------------------------------------------------------------------------

struct Recorder : ProgressObserver {
    std::vector<Progress> seen;
    std::size_t throw_after = SIZE_MAX;
    void progress(const Progress& p) override {
        seen.push_back(p);
        if (seen.size() > throw_after) throw std::runtime_error("stopped by the observer");
    }
};

void expect_steady(const std::vector<Progress>& seen, std::uint64_t total, std::uint64_t bytes, std::uint64_t files) {
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done);
        EXPECT_GE(seen[i].files_done, seen[i - 1].files_done);
    }
    for (const Progress& p : seen) EXPECT_EQ(p.bytes_total, total);
    EXPECT_EQ(seen.back().bytes_done, bytes);
    EXPECT_EQ(seen.back().files_done, files);
}

TEST(Progress, EveryOperationReportsHowFarItHasGot) {
    TempDir tmp;
    const Bytes big = pattern(3 * CHUNK_SIZE);
    write_file(tmp / "src/a", "abc");
    write_file(tmp / "src/d/big", big);
    Recorder pack;
    folder_to_binary(tmp / "src", tmp / "t.ostr", &pack);
    expect_steady(pack.seen, 0, 3 + big.size(), 2);

    const std::uint64_t size = fs::file_size(tmp / "t.ostr");
    Recorder extract, list;
    binary_to_folder(tmp / "t.ostr", tmp / "out", &extract);
    expect_steady(extract.seen, size, size, 2);
    for (unsigned helpers : {1u, 2u}) {
        Recorder verify;
        verify_binary(tmp / "t.ostr", {}, &verify, helpers);
        expect_steady(verify.seen, size, size, 2);
    }
    list_binary(tmp / "t.ostr", [](const ArchiveEntry&) {}, &list);
    expect_steady(list.seen, size, size, 2);
    EXPECT_LT(list.seen.size(), 10u);  // it seeks: the content is never read
}

// Sanitizer runtimes start threads of their own with the first thread a program starts; one
// started and joined first keeps them out of the counts below.
void settle_threads() { std::thread([] {}).join(); }

std::size_t count_in(const char* folder) {
    std::size_t count = 0;
    DIR* dir = ::opendir(folder);
    while (dirent* e = ::readdir(dir)) count += e->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

// One of the operations that stream content, over tmp/src and tmp/t.ostr: verify both on
// the calling thread and on helpers.
constexpr int OPERATIONS = 4;
void run_operation(int op, const TempDir& tmp, ProgressObserver* observer) {
    if (op == 0) folder_to_binary(tmp / "src", tmp / "again.ostr", observer);
    if (op == 1) binary_to_folder(tmp / "t.ostr", tmp / "out", observer);
    if (op == 2) verify_binary(tmp / "t.ostr", {}, observer, 1);
    if (op == 3) verify_binary(tmp / "t.ostr", {}, observer, 2);
}

// An operation that fails, here because its observer throws in the middle of a large file
// while the helper thread hashes, leaves no thread running and no descriptor open.
TEST(Progress, AFailureMidFileLeavesNoThreadOrDescriptor) {
    TempDir tmp;
    write_file(tmp / "src/big", pattern(8 * CHUNK_SIZE));
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    settle_threads();
    const std::size_t threads = count_in("/proc/self/task");
    const std::size_t descriptors = count_in("/proc/self/fd");
    for (int op = 0; op < OPERATIONS; ++op) {
        SCOPED_TRACE(op);
        Recorder stopper;
        // Packing on several cores writes a large file on a helper, and hears of it only
        // as the helper gets on, which may be all at once: it is stopped at its first word,
        // with the file on its way.
        stopper.throw_after = op == 0 ? 0 : 5;
        std::string error = error_of([&] { run_operation(op, tmp, &stopper); });
        EXPECT_TRUE(error.ends_with("stopped by the observer")) << error;
        EXPECT_EQ(count_in("/proc/self/task"), threads);
        EXPECT_EQ(count_in("/proc/self/fd"), descriptors);
    }
}

// A cancel reaches the calling thread, while a helper may be writing or hashing a large
// file: the helper stops where it is, and the call ends with what was done before the
// cancel, not with the whole file copied or hashed behind it. The file, and the archive's content, are holes, so
// that nothing is read from a disk; without the stop each output would reach its full 2 GiB.
TEST(Progress, ACancelStopsAHelperWritingALargeFile) {
    struct CancelOnceContentMoves : ProgressObserver {
        void progress(const Progress& p) override {
            if (p.bytes_done > 0) throw Cancelled();
        }
    };
    constexpr std::uintmax_t SIZE = std::uintmax_t{2} << 30;
    constexpr std::uintmax_t LITTLE = std::uintmax_t{256} << 20;
    TempDir tmp;
    write_file(tmp / "src/zeros", "");
    fs::resize_file(tmp / "src/zeros", SIZE);
    // The digest is never reached.
    write_file(tmp / "z.ostr", HEADER + be64(5) + "zeros" + be64(SIZE));
    fs::resize_file(tmp / "z.ostr", fs::file_size(tmp / "z.ostr") + SIZE);
    {
        std::ofstream tail(tmp / "z.ostr", std::ios::binary | std::ios::app);
        tail << Bytes(32, 'd') << END;
    }

    CancelOnceContentMoves cancel;
    const Failure packed = failure_of([&] { folder_to_binary(tmp / "src", tmp / "t.ostr", &cancel); });
    EXPECT_TRUE(packed.is(ErrorKind::CANCELLED)) << packed.text();
    EXPECT_LT(fs::file_size(tmp / "t.ostr"), LITTLE);

    const Failure extracted = failure_of([&] { binary_to_folder(tmp / "z.ostr", tmp / "out", &cancel); });
    EXPECT_TRUE(extracted.is(ErrorKind::CANCELLED)) << extracted.text();
    EXPECT_LT(fs::file_size(tmp / "out/zeros"), LITTLE);

    // Verify and salvage write nothing of it: what they read of the archive shows where they
    // stopped.
    auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return std::uint64_t{0};
    };
    const std::pair<const char*, std::function<void()>> readers[] = {
        {"verify", [&] { verify_binary(tmp / "z.ostr", {}, &cancel); }},
        {"salvage", [&] { salvage_binary(tmp / "z.ostr", tmp / "salvaged", {}, &cancel); }},
    };
    for (const auto& [name, run] : readers) {
        SCOPED_TRACE(name);
        const std::uint64_t before = bytes_read();
        const Failure failure = failure_of(run);
        EXPECT_TRUE(failure.is(ErrorKind::CANCELLED)) << failure.text();
        EXPECT_LT(bytes_read() - before, LITTLE);
    }
}

// Content above half a chunk is hashed on a helper thread while the next half moves: the
// promise of using both cores. An observer in the middle of a large file sees the thread.
TEST(Progress, LargeFilesAreHashedOnASecondThread) {
    TempDir tmp;
    write_file(tmp / "src/big", pattern(4 * CHUNK_SIZE));
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    settle_threads();
    const std::size_t threads = count_in("/proc/self/task");
    struct Counter : ProgressObserver {
        std::size_t most = 0;
        void progress(const Progress&) override { most = std::max(most, count_in("/proc/self/task")); }
    };
    for (int op = 0; op < OPERATIONS; ++op) {
        SCOPED_TRACE(op);
        Counter counter;
        run_operation(op, tmp, &counter);
        EXPECT_GT(counter.most, threads);
    }
}

// Verify shows a large entry's progress as it is hashed, also where the calling thread
// hashes it itself because no helper had claimed it yet: a window showing pace and time
// left must not sit at the start of one large file until it is done. (While a helper
// hashes it, what the waiting thread gets to show depends on when it runs.)
TEST(Progress, VerifyShowsALargeEntryAsTheCallingThreadHashesIt) {
    TempDir tmp;
    write_file(tmp / "src/big", pattern(8 * CHUNK_SIZE));
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    const std::uint64_t size = fs::file_size(tmp / "t.ostr");
    work_schedule = Schedule::CALLER_ONLY;
    Recorder verify;
    verify_binary(tmp / "t.ostr", {}, &verify, 2);
    work_schedule = Schedule::TIMING;
    expect_steady(verify.seen, size, size, 1);
    std::set<std::uint64_t> between;
    for (const Progress& p : verify.seen)
        if (p.bytes_done > CHUNK_SIZE && p.bytes_done < size - CHUNK_SIZE) between.insert(p.bytes_done);
    EXPECT_GE(between.size(), 4u);
}

// Only a packing that finished writes the end marker; the readers say whether they met it.
TEST(EndMarker, ListAndVerifySayWhetherTheArchiveHadOne) {
    TempDir tmp;
    const Bytes a = entry("a", "abc");
    const Bytes big = entry("big", pattern(CHUNK_SIZE + 3));
    const std::vector<std::pair<Bytes, bool>> cases = {
        {HEADER + END, true},   {HEADER, false},       {HEADER + a + END, true},
        {HEADER + a, false},    {HEADER + a + big, false}, {HEADER + a + big + END, true},
    };
    for (const auto& [bytes, marked] : cases) {
        SCOPED_TRACE(bytes.size());
        write_file(tmp / "t.ostr", bytes);
        EXPECT_EQ(list_binary(tmp / "t.ostr", [](const ArchiveEntry&) {}).end_marker, marked);
        EXPECT_EQ(verify_binary(tmp / "t.ostr").end_marker, marked);
        EXPECT_EQ(error_of([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); }), "");
    }
}

// One escaping for every path shown: nothing that moves the cursor, reorders the line or
// hides itself reaches the screen, and two different paths never show the same.
// verify's path keys rest on SipHash being SipHash: a slip in it could still pass every
// verdict test while mixing so poorly that paths share keys. The published values, and the
// form that takes a folder's key first the same as the whole message.
TEST(SipHash, GivesThePublishedValuesInBothForms) {
    const SipHash hash(0x0706050403020100, 0x0f0e0d0c0b0a0908);
    std::string message;
    for (char c = 0; c < 15; ++c) message += c;
    EXPECT_EQ(hash(""), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(hash(message), 0xa129ca6149be45e5u);
    for (std::size_t size = 8; size <= message.size(); ++size) {
        const std::string_view whole = std::string_view(message).substr(0, size);
        EXPECT_EQ(hash(0x0706050403020100, whole.substr(8)), hash(whole)) << size << " bytes";
    }
}

TEST(EscapePath, ShowsEveryPathUnambiguously) {
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {"plain/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "plain/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},
        {"", "''"},
        {"a\nb", "a\\x0Ab"},
        {"a\\x0Ab", "a\\\\x0Ab"},  // not the same as the one above
        {"\\", "\\\\"},
        {"evil\xE2\x80\xAEtxt.exe", "evil\\u{202E}txt.exe"},  // right-to-left override
        {"\xE2\x81\xA6" "a\xE2\x81\xA9", "\\u{2066}a\\u{2069}"},  // isolates
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},
        {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zero\\u{200B}width\\u{FEFF}"},
        {"tag\xF3\xA0\x80\x81", "tag\\u{E0001}"},  // four bytes
        {"esc\x1b[2J\x7F", "esc\\x1B[2J\\x7F"},
        {" ~\x1F!", " ~\\x1F!"},  // the ends of what shows as it is
        {"c1\xC2\x85", "c1\\xC2\\x85"},
        {"bad\xFF\xC3", "bad\\xFF\\xC3"},
        {"\xE2\x80\x8A", "\xE2\x80\x8A"},  // a hair space shows as one
    };
    for (const auto& [path, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(escape_path(path), shown);
    }
    // The texts of the codec show paths the same way.
    TempDir tmp;
    write_file(tmp / "t.ostr", HEADER + entry_with_wrong_digest("evil\xE2\x80\xAEtxt.exe", "x") + END);
    EXPECT_EQ(error_of([&] { binary_to_folder(tmp / "t.ostr", tmp / "out"); }),
              "Extraction failed: File corruption detected in evil\\u{202E}txt.exe");
    write_file(tmp / "t.ostr", HEADER + entry("../a\\b\xE2\x80\xAE", "x") + END);
    EXPECT_EQ(error_of([&] { verify_binary(tmp / "t.ostr"); }),
              "Verification failed: Path leads outside the output folder: ../a\\\\b\\u{202E}");
}

// A failure on the helper thread reaches the caller at its next wait, and the helper is
// joined when the buffer goes, with pieces still queued.
struct FailingDigest {
    int updates = 0;
    void start() {}
    void update(const void*, std::size_t) {
        if (++updates == 2) throw std::runtime_error("digest failed");
    }
    format::Digest finish() { return {}; }
};

// Where the archive can be read at any offset, the helpers really do the checking: an
// archive wrongly judged readable only in order would still give the right reports.
TEST(Verify, LargeEntriesGoToWorkersWhereTheArchiveAllowsIt) {
    TempDir tmp;
    Bytes archive = HEADER;
    for (int i = 0; i < 6; ++i)
        archive += entry_with_wrong_digest(Bytes("e").append(std::to_string(i)), pattern(CHUNK_SIZE));
    write_file(tmp / "t.ostr", archive + END);
    settle_threads();
    const std::size_t threads = count_in("/proc/self/task");
    std::size_t most = 0;
    error_of([&] {
        verify_binary(tmp / "t.ostr", [&](const std::string&) { most = std::max(most, count_in("/proc/self/task")); },
                      nullptr, 3);
    });
    EXPECT_EQ(most, threads + 3);
}

// A file handed over as a descriptor part-way through is read by the helpers from where
// the archive begins in it, not from the start of the file.
TEST(Verify, WorkersReadAFileHandedOverPartWayFromWhereTheArchiveBegins) {
    TempDir tmp;
    const Bytes large = pattern(ContentBuffer::BESIDE_MIN + 1);
    Bytes bad = large;
    bad[5] ^= 1;
    const Bytes archive = HEADER + entry("a", large) + be64(1) + "b" + be64(bad.size()) + bad +
                          sha256(large) + entry("c", large) + END;
    write_file(tmp / "t.ostr", Bytes(1000, 'j') + archive);
    const int fd = ::open((tmp / "t.ostr").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    std::vector<std::string> corrupt;
    std::string error = error_of(
        [&] { verify_fd(fd, "t.ostr", [&](const std::string& p) { corrupt.push_back(p); }); });
    ::close(fd);
    EXPECT_EQ(error, "Verification failed: 1 of 3 files is corrupt");
    EXPECT_EQ(corrupt, std::vector<std::string>{"b"});
}

TEST(ContentBuffer, FailureOnTheHelperThreadReachesTheCaller) {
    settle_threads();
    const std::size_t threads = count_in("/proc/self/task");
    std::string error = error_of([&] {
        BasicContentBuffer<FailingDigest> content;
        std::fill_n(content.half(), 1000, 'x');
        content.start(100 * 1000, Meanwhile::packs);
        for (int i = 0; i < 100; ++i) content.update(content.half(), 1000);
        content.finish();
    });
    EXPECT_EQ(error, "digest failed");
    EXPECT_EQ(count_in("/proc/self/task"), threads);
}

}  // namespace
}  // namespace ostrel::test
