// The packer's walk of a folder tree, shared with the comparison of a folder and an archive,
// so that both see exactly the files that packing would take.
//
// The walk is depth-first: a folder's files first, in the order the file system lists
// them or by name, then each subfolder's whole subtree. Every folder is opened relative to its
// parent's descriptor, so no path is resolved twice and a folder swapped for a link
// mid-walk is never followed out of the tree.
#pragma once

#include <functional>
#include <string>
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
    // on_folder, where given, hears of every folder entered, by its path below the top.
    // on_files, where given, hears of a folder's files before they are handed out, in the
    // order they will be; the list is its to keep.
    using OnFile = std::function<void(int dir, const std::string& name)>;
    using OnFiles = std::function<void(int dir, std::vector<std::string>&& names)>;
    void run(FileHandle root, const OnFile& on_file,
             const std::function<void(const std::string& path)>& on_folder = {},
             const OnFiles& on_files = {});

    // The folder being walked, below the top: "" at the top. Kept to at most
    // MAX_PATH_LENGTH + 1 bytes: below that depth no file can be packed, so the rest of its
    // length is never needed.
    const std::string& path() const { return path_; }

    // A path below the top with the top's own name before it, and as messages show it.
    std::string full_path(const std::string& relative) const;
    std::string shown_path(const std::string& relative) const;

    // The path of `name` in the folder being walked, or, where it is longer than an archive
    // holds, the failure that says so.
    std::string file_path(const std::string& name) const;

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
    struct Level;

    Level visit(int dir, const OnFile& on_file, const OnFiles& on_files);
    void descend(const std::string& name);

    const std::string& folder_path_;
    const char* being_;
    bool by_name_;
    std::string path_;
    PackReport* report_ = nullptr;
};

}  // namespace ostrel
