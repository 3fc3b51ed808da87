// One path for an entry in every reader: the path extraction writes it at (normalised) and,
// of two entries that land on one path, the later. Each reader is asked about the same
// archives, and each answer is held against what extraction left on disk.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/archive_index.h"
#include "codec/posix_file.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

using Files = std::map<std::string, Bytes>;
using Entries = std::vector<std::pair<Bytes, Bytes>>;  // stored path, content

// Keyed by path, so two trees compare equal whatever order their files were listed in.
Files as_map(const fs::path& root) {
    Files files;
    for (auto& [path, content] : tree_files(root)) files[path] = content;
    return files;
}

// Has the single-entry reader write into a scratch file and hands back what arrived there, so that
// its answer can be compared as bytes.
Bytes cat(const fs::path& archive, const std::string& path) {
    TempDir tmp;
    Bytes out;
    {
        FileHandle fd(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // The reader returns false where no entry lands on the path. "(none)" is no content used
        // in the table, so a miss fails the comparison instead of passing for a file.
        if (!binary_entry_to_fd(archive.string(), path, fd.get())) return "(none)";
    }
    return read_file(tmp / "out");
}

// What the mount and the browsing window's Open read: the index's file at the path.
Bytes indexed(const fs::path& archive, const std::string& path) {
    FileHandle fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ArchiveIndex index(fd.get(), archive.string(), LISTING_FAILED);
    ArchiveIndex::Node node = ArchiveIndex::ROOT;
    // Goes down one component at a time, as the index looks names up below a node. For "d/a",
    // start 0 finds the slash at 1 and looks up "d"; start 2 finds no slash, so min gives 3 and
    // "a" is looked up; start 4 is past the size and ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        node = index.find(node, std::string_view(path).substr(start, slash - start));
        if (node == ArchiveIndex::NONE) return "(none)";
        start = slash + 1;
    }
    Bytes content(index.size(node), '\0');
    // Reads straight from the archive at the offset and size the index gives, so an index holding
    // the earlier of two entries would return "one" where "two" is expected. The digest is not
    // looked at here.
    if (::pread(fd.get(), content.data(), content.size(), static_cast<off_t>(index.offset(node))) !=
        static_cast<ssize_t>(content.size()))
        return "(short)";
    return content;
}

TEST(OneEntryPath, EveryReaderTakesWhatExtractionLeaves) {
    struct Choice {
        std::string path;
        Files files;  // what extracting only that path leaves
    };
    struct Case {
        const char* name;
        Entries entries;
        Files files;  // what extraction leaves
        std::vector<Choice> choices;
    };
    // In the second case "d/x/../a" normalises to "d/a", so "two" replaces "one". Choosing "d"
    // takes that file, while choosing "d/x" takes nothing: the stored text passes through d/x, but
    // the path written doesn't.
    const std::vector<Case> cases = {
        {"a path stored twice",
         {{"a", "one"}, {"a", "two"}},
         {{"a", "two"}},
         {{"a", {{"a", "two"}}}}},
        {"a later path that normalises onto an earlier one",
         {{"d/a", "one"}, {"d/x/../a", "two"}},
         {{"d/a", "two"}},
         {{"d/a", {{"d/a", "two"}}}, {"d", {{"d/a", "two"}}}, {"d/x", {}}}},
        {"an earlier path that normalises onto a later one",
         {{"./d//a", "one"}, {"d/a", "two"}, {"b", "three"}},
         {{"d/a", "two"}, {"b", "three"}},
         {{"d/a", {{"d/a", "two"}}}, {"./d/", {{"d/a", "two"}}}}},
        {"a path through a folder it leaves",
         {{"x/../d/a", "one"}},
         {{"d/a", "one"}},
         {{"x", {}}, {"d/a", {{"d/a", "one"}}}, {"x/../d", {{"d/a", "one"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Bytes archive = HEADER;
        for (const auto& [path, content] : c.entries) archive += entry(path, content);
        write_file(tmp / "t.ostr", archive + END);
        const fs::path a = tmp / "t.ostr";

        binary_to_folder(a.string(), (tmp / "out").string());
        // This tree is the reference for the readers below, so it is first held against the table.
        const Files left = as_map(tmp / "out");
        EXPECT_EQ(left, c.files);

        std::vector<Difference> differences;
        // An earlier entry that a later one replaced must not be compared with the file on disk:
        // "one" against "two" would be reported as a difference.
        diff_binary(a.string(), (tmp / "out").string(),
                    [&](const Difference& d) { differences.push_back(d); });
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty vector.
        EXPECT_TRUE(differences.empty()) << differences.front().kind << " " << differences.front().path;

        const SalvageSummary salvaged = salvage_binary(a.string(), (tmp / "salvaged").string());
        EXPECT_EQ(as_map(tmp / "salvaged"), left);
        EXPECT_FALSE(salvaged.lost()) << describe_loss(salvaged.losses.front());

        for (const auto& [path, content] : left) {
            SCOPED_TRACE(path);
            EXPECT_EQ(cat(a, path), content);
            EXPECT_EQ(indexed(a, path), content);
        }

        for (const Choice& choice : c.choices) {
            SCOPED_TRACE("chosen " + choice.path);
            // The choices lie side by side in a vector, so the distance from the first is the
            // index, giving chosen0, chosen1 and so on. The loop must take each choice by
            // reference; the address of a copy would give no index.
            const fs::path out = tmp / ("chosen" + std::to_string(&choice - c.choices.data()));
            ExtractOptions options;
            options.chosen = {choice.path};
            const std::vector<std::string> missing =
                binary_to_folder(a.string(), out.string(), options);
            EXPECT_EQ(as_map(out), choice.files);
            // A chosen path that matches no entry is returned as missing, not thrown, so the list
            // is empty exactly where the choice leaves files.
            EXPECT_EQ(missing.empty(), !choice.files.empty());
        }
    }
}

}  // namespace
}  // namespace ostrel::test
