// diff_binary, a folder against the digests its archive stores. What the command prints for
// each kind of difference is checked with the program itself; here, that hashing the files
// side by side changes nothing of what is reported, nor where a failure falls.

#include <unistd.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/diff.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using namespace std::string_literals;

Bytes pattern(std::size_t size, char salt) {
    Bytes out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + salt) % 251);
    return out;
}

// Differences reach the caller in archive order and then the folder's, as one thread finds
// them, and a failure comes after exactly the differences before it, however the helpers'
// files come in. Large and small files are mixed, and more of them than can be in flight at
// once, so that helpers finish out of turn.
TEST(Diff, SeveralWorkersReportAsOne) {
    struct Case {
        const char* name;
        Bytes tail;  // after the entries, where the end marker would be
        bool dangling = false;  // one file of the folder a link that leads nowhere
    };
    const std::vector<Case> cases = {
        {"differences among many", END},
        {"a file that can't be opened after differences", END, true},
        {"a framing fault after differences", Bytes("zz")},
        {"a cut digest after differences", be64(1) + "c" + be64(1) + "c" + "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Bytes archive = HEADER;
        for (int i = 0; i < 150; ++i) {
            const std::string name = std::string("f").append(std::to_string(i));
            const Bytes content = pattern(i % 3 == 0 ? 300'000 + i : i, static_cast<char>(i));
            archive += entry(name, content);
            if (i % 5 == 1) continue;  // deleted
            Bytes there = content;
            if (i % 7 == 3 && !there.empty()) there[there.size() / 2] ^= 1;  // same size, other bytes
            if (i % 11 == 2) there += "longer";
            write_file(tmp / "tree" / name, there);
        }
        archive += entry("d", "a file in the archive") + entry("same/x", "x");
        write_file(tmp / "tree/d/y", "a folder in the tree");
        write_file(tmp / "tree/same/x", "x");
        write_file(tmp / "tree/added", "only here");
        if (c.dangling) {
            fs::remove(tmp / "tree/f60");
            fs::create_symlink("nowhere", tmp / "tree/f60");
        }
        write_file(tmp / "t.ostr", archive + c.tail);

        auto run = [&](unsigned helpers) {
            std::vector<std::string> seen;
            std::string error = error_of([&] {
                DiffSummary summary = diff_binary(
                    (tmp / "t.ostr").string(), (tmp / "tree").string(),
                    [&](const Difference& d) { seen.push_back(std::string(1, d.kind) + " " + d.path); },
                    nullptr, helpers);
                seen.push_back(std::to_string(summary.differences) + " differences");
            });
            return std::pair(seen, error);
        };
        const auto alone = run(1);
        EXPECT_EQ(alone.second.empty(), c.name == "differences among many"s) << alone.second;
        EXPECT_GT(alone.first.size(), 20u);
        if (c.dangling) {
            // In packing's words, which fail on the same link.
            EXPECT_NE(alone.second.find("Symbolic link whose target is missing: " +
                                        (tmp / "tree/f60").string() + " -> nowhere"),
                      std::string::npos)
                << alone.second;
            EXPECT_EQ(alone.first.back(), "M f59");  // the last difference before f60
        }
        for (unsigned helpers : {2u, 3u, 8u}) EXPECT_EQ(run(helpers), alone) << helpers << " helpers";
    }
}

// A link packing can't follow fails the comparison as it fails the packing, in the same
// words, whether an entry names it or not: it is no file that was added.
TEST(Diff, LinksPackingCantFollowFailAsPackingDoes) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> links = {
        {"a link to nothing", [](const fs::path& tree) { fs::create_symlink("nowhere", tree / "bad"); }},
        {"a loop of links",
         [](const fs::path& tree) {
             fs::create_symlink("bad2", tree / "bad");
             fs::create_symlink("bad", tree / "bad2");
         }},
    };
    for (const auto& [name, make] : links) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(name) + (named ? ", named by an entry" : ""));
            TempDir tmp;
            write_file(tmp / "tree/good", "good");
            make(tmp / "tree");
            const std::string packing = error_of([&] {
                folder_to_binary((tmp / "tree").string(), (tmp / "packed.ostr").string());
            });
            ASSERT_TRUE(packing.starts_with(PACKING_FAILED)) << packing;
            Bytes archive = HEADER + entry("good", "good");
            if (named) archive += entry("bad", "x");
            write_file(tmp / "t.ostr", archive + END);
            std::vector<std::string> seen;
            const std::string error = error_of([&] {
                diff_binary((tmp / "t.ostr").string(), (tmp / "tree").string(),
                            [&](const Difference& d) { seen.push_back(d.path); });
            });
            EXPECT_EQ(error, COMPARISON_FAILED + packing.substr(std::string(PACKING_FAILED).size()));
            EXPECT_EQ(seen, std::vector<std::string>{});
        }
    }
}

// Swaps a folder the walk has listed for another name's, once the comparison reads the
// archive, before the file below it is hashed.
class SwapAfterFirstEntry : public ProgressObserver {
  public:
    explicit SwapAfterFirstEntry(std::function<void()> swap) : swap_(std::move(swap)) {}
    void progress(const Progress& progress) override {
        if (progress.files_done == 1 && !swapped_) {
            swapped_ = true;
            swap_();
        }
    }

  private:
    std::function<void()> swap_;
    bool swapped_ = false;
};

// "sub" is walked, then replaced, while the comparison runs, by a link to a copy of what the
// archive holds, or by that copy itself: the changed sub/f must not be read from the copy and
// called the same. The comparison fails instead, naming the folder.
TEST(Diff, FolderSwappedAfterTheWalkIsNotRead) {
    for (const bool as_link : {true, false}) {
        for (unsigned helpers : {1u, 2u}) {
            SCOPED_TRACE(std::string(as_link ? "link" : "folder") + ", " + std::to_string(helpers) + " helpers");
            TempDir tmp;
            write_file(tmp / "t.ostr", HEADER + entry("a", "same") + entry("sub/f", "old") + END);
            write_file(tmp / "tree/a", "same");
            write_file(tmp / "tree/sub/f", "new");
            write_file(tmp / "copy/f", "old");
            SwapAfterFirstEntry swap([&] {
                fs::rename(tmp / "tree/sub", tmp / "moved");
                if (as_link)
                    fs::create_directory_symlink(tmp / "copy", tmp / "tree/sub");
                else
                    fs::rename(tmp / "copy", tmp / "tree/sub");
            });
            std::vector<std::string> seen;
            const std::string error = error_of([&] {
                diff_binary((tmp / "t.ostr").string(), (tmp / "tree").string(),
                            [&](const Difference& d) { seen.push_back(d.path); }, &swap, helpers);
            });
            EXPECT_EQ(error, "Comparison failed: Folder moved while it was being compared: " +
                                 (tmp / "tree/sub").string());
            EXPECT_TRUE(seen.empty());
        }
    }
}

}  // namespace
}  // namespace ostrel::test
