#include <gtest/gtest.h>

#include "codec/archive.h"
#include "tests/test_support.h"

namespace ostrel::test {
namespace {

TEST(PackerFormat, SmallExamplesByteForByte) {
    TempDir tmp;
    fs::create_directory(tmp / "empty");
    folder_to_binary(tmp / "empty", tmp / "empty.ostr");
    EXPECT_EQ(read_file(tmp / "empty.ostr"), HEADER + END);
    EXPECT_EQ(read_file(tmp / "empty.ostr").size(), 16u);

    write_file(tmp / "one/a.txt", "abc");
    folder_to_binary(tmp / "one", tmp / "one.ostr");
    Bytes expected = HEADER + be64(5) + "a.txt" + be64(3) + "abc" + sha256("abc") + END;
    EXPECT_EQ(read_file(tmp / "one.ostr"), expected);
    EXPECT_EQ(expected.size(), 72u);
}

}  // namespace
}  // namespace ostrel::test
