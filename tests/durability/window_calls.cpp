// The codec calls the main window makes, with their defaults, as a program of their own, so
// that a power cut or a failed sync can be put under them from outside:
//   window_calls pack FOLDER ARCHIVE      folder_to_binary(FOLDER, ARCHIVE)
//   window_calls extract ARCHIVE FOLDER   binary_to_folder(ARCHIVE, FOLDER)
// Exit status 0 on success; 1, with the codec's text on stderr, on failure.
#include <cstdio>
#include <cstring>

#include "codec/archive.h"

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fputs("usage: window_calls pack|extract FROM TO\n", stderr);
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "pack") == 0)
            ostrel::folder_to_binary(argv[2], argv[3]);
        else
            ostrel::binary_to_folder(argv[2], argv[3]);
    } catch (const ostrel::ConversionError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
