// Compressed archives: what they decompress to, that every reader takes one by its content,
// and what damage to a frame, the table or the index costs.

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/ordered_work.h"
#include "codec/zstd_frames.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        // Text-like and not too compressible, so that frames have real work in them.
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
}

// Laid out, in packing order, so that the frames of 4 MiB split it where a test wants:
// z.txt and the head of a/big in frame 1; the end of a/big, all of b/ and the head of c/big
// in frame 2; the rest of c/big in frame 3.
void make_tree(const fs::path& root) {
    write_file(root / "z.txt", "first\n");
    write_file(root / "a/big", pattern(5 * 1024 * 1024, 1));
    for (int i = 0; i < 40; ++i) write_file(root / "b" / (std::to_string(i) + ".txt"), pattern(1000 + i, 2 + i));
    write_file(root / "c/big", pattern(5 * 1024 * 1024, 99));
}

Bytes zstd_decompress(const Bytes& in) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    Bytes out, buffer(1 << 20, '\0');
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    while (input.pos < input.size) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t r = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
        out.append(buffer.data(), output.pos);
    }
    return out;
}

PackOptions compressed(int level = zstd::DEFAULT_LEVEL) {
    PackOptions options;
    options.order = EntryOrder::NAME;
    options.sync = false;
    options.compression_level = level;
    return options;
}

struct Fixture {
    TempDir dir;
    fs::path tree = dir / "tree";
    fs::path plain = dir / "tree.ostr";
    // Named as no archive is, so that only the content can tell.
    fs::path packed = dir / "tree.bin";

    Fixture() {
        make_tree(tree);
        PackOptions options = compressed();
        options.compression_level = 0;
        folder_to_binary(tree, plain, options);
        folder_to_binary(tree, packed, compressed());
    }

    std::unique_ptr<zstd::FrameReader> frames(const fs::path& file) {
        fds.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return zstd::FrameReader::open(fds.back().get(), file, 0, fs::file_size(file));
    }

    std::vector<FileHandle> fds;
};

std::vector<std::string> listed(const std::function<void(const std::function<void(const ArchiveEntry&)>&)>& list) {
    std::vector<std::string> out;
    list([&](const ArchiveEntry& e) { out.push_back(e.path + " " + std::to_string(e.size)); });
    return out;
}

Bytes cat(const fs::path& archive, const std::string& path) {
    TempDir out;
    FileHandle fd(::open((out / "cat").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (!binary_entry_to_fd(archive, path, fd.get())) return "(none)";
    fd.close("cat");
    return read_file(out / "cat");
}

TEST(CompressedArchive, DecompressesToThePlainArchiveWhoeverCompressesIt) {
    Fixture f;
    const Bytes plain = read_file(f.plain);
    const Bytes helpers = read_file(f.packed);
    EXPECT_EQ(zstd_decompress(helpers), plain);
    EXPECT_LT(helpers.size(), plain.size());

    // The same bytes whoever does the frames: the caller alone, or the helpers backwards.
    for (Schedule schedule : {Schedule::CALLER_ONLY, Schedule::HELPERS_BACKWARDS}) {
        work_schedule = schedule;
        folder_to_binary(f.tree, f.dir / "again.bin", compressed());
        work_schedule = Schedule::TIMING;
        EXPECT_EQ(read_file(f.dir / "again.bin"), helpers) << static_cast<int>(schedule);
    }

    // The table and the index, as a reader finds them.
    auto frames = f.frames(f.packed);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->frames().size(), 4u);  // three of content, then the index
    EXPECT_EQ(frames->frames()[0].size, zstd::FRAME_SIZE);
    EXPECT_EQ(frames->frames()[3].size, 0u);
    EXPECT_EQ(frames->archive_size(), plain.size());
    ASSERT_TRUE(frames->index());
    EXPECT_EQ(frames->index()->entries.size(), 43u);
    EXPECT_TRUE(frames->index()->end_marker);

    // The digest asked for is of the file written.
    std::array<std::uint8_t, 32> digest{};
    PackOptions options = compressed();
    options.archive_digest = &digest;
    folder_to_binary(f.tree, f.dir / "hashed.bin", options);
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), sha256(helpers));

    // A higher level gives other bytes, and the same archive.
    folder_to_binary(f.tree, f.dir / "19.bin", compressed(19));
    EXPECT_EQ(zstd_decompress(read_file(f.dir / "19.bin")), plain);
}

