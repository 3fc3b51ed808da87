// salvage_binary against one archive of a known tree with damage of every common kind, and
// against the archive stored inside another. Each case says exactly which files come back;
// every file written must be byte-equal to its source, and none may be written twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using Paths = std::vector<std::string>;

// Content that differs at every offset, so that a shifted read can't match by chance.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

struct Source {
    std::string path;
    Bytes content;
};

// The known tree. b/c.bin is above the size that the second writing thread takes, so that
// both ways of writing a file meet damage.
const std::vector<Source>& sources() {
    static const std::vector<Source> tree = {
        {"a.txt", pattern(3000, 1)}, {"b/c.bin", pattern(70000, 2)}, {"d", pattern(2500, 3)},
        {"e", pattern(100, 4)},      {"f/g", pattern(6000, 5)},
    };
    return tree;
}

struct Built {
    Bytes bytes;
    std::vector<std::uint64_t> at;  // where each entry begins
};

Built build(const std::vector<Source>& files) {
    Built built{HEADER, {}};
    for (const Source& file : files) {
        built.at.push_back(built.bytes.size());
        built.bytes += entry(file.path, file.content);
    }
    built.bytes += END;
    return built;
}

// Where the size field and the content of entry i begin.
std::uint64_t size_field(const Built& b, std::size_t i) { return b.at[i] + 8 + sources()[i].path.size(); }
std::uint64_t content(const Built& b, std::size_t i) { return size_field(b, i) + 8; }

struct Stretch {
    std::uint64_t first, last;
    bool operator==(const Stretch&) const = default;
};

struct Case {
    std::string name;
    std::function<Bytes(const Built&)> damage;
    Paths recovered;  // exactly the files that come back
    Paths damaged;
    // The unreadable stretches, as offsets into the damaged archive.
    std::function<std::vector<Stretch>(const Built&)> unreadable;
    bool end_marker = true;
};

Bytes flipped(Bytes bytes, std::uint64_t at, unsigned char mask = 0xFF) {
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    return bytes;
}

std::vector<Stretch> none(const Built&) { return {}; }

// The whole of entries `from` to `to - 1`, shifted by `shift` bytes at the end.
std::function<std::vector<Stretch>(const Built&)> entries(std::size_t from, std::size_t to,
                                                          long shift = 0) {
    return [=](const Built& b) {
        return std::vector<Stretch>{{b.at[from], b.at[to] + shift - 1}};
    };
}

const Paths ALL = {"a.txt", "b/c.bin", "d", "e", "f/g"};

