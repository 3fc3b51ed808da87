// The checked index on its own, over an archive held in memory whose bytes the tests change
// after the checks: what it hands out is proven piece by piece, at any offset and length,
// and a changed byte costs exactly the file it falls in.
#include "codec/checked_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "codec/posix_file.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using Verdict = CheckedIndex::Verdict;
constexpr std::size_t PIECE = CheckedIndex::PIECE;

class MemorySource : public ContentSource {
  public:
    explicit MemorySource(Bytes bytes) : bytes(std::move(bytes)) {}
    std::size_t read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
        if (offset >= bytes.size()) return 0;
        const std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::copy_n(bytes.data() + offset, n, data);
        return n;
    }
    Bytes bytes;
};

Bytes noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// An archive of `files`, indexed, served from memory.
struct Served {
    Served(const std::vector<std::pair<std::string, Bytes>>& files, unsigned helpers = 0) {
        Bytes bytes = HEADER;
        for (const auto& [path, content] : files) bytes += entry(path, content);
        bytes += END;
        write_file(dir / "a.ostr", bytes);
        FileHandle fd(::open((dir / "a.ostr").c_str(), O_RDONLY | O_CLOEXEC));
        source = std::make_unique<MemorySource>(bytes);
        index.emplace(ArchiveIndex(fd.get(), "a.ostr", "Failed: "), *source, CheckedIndex::Watch{}, helpers);
    }
    CheckedIndex::Node node(const std::string& path) const {
        CheckedIndex::Node at = ArchiveIndex::ROOT;
        for (std::size_t from = 0; at != ArchiveIndex::NONE;) {
            const std::size_t slash = path.find('/', from);
            at = index->index().find(at, path.substr(from, slash - from));
            if (slash == std::string::npos) return at;
            from = slash + 1;
        }
        return at;
    }
    // Where `content` lies in the archive.
    std::size_t at(const Bytes& content) const { return source->bytes.find(content); }
    std::optional<Bytes> read(const std::string& path, std::uint64_t from, std::size_t size) {
        Bytes out(size, '\0');
        auto got = index->read(node(path), from, reinterpret_cast<std::uint8_t*>(out.data()), size);
        if (!got) return std::nullopt;
        out.resize(*got);
        return out;
    }

    TempDir dir;
    std::unique_ptr<MemorySource> source;
    std::optional<CheckedIndex> index;
};

// Reads at any offset and length give the checked bytes: within a piece, across the edges
// of pieces, the last short piece, past the end; for files of one piece, of exactly one
// and of one byte more.
TEST(CheckedIndex, ReadsGiveTheCheckedBytesAtAnyOffset) {
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"small", noise(5000, 1)},      {"one piece", noise(PIECE, 2)},
        {"a byte more", noise(PIECE + 1, 3)}, {"large", noise(3 * PIECE + 777, 4)},
        {"empty", ""},
    };
    Served s(files);
    for (const auto& [path, content] : files) {
        ASSERT_EQ(s.index->verdict(s.node(path)), Verdict::INTACT) << path;
        const std::vector<std::pair<std::uint64_t, std::size_t>> reads = {
            {0, content.size()}, {0, 1}, {17, 4000}, {PIECE - 3, 6}, {PIECE, PIECE},
            {PIECE - 1, 2 * PIECE + 2}, {content.size() - 1, 100}, {content.size(), 10}, {content.size() + 5, 10},
        };
        for (const auto& [from, size] : reads) {
            const Bytes want = from < content.size() ? content.substr(from, size) : Bytes();
            EXPECT_EQ(s.read(path, from, size), want) << path << " at " << from << ", " << size;
        }
    }
}

