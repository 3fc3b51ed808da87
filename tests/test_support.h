// Helpers shared by the codec tests: a fresh temporary folder per test, whole-file reads
// and writes, archive bytes built by hand, and a way to run a call as an unprivileged user
// (CI runs as root, where permission bits stop no read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codec/archive.h"

namespace ostrel::test {

namespace fs = std::filesystem;
using Bytes = std::string;  // raw bytes; std::string keeps comparisons and literals easy

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Creates parent folders as needed.
void write_file(const fs::path& path, const Bytes& content);
Bytes read_file(const fs::path& path);

Bytes sha256(const Bytes& data);
Bytes be64(std::uint64_t value);
Bytes be32(std::uint32_t value);

inline const Bytes HEADER = Bytes("OSTR") + be32(1);
inline const Bytes END = "OSTR_END";

// One well-formed entry: path length, path, size, content, digest.
Bytes entry(const Bytes& path, const Bytes& content);
// The same with the digest of "x" instead of the content's (or of "y" when content is "x").
Bytes entry_with_wrong_digest(const Bytes& path, const Bytes& content);

// Text-like bytes, not too compressible, so that the frames of a compressed archive have
// real work in them and many compressed bytes.
Bytes letters(std::size_t size, std::uint32_t seed);
// Archive bytes as they are, written compressed as a packing would write them.
void write_compressed(const fs::path& file, const Bytes& archive);

// Every regular file below root, by relative path, with its content. Links are followed.
std::vector<std::pair<std::string, Bytes>> tree_files(const fs::path& root);

// Every path below root (files, folders, links), relative, sorted.
std::vector<std::string> tree_paths(const fs::path& root);

// The thread counts that are held to what one thread does: 2, 4 and every core this process
// was given, each once.
std::vector<unsigned> thread_counts();

// Runs fn in a forked child and returns the text of what it threw, "" when it returned.
// The child gets SIGALRM after `seconds`, so a call that blocks fails the test instead of
// hanging the run. The child is also where process-wide settings (working directory, file
// size limit) can change without touching other tests.
std::string run_in_child(const std::function<void()>& fn, unsigned seconds = 60);

// Runs fn in a child process as the user "nobody" when we are root, directly otherwise,
// and returns the text of the exception it threw ("" when it returned). Give the child's
// files to that user first with give_to_nobody, starting at the TempDir itself: it is
// created with mode 0700, so nobody cannot reach anything below it otherwise. Throws when
// the child could not drop its privileges.
std::string run_unprivileged(const std::function<void()>& fn);
void give_to_nobody(const fs::path& root);
bool is_root();

// Runs reader(fd) on the reading end of a pipe that a thread fills with `bytes`, as a
// decompressor or a network would, and returns the text of what it threw ("" when it
// returned). A reader that stops early ends the filling: the writer's EPIPE is expected.
std::string error_reading_pipe(const Bytes& bytes, const std::function<void(int fd)>& reader);

// The exception text of fn, or "" when it returns normally.
std::string error_of(const std::function<void()>& fn);

// How a call ended, kept whole, for a test to decide on the kind and the parts of a
// failure: a text may hold an entry path, and a path may hold any words.
struct Failure {
    bool failed = false;
    ErrorKind kind = ErrorKind::IO;
    std::string prefix;
    std::string inner;

    std::string text() const { return prefix + inner; }
    bool is(ErrorKind k) const { return failed && kind == k; }
};

// What fn threw, as a Failure; anything but the codec's Error is thrown on.
inline Failure failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return {true, e.kind(), e.prefix(), e.inner()};
    }
    return {};
}

// As error_reading_pipe, with the bytes in pieces, each written by writes of its own, and
// what the reader threw as a Failure.
Failure failure_reading_pipe(const std::vector<Bytes>& pieces, const std::function<void(int fd)>& reader);

}  // namespace ostrel::test