Paths without(Paths paths, const Paths& gone) {
    std::erase_if(paths, [&](const std::string& p) {
        return std::find(gone.begin(), gone.end(), p) != gone.end();
    });
    return paths;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"no damage", [](const Built& b) { return b.bytes; }, ALL, {}, none},
        {"a flipped byte in content",
         [](const Built& b) { return flipped(b.bytes, content(b, 1) + 40000); }, without(ALL, {"b/c.bin"}),
         {"b/c.bin"}, none},
        {"a size field far beyond the end",
         [](const Built& b) { return flipped(b.bytes, size_field(b, 1)); }, without(ALL, {"b/c.bin"}), {},
         entries(1, 2)},
        // One more byte of content: the digest doesn't match, and nothing parses where the
        // entry then seems to end, so its framing is not believed.
        {"a size field one too large",
         [](const Built& b) { return flipped(b.bytes, size_field(b, 2) + 7, 0x01); },
         without(ALL, {"d"}), {}, entries(2, 3)},
        {"a flipped byte in a path length",
         [](const Built& b) { return flipped(b.bytes, b.at[3] + 7, 0x40); }, without(ALL, {"e"}), {},
         entries(3, 4)},
        {"4 KiB overwritten across two entries",
         [](const Built& b) {
             Bytes bytes = b.bytes;
             bytes.replace(b.at[3] - 2000, 4096, pattern(4096, 9));
             return bytes;
         },
         without(ALL, {"d", "e", "f/g"}), {},
         [](const Built& b) { return std::vector<Stretch>{{b.at[2], b.bytes.size() - 9}}; }},
        {"a stretch of zeros",
         [](const Built& b) {
             Bytes bytes = b.bytes;
             bytes.replace(b.at[1] - 100, 4096, Bytes(4096, '\0'));
             return bytes;
         },
         without(ALL, {"a.txt", "b/c.bin"}), {}, entries(0, 2)},
        {"bytes cut out of the middle",
         [](const Built& b) { return Bytes(b.bytes).erase(content(b, 2) + 1000, 100); },
         without(ALL, {"d"}), {}, entries(2, 3, -100)},
        {"bytes inserted",
         [](const Built& b) { return Bytes(b.bytes).insert(content(b, 2) + 1000, Bytes(100, 'U')); },
         without(ALL, {"d"}), {}, entries(2, 3, 100)},
        {"the tail cut off",
         [](const Built& b) { return b.bytes.substr(0, content(b, 4) + 10); }, {"a.txt", "b/c.bin", "d", "e"},
         {}, [](const Built& b) { return std::vector<Stretch>{{b.at[4], content(b, 4) + 9}}; }, false},
        {"the tail cut at an entry's end",
         [](const Built& b) { return b.bytes.substr(0, b.at[4]); }, {"a.txt", "b/c.bin", "d", "e"}, {}, none,
         false},
        {"the header damaged", [](const Built& b) { return flipped(b.bytes, 1); }, ALL, {},
         [](const Built&) { return std::vector<Stretch>{{0, 7}}; }},
        {"bytes after the end marker", [](const Built& b) { return b.bytes + "junk"; }, ALL, {},
         [](const Built& b) { return std::vector<Stretch>{{b.bytes.size(), b.bytes.size() + 3}}; }},
    };
    return table;
}

std::map<std::string, Bytes> source_map() {
    std::map<std::string, Bytes> map;
    for (const Source& s : sources()) map[s.path] = s.content;
    return map;
}

std::vector<Stretch> stretches(const SalvageSummary& summary) {
    std::vector<Stretch> found;
    for (const SalvageLoss& loss : summary.losses)
        if (loss.kind == SalvageLoss::UNREADABLE) found.push_back({loss.first, loss.last});
    return found;
}

Paths damaged_paths(const SalvageSummary& summary) {
    Paths found;
    for (const SalvageLoss& loss : summary.losses)
        if (loss.kind == SalvageLoss::DAMAGED) found.push_back(loss.path);
    return found;
}

bool has(const SalvageSummary& summary, SalvageLoss::Kind kind) {
    return std::any_of(summary.losses.begin(), summary.losses.end(),
                       [&](const SalvageLoss& loss) { return loss.kind == kind; });
}

TEST(Salvage, DamageTable) {
    const Built built = build(sources());
    const auto originals = source_map();
    for (const Case& c : cases()) {
        for (unsigned writers : {1u, 2u}) {
            SCOPED_TRACE(c.name + ", writers " + std::to_string(writers));
            TempDir dir;
            write_file(dir / "x.ostr", c.damage(built));
            SalvageSummary summary;
            ASSERT_EQ(error_of([&] {
                          summary = salvage_binary(dir / "x.ostr", dir / "out",
                                                   {.sync = false, .writers = writers});
                      }),
                      "");
            Paths written;
            for (const auto& [path, bytes] : tree_files(dir / "out")) {
                written.push_back(path);
                ASSERT_TRUE(originals.contains(path)) << path;
                EXPECT_EQ(bytes, originals.at(path)) << path;
            }
            EXPECT_EQ(written, c.recovered);
            EXPECT_EQ(summary.recovered, c.recovered.size());
            EXPECT_EQ(summary.not_written, 0u);  // nothing met a file made before it
            EXPECT_EQ(damaged_paths(summary), c.damaged);
            EXPECT_EQ(stretches(summary), c.unreadable(built));
            EXPECT_EQ(has(summary, SalvageLoss::NO_END_MARKER), !c.end_marker);
            const bool whole = c.unreadable(built).empty() && c.end_marker;
            EXPECT_EQ(summary.counted, whole);
            EXPECT_EQ(summary.lost(), !whole || !c.damaged.empty());
            if (whole) {
                EXPECT_EQ(summary.files, sources().size());
            }
        }
    }
}