// A byte changed after the check fails the reads that touch its piece, and from then on the
// file, and no other: the other pieces before it read, as do the files around it.
TEST(CheckedIndex, AChangedByteCostsItsFile) {
    const Bytes before = noise(3000, 5), large = noise(4 * PIECE, 6), after = noise(3000, 7);
    Served s({{"before", before}, {"large", large}, {"after", after}});
    for (const char* path : {"before", "large", "after"}) ASSERT_EQ(s.index->verdict(s.node(path)), Verdict::INTACT);
    s.source->bytes[s.at(large) + 2 * PIECE + 10] ^= 1;
    EXPECT_EQ(s.read("large", 0, PIECE), large.substr(0, PIECE));
    EXPECT_EQ(s.read("large", 2 * PIECE + 100, 1), std::nullopt);
    EXPECT_EQ(s.index->kept(s.node("large")), Verdict::DAMAGED);
    EXPECT_EQ(s.read("before", 0, 3000), before);
    EXPECT_EQ(s.read("after", 0, 3000), after);

    // A small file's one piece, and an archive cut short under a checked file.
    s.source->bytes[s.at(after) + 2999] ^= 1;
    EXPECT_EQ(s.read("after", 0, 1), std::nullopt);
    s.source->bytes.resize(s.at(before) + 100);
    EXPECT_EQ(s.read("before", 0, 50), std::nullopt);
}

// Small files checked together: the intact ones hand back their content where it lies in
// what was read, the damaged ones are known as such, files with a verdict already and large
// ones are left out, and what was checked is not checked again.
TEST(CheckedIndex, SmallFilesAreCheckedTogether) {
    const Bytes a = noise(100, 8), c = noise(8000, 9), large = noise(2 * PIECE, 10);
    TempDir scratch;
    Bytes bytes = HEADER + entry("a", a) + entry_with_wrong_digest("b", "bad") + entry("c", c) + entry("d", "") +
                  entry("large", large) + END;
    write_file(scratch / "a.ostr", bytes);
    FileHandle fd(::open((scratch / "a.ostr").c_str(), O_RDONLY | O_CLOEXEC));
    MemorySource source(bytes);
    CheckedIndex index(ArchiveIndex(fd.get(), "a.ostr", "Failed: "), source, {}, 0);
    const auto children = index.index().children(ArchiveIndex::ROOT);
    ASSERT_EQ(children.size(), 5u);
    ASSERT_EQ(index.verdict(children[0]), Verdict::INTACT);  // "a", checked before

    CheckedIndex::SmallFiles out;
    index.check_small(children, out);
    std::map<std::string, Bytes> handed;
    for (const auto& [file, at] : out.intact)
        handed[std::string(index.index().name(file))] = Bytes(out.bytes.data() + at, out.bytes.data() + at + index.index().size(file));
    EXPECT_EQ(handed, (std::map<std::string, Bytes>{{"c", c}, {"d", ""}}));
    const std::vector<Verdict> verdicts = {Verdict::INTACT, Verdict::DAMAGED, Verdict::INTACT, Verdict::INTACT,
                                           Verdict::UNCHECKED};
    for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(index.kept(children[i]), verdicts[i]) << i;

    index.check_small(children, out);
    EXPECT_TRUE(out.intact.empty());
}

// The large files after an opened one are checked on the helpers, the small ones left to
// their own reads; once stopped, a file with no verdict gets none, and nothing is checked
// ahead.
TEST(CheckedIndex, ChecksAheadUntilStopped) {
    {
        Served s({{"opened", noise(3 * PIECE, 13)}, {"small", noise(100, 14)}, {"large", noise(3 * PIECE, 15)}}, 2);
        s.index->check_ahead(s.node("opened"));
        for (int i = 0; i < 1000 && s.index->kept(s.node("large")) == Verdict::UNCHECKED; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s.index->kept(s.node("large")), Verdict::INTACT);
        EXPECT_EQ(s.index->kept(s.node("small")), Verdict::UNCHECKED);
    }
    Served s({{"first", noise(3 * PIECE, 11)}, {"next", noise(3 * PIECE, 12)}}, 2);
    s.index->stop();
    s.index->check_ahead(s.node("first"));
    EXPECT_EQ(s.index->verdict(s.node("first")), std::nullopt);
    EXPECT_EQ(s.index->kept(s.node("next")), Verdict::UNCHECKED);
}

}  // namespace
}  // namespace ostrel::test
