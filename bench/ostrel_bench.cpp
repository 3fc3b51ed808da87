// ostrel_bench pack FOLDER ARCHIVE | extract ARCHIVE FOLDER | copy OUTPUT < list-of-files
//
// "copy" appends every listed file to OUTPUT in 1 MiB blocks: the plain copy that, with
// a SHA-256 pass over the same bytes, is the least any packer or extractor must do.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "codec/archive.h"

namespace {

int copy(const std::string& output) {
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return perror("open"), 1;
    auto buffer = std::make_unique<char[]>(ostrel::CHUNK_SIZE);
    for (std::string name; std::getline(std::cin, name);) {
        int in = ::open(name.c_str(), O_RDONLY);
        if (in < 0) return perror(name.c_str()), 1;
        for (ssize_t n; (n = ::read(in, buffer.get(), ostrel::CHUNK_SIZE)) > 0;)
            if (::write(out, buffer.get(), static_cast<size_t>(n)) != n) return perror("write"), 1;
        ::close(in);
    }
    return ::close(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "pack" && argc == 4) return ostrel::folder_to_binary(argv[2], argv[3]), 0;
        if (mode == "extract" && argc == 4) return ostrel::binary_to_folder(argv[2], argv[3]), 0;
        if (mode == "copy" && argc == 3) return copy(argv[2]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: ostrel_bench pack FOLDER ARCHIVE | extract ARCHIVE FOLDER | copy OUTPUT\n";
    return 2;
}