// With --keep-damaged a damaged entry's bytes come back under another name, as the archive
// holds them; one whose framing turned out doubtful leaves nothing.
TEST(Salvage, KeepsDamagedEntriesOnlyWhereTheirFramingHolds) {
    const Built built = build(sources());
    TempDir dir;
    const Bytes damaged = flipped(built.bytes, content(built, 1) + 5);
    write_file(dir / "x.ostr", damaged);
    SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.keep_damaged = true, .sync = false});
    ASSERT_EQ(summary.losses.size(), 1u);
    EXPECT_TRUE(summary.losses[0].kept);
    EXPECT_EQ(read_file(dir / "out/b/c.bin.damaged"), damaged.substr(content(built, 1), 70000));
    EXPECT_FALSE(fs::exists(dir / "out/b/c.bin"));

    // Kept where extraction would write it, and said to be there.
    write_file(dir / "z.ostr", HEADER + entry_with_wrong_digest("x/../d//a", "bad") + END);
    summary = salvage_binary(dir / "z.ostr", dir / "out3", {.keep_damaged = true, .sync = false});
    ASSERT_EQ(summary.losses.size(), 1u);
    EXPECT_EQ(describe_loss(summary.losses[0]), "Corrupt: x/../d//a (kept as d/a.damaged)");
    EXPECT_EQ(read_file(dir / "out3/d/a.damaged"), "bad");

    write_file(dir / "y.ostr", flipped(built.bytes, size_field(built, 2) + 7, 0x01));
    summary = salvage_binary(dir / "y.ostr", dir / "out2", {.keep_damaged = true, .sync = false});
    EXPECT_EQ(tree_paths(dir / "out2"), (Paths{"a.txt", "b", "b/c.bin", "e", "f", "f/g"}));
}

// Damage just before an entry whose content is itself an archive. The scan meets that
// entry's header before any of the inner archive's entries, so the entry comes back whole
// and the inner entries are never taken for outer ones.
TEST(Salvage, AnArchiveInsideAnEntryComesBackWhole) {
    const Bytes inner = build({{"in1", pattern(500, 7)}, {"in2", pattern(700, 8)}}).bytes;
    const std::vector<Source> outer = {{"x", pattern(1000, 6)}, {"nested.ostr", inner}, {"z", pattern(300, 9)}};
    const Built built = build(outer);
    const std::vector<Stretch> x_lost = {{8, built.at[1] - 1}};
    struct Damage {
        std::string name;
        Bytes bytes;
        std::vector<Stretch> unreadable;
        Paths damaged;
    };
    for (const Damage& d : std::vector<Damage>{
             {"x's size beyond the end", flipped(built.bytes, 8 + 8 + 1), x_lost, {}},
             {"x's length field", flipped(built.bytes, 8 + 7, 0x10), x_lost, {}},
             // The framing holds: nested.ostr, read where x ends, matches.
             {"x's tail zeroed", Bytes(built.bytes).replace(built.at[1] - 600, 600, Bytes(600, '\0')),
              {}, {"x"}}}) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        write_file(dir / "x.ostr", d.bytes);
        SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.sync = false});
        EXPECT_EQ(tree_files(dir / "out"),
                  (std::vector<std::pair<std::string, Bytes>>{{"nested.ostr", inner}, {"z", outer[2].content}}));
        EXPECT_EQ(stretches(summary), d.unreadable);
        EXPECT_EQ(damaged_paths(summary), d.damaged);
    }
}

