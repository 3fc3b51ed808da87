/*
 * Turns what a packing could not preserve into sentences for the user. note_mode() sorts a file's
 * mode bits into kinds, and not_kept_lines() later reads the `found` table, indexed by kind, and
 * writes one line for each kind with a count. The helpers between them format the numbers and the
 * example paths.
 */
#include <sys/stat.h>

#include "codec/archive.h"

namespace ostrel {

bool PackReport::any() const {
    for (const Found& one : found)
        if (one.count > 0) return true;
    return false;
}

// Extraction makes every file with 0666 under the umask: rw-r--r-- for most users and
// rw-rw-r-- where each user has a group of their own. Those two come back as they were.
void PackReport::note_mode(unsigned mode, const std::string& path) {
    // One file can be noted under several kinds: 0700 counts as both OWNER_ONLY and EXECUTE, so
    // counts of different kinds don't add up to a number of files.
    if ((mode & (S_IRGRP | S_IROTH)) == 0) note(OWNER_ONLY, path);
    if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) note(EXECUTE, path);
    // Drops the file type and the execute bits, which have their own kind: 0755 becomes 0644 and
    // is not noted again as PERMISSIONS.
    const unsigned rest = mode & 07666;
    const bool owner_only = (mode & (S_IRGRP | S_IROTH)) == 0;
    // Set-id and sticky bits count even on an owner-only file. Otherwise 0600 is left to
    // OWNER_ONLY, while 0640 lands here.
    if ((rest & 07000) != 0 || (!owner_only && rest != 0644 && rest != 0664))
        note(PERMISSIONS, path);
}

std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one at i = 1
        // (6 left) and i = 4 (3 left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return grouped(n) + " " + std::string(n == 1 ? one : many);
}

namespace {

std::string examples(const PackReport::Found& found) {
    std::string text = " (";
    for (std::size_t i = 0; i < found.examples.size(); ++i) {
        if (i > 0) text += ", ";
        text += escape_path(found.examples[i]);
    }
    // The count can exceed the paths kept as examples; the ellipsis says so.
    if (found.count > found.examples.size()) text += ", \u2026";
    return text + ")";
}

}  // namespace

std::vector<std::string> not_kept_lines(const PackReport& report) {
    std::vector<std::string> lines;
    for (int kind = 0; kind < PackReport::KINDS; ++kind) {
        const PackReport::Found& found = report.found[kind];
        if (found.count == 0) continue;
        const std::string shown = examples(found);
        std::string line = "Not kept: ";
        // There is no default: a kind added without a case here would still push a bare "Not kept:
        // " line.
        switch (kind) {
            case PackReport::OWNER_ONLY:
                line += counted(found.count, "file", "files") + " readable only by you" + shown +
                        " will be readable by others after extraction";
                break;
            case PackReport::EXECUTE:
                line += "execute permission of " + counted(found.count, "file", "files") + shown;
                break;
            case PackReport::PERMISSIONS:
                line += "unusual permissions of " + counted(found.count, "file", "files") + shown;
                break;
            case PackReport::EMPTY_FOLDER:
                line += counted(found.count, "empty folder", "empty folders") + shown;
                break;
            case PackReport::FOLDER_LINK:
                line += counted(found.count, "link to a folder", "links to folders") + shown +
                        ", not followed";
                break;
            case PackReport::FILE_LINK:
                line += counted(found.count, "link to a file", "links to files") + shown +
                        (found.count == 1 ? ", stored as a copy of its file"
                                          : ", stored as copies of their files");
                break;
            case PackReport::SPECIAL:
                line += counted(found.count, "special file", "special files") + shown +
                        ": pipes, sockets and devices hold no content to store";
                break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ostrel
