// The browsing window's Verify on archives that are damaged or cut short: it passes only an
// archive whole to its end marker, speaks in `ostr verify`'s words, and offers recovery
// wherever salvage has something to take.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "browse/browse_job.h"
#include "tests/test_support.h"

namespace ostrel::browse {
namespace {

using test::Bytes;
using test::TempDir;

TEST(BrowseVerify, NeverPassesAnArchiveItCouldNotReadToTheEnd) {
    const Bytes a = test::entry("run.sh", "echo hi\n");
    const Bytes b = test::entry("notes/b.txt", "bravo");
    const Bytes whole = test::HEADER + a + b + test::END;
    const std::string cut = "Verification failed: The archive is cut short: it ends in entry ";
    struct Case {
        const char* name;
        Bytes archive;
        End end;
        std::string error;
        std::vector<std::string> damaged;
        bool recoverable;
    };
    const Case cases[] = {
        {"whole", whole, End::succeeded, "", {}, false},
        {"a damaged file", test::HEADER + test::entry_with_wrong_digest("run.sh", "x") + b + test::END,
         End::succeeded, "", {"run.sh"}, true},
        // Its content is whole: only its digest is gone, and it is not called damaged.
        {"cut in the first digest", whole.substr(0, test::HEADER.size() + a.size() - 20), End::failed,
         cut + "1 (run.sh), in its stored digest, so its content can't be checked", {}, true},
        {"cut in the second content", whole.substr(0, test::HEADER.size() + a.size() + 8 + 11 + 8 + 2),
         End::failed, cut + "2 (notes/b.txt), in its content; the file before it is whole", {}, true},
        {"cut between the entries", whole.substr(0, test::HEADER.size() + a.size() + b.size()), End::failed,
         std::string("Verification failed: ") + NO_END_MARKER, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        test::write_file(temp.path() / "photos.ostr", c.archive);
        std::atomic<bool> cancel{false};
        const VerifyOutcome outcome =
            verify_all((temp.path() / "photos.ostr").string(), 2, cancel, [](const Progress&) {});
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.damaged, c.damaged);
        EXPECT_EQ(outcome.recoverable, c.recoverable);
    }
}

}  // namespace
}  // namespace ostrel::browse
