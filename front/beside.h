// Names beside the user's own files: every output of a task is new, under the first free
// name in the folder of its source, and only what a run made is ever removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ostrel::front {

// "photos" for n == 1, then "photos (2)", "photos (3)"..., with the suffix after the number:
// "photos (2).ostr".
std::string numbered_name(const std::string& stem, unsigned n, const std::string& suffix = "");

// The folder an archive is extracted into: its name without ".ostr", or "NAME (extracted)"
// where there is no suffix to drop, so that the folder never takes the archive's own name.
std::string extraction_stem(const std::string& archive_name);

// The folder that holds path and path's last component, for a path to a file or folder with
// or without a trailing "/". A relative path is taken from the working folder.
struct Place {
    std::string folder;
    std::string name;
};
Place place_of(const std::string& path);

// A new, empty folder that this run made under the first free numbered name of a stem, and
// holds by descriptor from then on. Whatever else takes its name meanwhile (another
// program renaming a folder of its own, or a link, into place) is never written into nor
// removed: what goes into the folder goes beneath the descriptor, and the name is removed
// only while it still leads to this folder.
class NewFolder {
  public:
    // Makes it. An existing file or folder of the same name is passed over, never reused.
    NewFolder(const std::string& folder, const std::string& stem);
    // Opens it by the new name, and fails where what the name leads to is not the empty
    // folder just made: a link, or a folder with something in it, that took the name between
    // the making and the opening.
    void hold();
    ~NewFolder();
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    const std::string& name() const { return name_; }
    int descriptor() const { return fd_; }

    // Removes everything beneath the descriptor, then the folder's name if it still leads
    // to this folder. Throws where something stays, saying why.
    void remove();

  private:
    std::string folder_;
    std::string name_;
    int parent_ = -1;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The sizes of the regular files beneath a folder held by descriptor, added up; links are
// not followed. Throws where a folder can't be read.
std::uint64_t content_bytes(int folder_fd, const std::string& shown_as);

// The first numbered name of stem and suffix that nothing in folder has yet. It is only a
// choice: whatever then writes under it must still refuse to replace what may have come
// since.
std::string first_free_name(const std::string& folder, const std::string& stem,
                            const std::string& suffix);

// Removes folder/name and, if it is a folder, everything below it. Symbolic links are
// removed, never followed, so nothing outside the tree goes with it.
void remove_tree(const std::string& folder, const std::string& name);

// The same for a path given whole: "/a/b" removes b from /a.
void remove_folder(const std::string& folder);

// A new folder of this user's alone (0700) in `folder`, named stem and six random
// characters; its path.
std::string new_folder_in(const std::string& folder, const std::string& stem);

// Moves everything in `from` (a folder of `from_fd`) into `to`, taking each name only where
// nothing has it, and going into folders that are there already. Throws on the first name
// taken meanwhile: what was moved before it stays, and the rest stays in `from`.
void move_into(int from_fd, const std::string& from, int to_fd, const std::string& to);

}  // namespace ostrel::front
