// Compressed archives: what they decompress to, that every reader takes one by its content,
// and what damage to a frame, the table or the index costs.

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/content_buffer.h"
#include "codec/list_verify.h"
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

// ---- verify on the helpers: every entry hashed where it lies in the frames -------------

// A table for `rows` (compressed size, decompressed size), as a packing ends the file.
Bytes seek_table(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
    Bytes table = le32(zstd::TABLE_MAGIC) + le32(static_cast<std::uint32_t>(rows.size() * 8 + 9));
    for (const auto& [stored, size] : rows) table += le32(stored) + le32(size);
    return table + le32(static_cast<std::uint32_t>(rows.size())) + Bytes(1, '\0') + le32(zstd::SEEKABLE_MAGIC);
}

// The frames of `data`, a compressed archive, with the index of `index`, another: a file
// that holds together, whose index says what `index` holds.
Bytes with_index_of(const fs::path& data, const fs::path& index) {
    FileHandle d(::open(data.c_str(), O_RDONLY | O_CLOEXEC)), i(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
    auto frames = zstd::FrameReader::open(d.get(), data, 0, fs::file_size(data));
    auto theirs = zstd::FrameReader::open(i.get(), index, 0, fs::file_size(index));
    const zstd::Frame own = frames->frames().back(), other = theirs->frames().back();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (const zstd::Frame& frame : frames->frames())
        if (frame.size > 0) rows.push_back({frame.stored, frame.size});
    rows.push_back({other.stored, 0});
    return read_file(data).substr(0, own.at) + read_file(index).substr(other.at, other.stored) + seek_table(rows);
}

// `archive` in frames of `size` bytes each, with the index a packing gives it: frames far
// smaller than anything the reading holds at once.
Bytes in_small_frames(const Bytes& archive, std::size_t size, const fs::path& scratch) {
    write_compressed(scratch, archive);
    FileHandle fd(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
    const zstd::Frame index = zstd::FrameReader::open(fd.get(), scratch, 0, fs::file_size(scratch))->frames().back();
    Bytes out;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    for (std::size_t at = 0; at < archive.size(); at += size) {
        const std::size_t n = std::min(size, archive.size() - at);
        Bytes frame(ZSTD_compressBound(n), '\0');
        frame.resize(ZSTD_compress2(cctx.get(), frame.data(), frame.size(), archive.data() + at, n));
        rows.push_back({static_cast<std::uint32_t>(frame.size()), static_cast<std::uint32_t>(n)});
        out += frame;
    }
    rows.push_back({index.stored, 0});
    return out + read_file(scratch).substr(index.at, index.stored) + seek_table(rows);
}

// Checked on the helpers, a compressed archive gives what one thread gives: the same corrupt
// entries in the same order and the same failure, however the jobs fall, where small entries
// go out in batches that span a frame's end and large ones a frame at a time. The archive is
// laid out over frames of 4 MiB: a large entry fills most of frame 1; 600 small ones cross
// into frame 2, some corrupt; then a corrupt large one, more small ones, and a large one that
// reaches into frame 4.
TEST(CompressedArchive, VerifyOnTheHelpersReportsAsOneThread) {
    TempDir dir;
    std::uint64_t content = 0;
    std::vector<std::string> corrupt_ones;  // in archive order
    auto smalls = [&](const char* prefix, int count, int seed) {
        Bytes out;
        for (int i = 0; i < count; ++i) {
            const Bytes name = Bytes(prefix) + std::to_string(i);
            const Bytes bytes = pattern(900 + i % 200, seed + i);
            content += bytes.size();
            if (i % 53 == 7) corrupt_ones.push_back(name);
            out += i % 53 == 7 ? entry_with_wrong_digest(name, bytes) : entry(name, bytes);
        }
        return out;
    };
    const Bytes big = pattern(2 * 1024 * 1024 + 17, 5);
    Bytes bad_big = big;
    bad_big[1024 * 1024 + 3] ^= 1;
    const Bytes fill = pattern(zstd::FRAME_SIZE - 300 * 1024, 3);
    const Bytes head = HEADER + entry("fill", fill) + smalls("s", 600, 10);
    corrupt_ones.push_back("big");
    const Bytes middle = be64(3) + "big" + be64(bad_big.size()) + bad_big + sha256(big) + smalls("t", 300, 20);
    const Bytes last = pattern(6 * 1024 * 1024, 7);
    const Bytes archive = head + middle + entry("last", last) + END;
    content += fill.size() + big.size() + last.size();
    const fs::path sound = dir / "sound.bin";
    write_compressed(sound, archive);
    auto frame = [&](std::size_t i) {
        FileHandle fd(::open(sound.c_str(), O_RDONLY | O_CLOEXEC));
        return zstd::FrameReader::open(fd.get(), sound, 0, fs::file_size(sound))->frames().at(i);
    };
    ASSERT_EQ(frame(4).size, 0u);  // four of content, then the index

    // The same archive with another digest stored for a small entry in frame 2: an index
    // that says so disagrees with the sound archive there, and nowhere else.
    const std::size_t changed = head.find(Bytes("s500") + be64(900 + 500 % 200)) + 4 + 8 + 900 + 500 % 200;
    Bytes other = archive;
    other[changed] = static_cast<char>(other[changed] ^ 1);
    write_compressed(dir / "other.bin", other);

    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::size_t> frames_damaged;
        std::string failure;  // how it begins, where the check does not reach the end
    };
    const std::vector<Case> cases = {
        {"corrupt entries in batches and pieces", read_file(sound), {}, ""},
        {"frame 2 lost, under a batch", read_file(sound), {1}, "Damaged compressed data in frame 2 of 5"},
        {"frame 4 lost, under the last entry", read_file(sound), {3}, "Damaged compressed data in frame 4 of 5"},
        {"an index that disagrees inside a batch", with_index_of(sound, dir / "other.bin"), {},
         "The archive's index does not agree with its entries, at s500"},
        {"frames smaller than a read", in_small_frames(archive, 3000, dir / "scratch.bin"), {}, ""},
    };
    const fs::path file = dir / "t.bin";
    auto run = [&](unsigned helpers, std::uint64_t handed_from) {
        std::vector<std::string> corrupt;
        const Failure failure = failure_of([&] {
            const VerifySummary summary = verify_binary(
                file, [&](const std::string& p) { corrupt.push_back(p); }, nullptr, helpers, handed_from);
            corrupt.push_back(std::to_string(summary.files) + " files, " + std::to_string(summary.bytes));
        });
        return std::pair(corrupt, failure.text());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.file);
        for (const std::size_t i : c.frames_damaged) damage(file, frame(i).at + frame(i).stored / 2);
        const auto alone = run(1, ContentBuffer::BESIDE_MIN);
        if (c.failure.empty()) {
            EXPECT_EQ(alone.first, corrupt_ones);
            EXPECT_EQ(alone.second, std::string(VERIFICATION_FAILED) + "19 of 903 files are corrupt");
        } else {
            // The verdicts on the entries before the failure, and only those.
            EXPECT_FALSE(alone.first.empty());
            EXPECT_LE(alone.first.size(), corrupt_ones.size());
            EXPECT_TRUE(std::equal(alone.first.begin(), alone.first.end(), corrupt_ones.begin()));
            EXPECT_TRUE(alone.second.starts_with(std::string(VERIFICATION_FAILED) + c.failure)) << alone.second;
        }
        for (unsigned helpers : thread_counts()) {
            EXPECT_EQ(run(helpers, ContentBuffer::BESIDE_MIN), alone) << helpers << " helpers";
            EXPECT_EQ(run(helpers, 0), alone) << helpers << " helpers taking every entry";
        }
        for (Schedule schedule : {Schedule::HELPERS_FIRST, Schedule::HELPERS_BACKWARDS, Schedule::CALLER_ONLY}) {
            work_schedule = schedule;
            const auto forced = run(3, ContentBuffer::BESIDE_MIN);
            work_schedule = Schedule::TIMING;
            EXPECT_EQ(forced, alone) << "schedule " << static_cast<int>(schedule);
        }
    }
}