TEST(CompressedArchive, EveryReaderTakesItByItsContent) {
    Fixture f;
    const auto expected = listed([&](auto on) { list_binary(f.plain, on); });
    // With a table and an index, as packed; and as `zstd` writes the archive: one stream,
    // no table.
    const fs::path stream = f.dir / "stream";
    write_file(stream, [&] {
        const Bytes plain = read_file(f.plain);
        Bytes out(ZSTD_compressBound(plain.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
        return out;
    }());
    for (const fs::path& archive : {f.packed, stream}) {
        SCOPED_TRACE(archive.filename());
        EXPECT_EQ(listed([&](auto on) { list_binary(archive, on); }), expected);
        std::vector<std::string> piped;
        EXPECT_EQ(error_reading_pipe(read_file(archive),
                                     [&](int fd) {
                                         piped = listed([&](auto on) { list_fd(fd, "pipe", on); });
                                     }),
                  "");
        EXPECT_EQ(piped, expected);

        const VerifySummary summary = verify_binary(archive);
        EXPECT_EQ(summary.files, 43u);
        EXPECT_TRUE(summary.end_marker);
        EXPECT_EQ(summary.compressed_size, fs::file_size(archive));
        EXPECT_EQ(summary.archive_size, fs::file_size(f.plain));
        EXPECT_EQ(error_reading_pipe(read_file(archive), [&](int fd) { verify_fd(fd, "pipe"); }), "");

        const fs::path out = f.dir / ("out-" + archive.filename().string());
        binary_to_folder(archive, out, ExtractOptions{});
        EXPECT_EQ(tree_files(out), tree_files(f.tree));
        const fs::path piped_out = out.string() + "-piped";
        EXPECT_EQ(error_reading_pipe(read_file(archive), [&](int fd) { fd_to_folder(fd, "pipe", piped_out); }), "");
        EXPECT_EQ(tree_files(piped_out), tree_files(f.tree));

        EXPECT_EQ(cat(archive, "c/big"), read_file(f.tree / "c/big"));
        EXPECT_EQ(cat(archive, "b/7.txt"), read_file(f.tree / "b/7.txt"));
        EXPECT_EQ(cat(archive, "b/nothere"), "(none)");

        write_file(f.tree / "b/7.txt", "changed");
        std::vector<std::string> differences;
        diff_binary(archive, f.tree, [&](const Difference& d) { differences.push_back(d.path); });
        EXPECT_EQ(differences, std::vector<std::string>{"b/7.txt"});
        write_file(f.tree / "b/7.txt", pattern(1007, 9));
    }
    // Listed from the index alone, a compressed archive still says what it came to.
    ListSummary summary = list_binary(f.packed, [](const ArchiveEntry&) {});
    EXPECT_EQ(summary.compressed_size, fs::file_size(f.packed));
    EXPECT_EQ(summary.archive_size, fs::file_size(f.plain));
}

TEST(CompressedArchive, ListingFromTheIndexJudgesPathsAsTheFramingWould) {
    TempDir dir;
    const std::vector<Bytes> archives = {
        HEADER + entry("a", "1") + entry("../b", "2") + "OSTR_END",
        HEADER + entry("a", "1") + entry("a/b", "2") + "OSTR_END",
        HEADER + entry("a", "1") + entry("b", "2"),
    };
    for (const Bytes& archive : archives) {
        write_file(dir / "plain", archive);
        write_compressed(dir / "packed", archive);
        ASSERT_TRUE(zstd::open_indexed(dir / "packed"));
        for (bool judge : {false, true}) {
            std::vector<std::string> plain, packed;
            auto into = [](std::vector<std::string>& list) {
                return [&list](const ArchiveEntry& e) { list.push_back(e.path); };
            };
            const std::string plain_error = error_of([&] { list_binary(dir / "plain", into(plain), ListOptions{judge}); });
            const std::string packed_error = error_of([&] {
                const ListSummary summary = list_binary(dir / "packed", into(packed), ListOptions{judge});
                EXPECT_EQ(summary.end_marker, archive.ends_with("OSTR_END"));
            });
            EXPECT_EQ(packed_error, plain_error);
            if (plain_error.empty()) {
                EXPECT_EQ(packed, plain);
            }
        }
    }
}

// Found by the fuzz target: a listing from an index found nothing amiss in what was no
// archive, or one whose framing breaks. Such bytes get no index, and every reader meets
// them as it meets them uncompressed.
TEST(CompressedArchive, BrokenFramingGetsNoIndexAndFailsAsUncompressed) {
    TempDir dir;
    const std::vector<Bytes> archives = {
        Bytes("Oalias\0\1", 8),
        "OSTR" + be32(2) + "OSTR_END",
        HEADER + entry("a", "1") + be64(1 << 20) + "a",
        HEADER + entry("a", "1") + entry("b", "22").substr(0, 12),
    };
    for (const Bytes& archive : archives) {
        SCOPED_TRACE(::testing::PrintToString(archive));
        write_file(dir / "plain", archive);
        write_compressed(dir / "packed", archive);
        EXPECT_FALSE(zstd::open_indexed(dir / "packed"));
        auto none = [](const ArchiveEntry&) {};
        const std::string plain = error_of([&] { list_binary(dir / "plain", none); });
        EXPECT_NE(plain, "");
        EXPECT_EQ(error_of([&] { list_binary(dir / "packed", none); }), plain);
        EXPECT_EQ(error_of([&] { verify_binary(dir / "packed"); }),
                  error_of([&] { verify_binary(dir / "plain"); }));
    }
}

// Found by the fuzz target: an archive of a header alone, compressed, made the reader copy
// from an empty frame's null data (undefined, and fatal under UBSan).
TEST(CompressedArchive, AHeaderAloneReadsAsTheArchiveItIs) {
    TempDir dir;
    for (const Bytes& archive : {HEADER, HEADER + "OSTR_END"}) {
        SCOPED_TRACE(archive.size());
        write_compressed(dir / "packed", archive);
        const VerifySummary summary = verify_binary(dir / "packed");
        EXPECT_EQ(summary.files, 0u);
        EXPECT_EQ(summary.end_marker, archive.size() > HEADER.size());
        EXPECT_EQ(error_of([&] { binary_to_folder(dir / "packed", dir / "out", ExtractOptions{}); }), "");
        EXPECT_TRUE(fs::is_empty(dir / "out"));
        EXPECT_EQ(error_of([&] { list_binary(dir / "packed", [](const ArchiveEntry&) {}); }), "");
    }
}

TEST(CompressedArchive, TheMainWindowsExtractionTakesOnlyWhatBeginsAsAnArchive) {
    Fixture f;
    EXPECT_EQ(error_of([&] { binary_to_folder(f.packed, f.dir / "out"); }),
              "Extraction failed: Invalid file format");
    EXPECT_FALSE(starts_as_archive(f.packed));
    EXPECT_TRUE(starts_as_compressed_archive(f.packed));
    write_file(f.dir / "other.zst", [] {
        Bytes out(64, '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), "notes", 5, 1));
        return out;
    }());
    EXPECT_FALSE(starts_as_compressed_archive(f.dir / "other.zst"));
}

// The file with one byte changed at `at`.
void damage(const fs::path& file, std::uint64_t at) {
    Bytes bytes = read_file(file);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_file(file, bytes);
}

TEST(CompressedArchive, ADamagedFrameFailsEveryCheckAndNamesWhatItHolds) {
    Fixture f;
    auto frames = f.frames(f.packed);
    const zstd::Frame second = frames->frames()[1];
    damage(f.packed, second.at + second.stored / 2);

    const std::string named = "Damaged compressed data in frame 2 of 4 (bytes " + std::to_string(second.at) + "–" +
                              std::to_string(second.at + second.stored - 1) + " of " + f.packed.string() +
                              "), which holds a/big, b/0.txt, b/1.txt, b/10.txt, b/11.txt and 37 more";
    try {
        verify_binary(f.packed);
        ADD_FAILURE() << "verified";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::CORRUPT);
        EXPECT_EQ(e.what(), VERIFICATION_FAILED + named);
    }
    EXPECT_EQ(error_of([&] { binary_to_folder(f.packed, f.dir / "out", ExtractOptions{}); }),
              EXTRACTION_FAILED + named);
    EXPECT_TRUE(archive_damaged(f.packed));
    // One entry comes out of the frames that hold it, whatever the others hold.
    EXPECT_EQ(cat(f.packed, "z.txt"), "first\n");
    EXPECT_EQ(error_of([&] { cat(f.packed, "b/3.txt"); }), EXTRACTION_FAILED + named);
    // From a pipe, with no table to name the frame, it still fails.
    EXPECT_NE(error_reading_pipe(read_file(f.packed), [&](int fd) { verify_fd(fd, "pipe"); }), "");
}

TEST(CompressedArchive, ATableOrIndexThatDoesNotHoldTogetherIsPassedOver) {
    Fixture f;
    auto frames = f.frames(f.packed);
    const zstd::Frame index = frames->frames()[3];
    const std::uint64_t size = fs::file_size(f.packed);
    const auto expected = listed([&](auto on) { list_binary(f.plain, on); });
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> harm;
    };
    const std::vector<Case> cases = {
        {"the footer's magic", [&](const fs::path& p) { damage(p, size - 1); }},
        {"the frame count", [&](const fs::path& p) { damage(p, size - 9); }},
        {"a row of the table", [&](const fs::path& p) { damage(p, size - 9 - 4 * 8 + 1); }},
        {"the index's content", [&](const fs::path& p) { damage(p, index.at + index.stored / 2); }},
        {"the index's magic", [&](const fs::path& p) { damage(p, index.at); }},
        {"the table, cut off", [&](const fs::path& p) { fs::resize_file(p, index.at + index.stored); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path harmed = f.dir / "harmed.bin";
        fs::copy_file(f.packed, harmed, fs::copy_options::overwrite_existing);
        c.harm(harmed);
        EXPECT_EQ(listed([&](auto on) { list_binary(harmed, on); }), expected);
        EXPECT_EQ(verify_binary(harmed).files, 43u);
        EXPECT_EQ(cat(harmed, "b/3.txt"), read_file(f.tree / "b/3.txt"));
    }
}

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

TEST(CompressedArchive, AnIndexThatDisagreesWithTheArchiveIsDamage) {
    // Two archives that differ in one entry's content, and so in its digest only: the frames
    // of one with the index of the other hold together as a file, and must not pass.
    TempDir dir;
    write_file(dir / "one/a.txt", "hello");
    write_file(dir / "one/b.txt", "world");
    write_file(dir / "two/a.txt", "HELLO");
    write_file(dir / "two/b.txt", "world");
    folder_to_binary(dir / "one", dir / "one.bin", compressed());
    folder_to_binary(dir / "two", dir / "two.bin", compressed());
    const Bytes one = read_file(dir / "one.bin"), two = read_file(dir / "two.bin");
    FileHandle fd1(::open((dir / "one.bin").c_str(), O_RDONLY | O_CLOEXEC));
    FileHandle fd2(::open((dir / "two.bin").c_str(), O_RDONLY | O_CLOEXEC));
    auto f1 = zstd::FrameReader::open(fd1.get(), "one", 0, one.size());
    auto f2 = zstd::FrameReader::open(fd2.get(), "two", 0, two.size());
    ASSERT_TRUE(f1 && f2);
    const zstd::Frame data = f2->frames()[0], index = f1->frames()[1];
    Bytes forged = two.substr(data.at, data.stored) + one.substr(index.at, index.stored);
    forged += le32(zstd::TABLE_MAGIC) + le32(2 * 8 + 9) + le32(data.stored) + le32(data.size) +
              le32(index.stored) + le32(0) + le32(2) + Bytes(1, '\0') + le32(zstd::SEEKABLE_MAGIC);
    write_file(dir / "forged.bin", forged);

    const std::string disagree = "The archive's index does not agree with its entries, at a.txt";
    EXPECT_EQ(error_of([&] { verify_binary(dir / "forged.bin"); }), VERIFICATION_FAILED + disagree);
    EXPECT_EQ(error_of([&] { binary_to_folder(dir / "forged.bin", dir / "out", ExtractOptions{}); }),
              EXTRACTION_FAILED + disagree);
    EXPECT_EQ(error_of([&] { cat(dir / "forged.bin", "a.txt"); }), EXTRACTION_FAILED + disagree);
    // The entry the index agrees on still comes out alone.
    EXPECT_EQ(cat(dir / "forged.bin", "b.txt"), "world");
}

TEST(CompressedArchive, SalvageLosesOnlyTheEntriesInADamagedFrame) {
    Fixture f;
    auto frames = f.frames(f.packed);
    const zstd::Frame first = frames->frames()[0];
    const std::uint64_t size = fs::file_size(f.packed);
    for (bool table_too : {false, true}) {
        SCOPED_TRACE(table_too ? "and the table" : "the frame alone");
        const fs::path harmed = f.dir / "harmed.bin";
        fs::copy_file(f.packed, harmed, fs::copy_options::overwrite_existing);
        damage(harmed, first.at + first.stored / 2);
        if (table_too) damage(harmed, size - 1);
        const fs::path out = f.dir / (table_too ? "both" : "frame");
        SalvageOptions options;
        options.sync = false;
        const SalvageSummary summary = salvage_binary(harmed, out, options);
        // z.txt and a/big lay in the first frame; everything after it is proven by its digest.
        auto files = tree_files(out);
        auto all = tree_files(f.tree);
        std::erase_if(all, [](const auto& file) { return file.first == "z.txt" || file.first == "a/big"; });
        EXPECT_EQ(files, all);
        EXPECT_EQ(summary.recovered, 41u);
        EXPECT_TRUE(summary.lost());
    }
}

// verify's hint that salvage would help judges what the frames still give: where entries
// lie whole after a damaged frame, and only there.
TEST(CompressedArchive, SaysSalvageWouldHelpWhereEntriesLieWholeAfterADamagedFrame) {
    Fixture f;
    // One entry's content covers frame 2 whole, so the framing reads on over its loss.
    const fs::path inside = f.dir / "inside.bin";
    write_compressed(inside, HEADER + entry("a.txt", "alpha\n") + entry("big", pattern(9 * 1024 * 1024, 7)) +
                                 entry("c.txt", "charlie\n") + END);
    const struct {
        const char* name;
        fs::path file;
        std::vector<std::size_t> frames_damaged;
        bool table_damaged;
        bool helps;
    } cases[] = {
        {"intact", f.packed, {}, false, false},
        {"the first frame", f.packed, {0}, false, true},
        {"the first frame and the table", f.packed, {0}, true, true},
        // Its entries reach to the archive's end.
        {"the second frame, nothing whole after it", f.packed, {1}, false, false},
        {"a frame inside one entry", inside, {1}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path harmed = f.dir / "harmed.bin";
        fs::copy_file(c.file, harmed, fs::copy_options::overwrite_existing);
        {
            const auto frames = f.frames(c.file);
            for (const std::size_t i : c.frames_damaged)
                damage(harmed, frames->frames()[i].at + frames->frames()[i].stored / 2);
        }
        if (c.table_damaged) damage(harmed, fs::file_size(harmed) - 1);
        // What the task window asks before it offers Recover.
        EXPECT_EQ(archive_damaged(harmed), !c.frames_damaged.empty());
        EXPECT_EQ(salvage_would_help(harmed), c.helps);
    }
}

// One entry from a descriptor on the file, as the browsing window asks for it: only its
// frames are read, so a damaged first frame is no concern of c/big's, and the observer hears
// the entry's own bytes, and can stop it, as for a plain archive.
TEST(CompressedArchive, OneEntryFromADescriptorReadsOnlyItsFramesAndHeedsItsObserver) {
    Fixture f;
    const zstd::Frame first = f.frames(f.packed)->frames()[0];
    damage(f.packed, first.at + first.stored / 2);
    struct Heard : ProgressObserver {
        Progress last;
        bool cancel = false;
        void progress(const Progress& p) override {
            if (cancel) throw Cancelled();
            last = p;
        }
    };
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "to its end");
        const FileHandle in(::open(f.packed.c_str(), O_RDONLY | O_CLOEXEC));
        const fs::path copy = f.dir / "copy";
        FileHandle out(::open(copy.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
        Heard heard;
        heard.cancel = cancel;
        const Failure failure = failure_of([&] { EXPECT_TRUE(fd_entry_to_fd(in.get(), f.packed, "c/big", out.get(), &heard)); });
        if (cancel) {
            EXPECT_TRUE(failure.is(ErrorKind::CANCELLED)) << failure.text();
            continue;
        }
        EXPECT_FALSE(failure.failed) << failure.text();
        out.close(copy);
        EXPECT_EQ(read_file(copy), read_file(f.tree / "c/big"));
        EXPECT_EQ(heard.last.bytes_done, 5u * 1024 * 1024);
        EXPECT_EQ(heard.last.bytes_total, 5u * 1024 * 1024);
        EXPECT_EQ(heard.last.files_done, 1u);
    }
}

}  // namespace
}  // namespace ostrel::test
