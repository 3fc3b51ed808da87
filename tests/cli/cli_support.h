// What the ostr tests share besides running the program: archives to read, the verdict of
// the extractor on them, and ways to look at text.
#pragma once

#include <string>
#include <vector>

#include "codec/archive.h"
#include "tests/cli/run_ostr.h"
#include "tests/test_support.h"

namespace ostrel::test {

// Writes an archive's bytes to a file and returns its path as a string.
inline std::string archive_file(const TempDir& dir, const Bytes& bytes,
                                const std::string& name = "test.ostr") {
    write_file(dir / name, bytes);
    return (dir / name).string();
}

// An entry whose stored digest is not that of its content.
inline Bytes corrupt_entry(const Bytes& path, const Bytes& content) {
    return be64(path.size()) + path + be64(content.size()) + content + sha256(content + "!");
}

inline std::string hex(const Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += DIGITS[c >> 4];
        text += DIGITS[c & 0xF];
    }
    return text;
}

// What follows the operation's prefix in the failure of extracting `archive` into a new,
// empty folder, or "" when that succeeds. The folder lies two levels down in `scratch`, so
// that even an extractor that let "../" through would write nowhere but there.
inline std::string extraction_failure(const std::string& archive, const TempDir& scratch) {
    static int runs = 0;
    fs::path out = scratch / ("extract-" + std::to_string(++runs)) / "a" / "out";
    return failure_of([&] { binary_to_folder(archive, out.string()); }).inner;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unended last line
    return lines;
}

}  // namespace ostrel::test
