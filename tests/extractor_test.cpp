#include <gtest/gtest.h>

#include "codec/archive.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

TEST(RoundTrip, TreeSurvivesPackAndExtract) {
    TempDir tmp;
    write_file(tmp / "src/a.txt", "abc");
    write_file(tmp / "src/sub/deeper/b.bin", Bytes(3 * CHUNK_SIZE + 7, 'x'));
    write_file(tmp / "src/sub/empty", "");
    folder_to_binary(tmp / "src", tmp / "t.ostr");
    binary_to_folder(tmp / "t.ostr", tmp / "out");
    EXPECT_EQ(tree_files(tmp / "out"), tree_files(tmp / "src"));
}

}  // namespace
}  // namespace ostrel::test