// The archive of an earlier backup stored inside, and damage to the framing of its own entry
// or of those around it. Whatever is lost, the inner archive's entries are never written as
// outer ones (evil.sh, and notes.txt under the outer one's name), and what follows the inner
// archive, its end marker included, is not lost with it.
TEST(Salvage, AnArchiveStoredInsideIsNeverTakenApart) {
    const Bytes inner = build({{"notes.txt", "inner notes: not these"}, {"evil.sh", "rm -rf ~"}}).bytes;
    const std::vector<Source> outer = {{"first.txt", pattern(3000, 1)},
                                       {"backup/inner.ostr", inner},
                                       {"notes.txt", pattern(2000, 2)},
                                       {"last.txt", pattern(1000, 3)}};
    const Built b = build(outer);
    auto size_of = [&](std::size_t i) { return b.at[i] + 8 + outer[i].path.size(); };
    auto lost = [](std::uint64_t from, std::uint64_t to) {
        return "Lost: bytes " + std::to_string(from) + "\u2013" + std::to_string(to - 1) + " of the archive";
    };
    const Paths all = {"backup/inner.ostr", "first.txt", "last.txt", "notes.txt"};
    struct Damage {
        std::string name;
        Bytes bytes;
        Paths files;
        std::vector<std::string> losses;
    };
    const std::vector<Damage> table = {
        {"the inner archive's size beyond the end", flipped(b.bytes, size_of(1)),
         without(all, {"backup/inner.ostr"}), {lost(b.at[1], b.at[2])}},
        {"the inner archive's size one too large", flipped(b.bytes, size_of(1) + 7, 0x01),
         without(all, {"backup/inner.ostr"}), {lost(b.at[1], b.at[2])}},
        {"the inner archive's size short of its end marker", flipped(b.bytes, size_of(1) + 7, 0x08),
         without(all, {"backup/inner.ostr"}), {lost(b.at[1], b.at[2])}},
        {"the inner archive's path length", flipped(b.bytes, b.at[1] + 7, 0x10),
         without(all, {"backup/inner.ostr"}), {lost(b.at[1], b.at[2])}},
        {"the inner archive's content", flipped(b.bytes, size_of(1) + 8 + inner.size() - 12),
         without(all, {"backup/inner.ostr"}), {"Corrupt: backup/inner.ostr"}},
        {"the size of the entry before", flipped(b.bytes, size_of(0) + 2), without(all, {"first.txt"}),
         {lost(b.at[0], b.at[1])}},
        {"the path length of the entry after", flipped(b.bytes, b.at[2] + 6, 0x04),
         without(all, {"notes.txt"}), {lost(b.at[2], b.at[3])}},
        {"the size of the entry after", flipped(b.bytes, size_of(2) + 7, 0x02), without(all, {"notes.txt"}),
         {lost(b.at[2], b.at[3])}},
        {"the inner archive's size and the path length of the entry after",
         flipped(flipped(b.bytes, size_of(1) + 7, 0x01), b.at[2] + 6, 0x04), {"first.txt", "last.txt"},
         {lost(b.at[1], b.at[3])}},
    };
    for (const Damage& d : table) {
        SCOPED_TRACE(d.name);
        TempDir dir;
        write_file(dir / "x.ostr", d.bytes);
        SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.sync = false});
        Paths written;
        for (const auto& [path, bytes] : tree_files(dir / "out")) {
            written.push_back(path);
            const auto source = std::find_if(outer.begin(), outer.end(), [&](const Source& s) { return s.path == path; });
            ASSERT_NE(source, outer.end()) << path;
            EXPECT_EQ(bytes, source->content) << path;
        }
        EXPECT_EQ(written, d.files);
        std::vector<std::string> losses;
        for (const SalvageLoss& loss : summary.losses) losses.push_back(describe_loss(loss));
        EXPECT_EQ(losses, d.losses);
    }
}