// A cancel while batches and pieces are out with the helpers ends the check at once, with
// no thread left running and no descriptor open, wherever it falls.
TEST(CompressedArchive, ACancelWhileBatchesAreOutLeavesNothingRunning) {
    TempDir dir;
    Bytes archive = HEADER;
    for (int i = 0; i < 3000; ++i) archive += entry(Bytes("s").append(std::to_string(i)), pattern(2000 + i % 500, i));
    archive += entry("big", pattern(9 * 1024 * 1024, 1)) + END;
    write_compressed(dir / "t.bin", archive);
    struct CancelAt : ProgressObserver {
        std::size_t left;
        explicit CancelAt(std::size_t calls) : left(calls) {}
        void progress(const Progress&) override {
            if (left-- == 0) throw Cancelled();
        }
    };
    std::thread([] {}).join();  // the sanitizers' own threads start with the first one
    const std::size_t threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    const std::size_t descriptors = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    for (Schedule schedule : {Schedule::TIMING, Schedule::HELPERS_FIRST}) {
        for (std::size_t calls : {0u, 3u, 20u, 200u}) {
            SCOPED_TRACE(std::to_string(calls) + " progress calls, schedule " + std::to_string(static_cast<int>(schedule)));
            work_schedule = schedule;
            CancelAt cancel(calls);
            const Failure failure = failure_of([&] { verify_binary(dir / "t.bin", {}, &cancel, 4); });
            work_schedule = Schedule::TIMING;
            EXPECT_TRUE(failure.is(ErrorKind::CANCELLED)) << failure.text();
            EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), threads);
            EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()), descriptors);
        }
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
