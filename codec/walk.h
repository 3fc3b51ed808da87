// The packer's walk of a folder tree, shared with the comparison of a folder and an archive,
// so that both see exactly the files that packing would take.
//
// The walk is depth-first: a folder's files first, in the order the file system lists
// them or by name, then each subfolder's whole subtree. Every folder is opened relative to its
// parent's descriptor, so no path is resolved twice and a folder swapped for a link
// mid-walk is never followed out of the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/posix_file.h"

namespace ostrel {

struct PackReport;

class FolderWalk {
  public:
    // folder_path names the top in messages ("" for the working folder, which messages then
    // leave out); the walk itself goes by descriptors. `being`
    // says what is done to the tree, for the text of a folder moved mid-walk ("packed").
    // With `by_name`, each folder's files, and then its subfolders, go in byte order of
    // their names instead of the order the file system lists them in.
    FolderWalk(const std::string& folder_path, const char* being, bool by_name = false)
        : folder_path_(folder_path), being_(being), by_name_(by_name) {}

    // Calls on_file(dir, name) for every name that packing takes as a file, with `dir` the
    // folder holding it, open: regular files, links to them, and links that can't be
    // followed, whose opening then says why. Pipes, sockets and devices are passed over
    // without being opened, and links to folders are neither entered nor handed out.
    // on_folder, where given, hears of every folder entered below the top, by its path.
    using OnFile = std::function<void(int dir, const std::string& name)>;
    void run(FileHandle root, const OnFile& on_file,
             const std::function<void(const std::string& path)>& on_folder = {});

    // One folder of the walk, listed: what it holds for packing, and what the report is to
    // hear of it. Its descriptor stays open while this holds it, after the walk has moved on,
    // so that its files can be read ahead of their packing.
    struct Folder {
        std::shared_ptr<const FileHandle> dir;  // none where it holds no files
        std::string path;                       // below the top, as path() was there
        std::vector<std::string> files;         // in the order they are packed
        std::vector<std::pair<int, std::string>> losses;  // PackReport kinds, with names
        bool empty = false;
        // The climbs back up that the walk made ahead on its way here, each from a folder,
        // held open, to the one it had left: check() makes sure, once the packing gets
        // here, that each still leads there, as when one thread climbs at that point.
        struct Climb {
            std::shared_ptr<const FileHandle> from;
            dev_t dev;
            ino_t ino;
            std::size_t path_size;  // of the path of the folder climbed to
        };
        std::vector<Climb> climbs;
        std::string climbed_path;  // the path the last climb left, which the others' are heads of
        // Where the walk entered it ahead: the folder above, held open, and its name there,
        // by which check() makes sure it is still there when its files are packed.
        std::shared_ptr<const FileHandle> parent;
        std::string name;
        std::string entered;  // its path as the walk named it entering
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // CLIMBED: no folder, only climbs (in `climbs`), so many that the caller is to hold them
    // as a step of their own.
    enum class Step { FOLDER, CLIMBED, END, LATER };

    // The walk one folder at a time, for a caller that lists folders ahead of packing them:
    // start() at the top, then next() until END. Each folder comes in the order run() visits
    // it, and what fails fails in the same place in that order. With `ahead`, a step that
    // finds no descriptor free gives LATER and leaves the walk as it was, for the caller to
    // try again once it holds fewer: the descriptors held ahead are the caller's, and one
    // thread walking as it packs would not have met the limit there.
    void start(FileHandle root);
    Step next(Folder& folder, bool ahead = false);
    // Tells the report of the folder's losses; for each folder in turn, where it is packed.
    void note(const Folder& folder) const;
    // Throws what one thread's walk would have met climbing where the walk climbed ahead
    // on its way to `folder`, and entering it, now.
    void check(const Folder& folder) const;
    // The climbs made ahead since the last folder: where next() failed, for the caller to
    // check before it meets that failure.
    Folder climbs_made() { Folder folder; take_climbs(folder); return folder; }

    // The folder being walked, below the top: "" at the top. Kept to at most
    // MAX_PATH_LENGTH + 1 bytes: below that depth no file can be packed, so the rest of its
    // length is never needed.
    const std::string& path() const { return path_; }

    // A path below the top with the top's own name before it, and as messages show it.
    std::string full_path(const std::string& relative) const;
    std::string shown_path(const std::string& relative) const;

    // The path of `name` in the folder being walked (or in `folder`, below the top), or,
    // where it is longer than an archive holds, the failure that says so.
    std::string file_path(const std::string& name) const { return file_path(path_, name); }
    std::string file_path(const std::string& folder, const std::string& name) const;

    // Makes the walked folder the subfolder `name` of the top, whose own path the walk then
    // does not go through: the entries' paths start with `name/`, and messages show the
    // top's path with them. For a folder packed by its name beside others.
    void start_below(const std::string& name) { path_ = name; }

    // Where the walk notes what it passes over or flattens: links, special files and empty
    // folders. Only from what the listing tells anyway, so it costs no call of its own.
    void report_to(PackReport* report) { report_ = report; }

    // Throws what packing says of the file `name` in the folder open as `dir`, at `relative`
    // below the top, which can't be opened or looked at for the system's reason `err`: a
    // symbolic link whose target is missing is named so, with where it points, since "No
    // such file" alone would puzzle whoever sees the name in their file manager.
    [[noreturn]] void refuse_file(int dir, const std::string& name, const std::string& relative,
                                  int err) const;

    static std::string join(const std::string& prefix, const std::string& name) {
        return prefix.empty() ? name : prefix + '/' + name;
    }

  private:
    // A folder on the way down from the top that the walk will climb back to: the
    // subfolders it has left to visit, and how to recognise it again.
    struct Level {
        std::vector<std::string> subfolders;
        std::size_t next = 0;
        std::size_t path_size = 0;  // of path_ while in this folder
        dev_t dev = 0;
        ino_t ino = 0;
    };

    void descend(const std::string& name);
    Step visit(Folder& folder, bool ahead);
    void take_climbs(Folder& folder);
    // Throws where `opened` (a folder's "..", or a folder opened again by its name) is not
    // the folder `dev`, `ino` at `path` below the top, or could not be opened (errno `err`).
    void check_same(const FileHandle& opened, int err, dev_t dev, ino_t ino, const std::string& path) const;
    static constexpr std::size_t CLIMBS_MAX = 8;  // held ahead in one step

    const std::string& folder_path_;
    const char* being_;
    bool by_name_;
    std::string path_;
    PackReport* report_ = nullptr;
    std::shared_ptr<FileHandle> current_;  // the folder the walk is in; none once it ended
    std::vector<Level> levels_;            // from the top down to it
    bool entering_ = false;                // current_ is yet to be listed
    std::vector<Folder::Climb> climbs_;    // made ahead since the last folder
    std::string climbed_path_;             // of the first of them
    std::shared_ptr<FileHandle> entered_from_;  // the folder above current_, while it is to be listed
    std::string entered_name_;
    std::string entered_path_;
};

}  // namespace ostrel