// The scan past damage takes no candidate whose path extraction would refuse, even one that
// lies whole and matches its digest: it goes on to the next it can write. The loss report
// shows it: one stretch, up to that entry, and nothing named as not written.
TEST(Salvage, TheScanTakesNoCandidateExtractionWouldRefuse) {
    const Bytes head = HEADER + entry("a", pattern(500, 1));
    const Bytes refused = entry("../up", "u") + entry("/abs", "v") + entry("x/../../y", "w") +
                          entry("bad\xff", "z");
    const Bytes archive = head + Bytes(100, 'J') + refused + entry("b", pattern(400, 2)) + END;
    TempDir dir;
    write_file(dir / "x.ostr", archive);
    SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.sync = false});
    EXPECT_EQ(tree_files(dir / "out"),
              (std::vector<std::pair<std::string, Bytes>>{{"a", pattern(500, 1)}, {"b", pattern(400, 2)}}));
    std::vector<std::string> losses;
    for (const SalvageLoss& loss : summary.losses) losses.push_back(describe_loss(loss));
    EXPECT_EQ(losses, (std::vector<std::string>{"Lost: bytes " + std::to_string(head.size()) + "\u2013" +
                                                std::to_string(head.size() + 100 + refused.size() - 1) +
                                                " of the archive"}));
    EXPECT_EQ(summary.not_written, 0u);
    EXPECT_EQ(summary.recovered, 2u);
}

// The judging pass reads and hashes within its bounds, and on damage as dense as a bit every
// 4 KiB it needs no more than about what an undamaged archive costs: nothing is limited. A
// nest of damaged entries made to cost a hash of the whole archive each is cut off by the
// bounds, not followed to the end.
TEST(Salvage, ItsWorkStaysWithinItsBounds) {
    std::vector<Source> many;
    for (unsigned i = 0; i < 300; ++i) {
        std::string path = "d";
        path.append(std::to_string(i % 7)).append("/f").append(std::to_string(i));
        many.push_back({path, pattern(100 + (i * 7919) % 20000, i)});
    }
    const Bytes whole = build(many).bytes;
    Bytes dense = whole;
    for (std::size_t block = 8; block < dense.size(); block += 4096)
        dense[std::min(block + (block * 31) % 4000, dense.size() - 1)] ^= static_cast<char>(1u << (block % 8));

    // Each entry's content holds the headers of all the entries after it, the padding, and
    // their digests: every one of them spans nearly the whole archive, and none matches. The
    // outermost one's size is damaged, so that the scan goes in among them.
    const std::size_t nested = 1000;
    const Bytes padding = pattern(16 * 1024 * 1024, 5);
    std::vector<Bytes> headers(nested);
    std::uint64_t size = padding.size();
    for (std::size_t k = nested; k-- > 0;) {
        const std::string path = std::string("n").append(std::to_string(k));
        headers[k] = be64(path.size()).append(path).append(be64(size));
        size += headers[k].size() + 32;
    }
    headers[0].replace(headers[0].size() - 8, 8, be64(std::uint64_t{1} << 40));
    Bytes nest = HEADER;
    for (const Bytes& header : headers) nest += header;
    nest += padding;
    for (std::size_t k = 0; k < nested; ++k) nest += sha256("not it");
    nest += END;

    struct Run {
        const char* name;
        const Bytes& bytes;
        bool limited;
    };
    for (const Run& run : {Run{"undamaged", whole, false}, Run{"a bit every 4 KiB", dense, false},
                           Run{"nested damaged entries", nest, true}}) {
        SCOPED_TRACE(run.name);
        TempDir dir;
        write_file(dir / "x.ostr", run.bytes);
        const SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.sync = false});
        EXPECT_EQ(summary.work.size, run.bytes.size());
        EXPECT_LE(summary.work.read, salvage_read_bound(summary.work.size));
        EXPECT_LE(summary.work.hashed, salvage_hash_bound(summary.work.size));
        EXPECT_EQ(summary.scan_limited, run.limited);
        if (!run.limited) {
            // Linear with no allowance: each byte read and hashed about once.
            EXPECT_LE(summary.work.read, 2 * run.bytes.size());
            EXPECT_LE(summary.work.hashed, 2 * run.bytes.size());
        }
    }
}

