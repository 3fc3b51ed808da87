// Names beside the user's own files: every output of a task is new, under the first free
// name in the folder of its source, and only what a run made is ever removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/posix_file.h"

namespace ostrel::front {

// "photos" for n == 1, then "photos (2)", "photos (3)"..., with the suffix after the number:
// "photos (2).ostr".
std::string numbered_name(const std::string& stem, unsigned n, const std::string& suffix = "");

// The folder an archive is extracted into: its name without ".ostr" (or ".ostr.zst"), or "NAME (extracted)"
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
    // The name the folder has now in the folder it was made in: another where it was
    // renamed meanwhile, and empty where it was moved elsewhere or removed.
    std::string current_name() const;

    // Removes the folder by its name, where that still leads to it and it is empty: what the
    // run made in it goes first, by its own means (Staging). Returns what stays and why, as
    // a sentence for the user ("photos stays: it holds files this extraction did not
    // make"), or nothing where it went.
    std::string remove() noexcept;

  private:
    std::string folder_;
    std::string name_;
    int parent_ = -1;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The regular files beneath a folder held by descriptor, and their sizes added up; links
// are not followed. Throws where a folder can't be read.
struct Content {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
Content content_of(int folder_fd, const std::string& shown_as);

// Where a run writes before anything takes a name that the user sees: a hidden folder of
// this user's alone, made new in a folder it shares with the user (the task's new folder,
// or the destination the browsing window was given). Everything in it is the run's, and
// moves out only once whole; what moved is kept by name, device and inode, so that a
// cancel or a failure removes exactly what the run made, and nothing the user put in that
// folder meanwhile.
class Staging {
  public:
    // `folder_fd` stays the caller's and must outlive this; `folder` names it in messages.
    Staging(int folder_fd, const std::string& folder);
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    int descriptor() const { return fd_.get(); }

    // Moves what it holds into the folder, taking each name only where nothing has it, and
    // going into folders that are there already; then the hidden folder goes. Throws on the
    // first name taken meanwhile: what was moved before it stays moved, the rest stays here.
    void move_out();
    // After move_out: the regular files it moved, and the name, below the folder, that it
    // found taken where it threw.
    std::uint64_t files_moved() const { return held_; }
    const std::string& taken() const { return taken_; }
    int taken_errno() const { return taken_errno_; }
    // What moved out is the user's from here on: remove() leaves it.
    void keep_moved() { moved_.clear(); }

    // Removes what the run made: what the hidden folder holds, the folder itself, and what
    // moved out of it, each only where its name still leads to what moved. Returns why
    // something stays, or nothing.
    std::string remove() noexcept;

  private:
    void move(int from_fd, int to_fd, const std::string& below);

    struct Moved {
        std::string path;  // below the folder
        dev_t dev;
        ino_t ino;
    };
    int folder_fd_;
    std::string folder_;
    std::string name_;
    FileHandle fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<Moved> moved_;
    std::string taken_;
    int taken_errno_ = 0;
    std::uint64_t held_ = 0;
};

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

}  // namespace ostrel::front