// Salvage replaces nothing that was there, and applies every path check of extraction: a
// whole entry that can't be written is named, and everything after it still comes back. Of a
// path stored twice the later copy is written, as extraction leaves it; the earlier is no loss.
TEST(Salvage, WholeEntriesThatCantBeWrittenAreNamedAndPassedOver) {
    TempDir dir;
    write_file(dir / "x.ostr", HEADER + entry("keep", "new") + entry("../out2/escape", "e") +
                                   entry("/abs", "a") + entry("twice", "1") + entry("twice", "2") +
                                   entry("after", "z") + END);
    write_file(dir / "out/keep", "old");
    SalvageSummary summary = salvage_binary(dir / "x.ostr", dir / "out", {.sync = false});
    EXPECT_EQ(tree_files(dir / "out"),
              (std::vector<std::pair<std::string, Bytes>>{{"after", "z"}, {"keep", "old"}, {"twice", "2"}}));
    EXPECT_FALSE(fs::exists(dir / "out2"));
    ASSERT_EQ(summary.not_written, 3u);
    Paths named;
    for (const SalvageLoss& loss : summary.losses) {
        EXPECT_EQ(loss.kind, SalvageLoss::NOT_WRITTEN);
        named.push_back(loss.path);
    }
    EXPECT_EQ(named, (Paths{"keep", "../out2/escape", "/abs"}));
    EXPECT_NE(summary.losses[0].text.find("File exists"), std::string::npos);
    EXPECT_NE(summary.losses[1].text.find("outside the output folder"), std::string::npos);
    EXPECT_EQ(summary.recovered, 3u);
    EXPECT_EQ(summary.files, 6u);
    EXPECT_TRUE(summary.counted);
}

TEST(Salvage, FailsOnlyWhereNoEntryIsToBlame) {
    TempDir dir;
    EXPECT_EQ(error_of([&] { salvage_binary(dir / "missing.ostr", dir / "out"); }),
              "Salvage failed: " + (dir / "missing.ostr").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Not an archive at all: nothing is found, and no folder is made for it.
    write_file(dir / "noise", pattern(10000, 3));
    SalvageSummary summary = salvage_binary(dir / "noise", dir / "out");
    EXPECT_EQ(summary.recovered, 0u);
    EXPECT_EQ(stretches(summary), (std::vector<Stretch>{{0, 9999}}));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Salvage, SaysWhenItWouldHelp) {
    const Built built = build(sources());
    TempDir dir;
    auto would_help = [&](const Bytes& bytes) {
        write_file(dir / "x.ostr", bytes);
        return salvage_would_help(dir / "x.ostr");
    };
    EXPECT_FALSE(would_help(built.bytes));
    EXPECT_TRUE(would_help(flipped(built.bytes, size_field(built, 1))));
    // Framing whole: a digest that fails is verify's to name, and no scan runs.
    EXPECT_FALSE(would_help(flipped(built.bytes, content(built, 1))));
    // Nothing valid after the fault.
    EXPECT_FALSE(would_help(flipped(built.bytes, size_field(built, 4))));
    EXPECT_FALSE(would_help(built.bytes.substr(0, content(built, 4) + 10)));
}

// What the task window asks before it offers salvage: damage, not any failure.
TEST(Salvage, TellsDamageFromOtherFailures) {
    const Built built = build(sources());
    TempDir dir;
    auto damaged = [&](const Bytes& bytes) {
        write_file(dir / "x.ostr", bytes);
        return archive_damaged(dir / "x.ostr");
    };
    EXPECT_FALSE(damaged(built.bytes));
    EXPECT_TRUE(damaged(flipped(built.bytes, content(built, 3))));
    EXPECT_TRUE(damaged(flipped(built.bytes, size_field(built, 4))));
    EXPECT_TRUE(damaged(built.bytes.substr(0, built.bytes.size() - 3)));
    EXPECT_FALSE(damaged(HEADER + entry("/abs", "a") + END));
    EXPECT_FALSE(damaged(flipped(built.bytes, 0)));
}

}  // namespace
}  // namespace ostrel::test
