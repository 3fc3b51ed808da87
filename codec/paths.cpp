#include "codec/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "codec/posix_file.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

void normalise_into(std::string_view path, std::vector<std::string>& stack) {
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.emplace_back(part);
        }
    }
}

// Whether the path is names joined by single slashes, none of them "." or "..": such a
// path is its own normal form, and lies inside any folder it is joined to. Most are.
bool plain(std::string_view path) {
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The path as extraction places it, below a folder it can't name: components joined by
// single slashes, without empty or "." ones, each ".." cancelling the one before it. None
// where a ".." climbs above the top, since such a path names nothing inside any folder.
std::optional<std::string> normal_path(std::string_view path) {
    if (!path.empty() && plain(path)) return std::string(path);
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            parts.push_back(part);
        } else if (parts.empty()) {
            return std::nullopt;
        } else {
            parts.pop_back();
        }
    }
    std::string normal;
    for (std::string_view part : parts) {
        if (!normal.empty()) normal += '/';
        normal += part;
    }
    return normal;
}

// A chosen path in the form entry paths are compared in; none for one that starts with "/",
// as no stored path does: dropping the "/" would take another entry than the one named.
std::optional<std::string> chosen_path(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    return normal_path(path);
}

std::string working_directory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw system_error(".", errno);
    return cwd.get();
}

}  // namespace

std::vector<std::string> folder_components(const std::string& folder) {
    std::vector<std::string> components;
    if (!folder.starts_with('/')) normalise_into(working_directory(), components);
    normalise_into(folder, components);
    return components;
}

std::vector<std::string> unnamed_folder() {
    // A NUL can't stand in an entry path that passes the checks below.
    return {std::string(1, '\0')};
}

std::string checked_entry_path(const std::string& path, const std::vector<std::string>& base) {
    if (std::size_t bad = find_invalid_utf8(path); bad != std::string::npos)
        throw Error(ErrorKind::PATH_REFUSED, "Path is not valid UTF-8 at byte " +
                                                 std::to_string(bad) + ": " + escape_path(path));
    if (path.empty()) throw Error(ErrorKind::PATH_REFUSED, "Empty path in archive");
    if (path.find('\0') != std::string::npos)
        throw Error(ErrorKind::PATH_REFUSED, "Path holds a NUL character: " + escape_path(path));
    if (path.front() == '/')
        throw Error(ErrorKind::PATH_REFUSED, "Absolute path in archive: " + escape_path(path));
    if (plain(path)) return path;

    std::vector<std::string> joined = base;
    normalise_into(path, joined);
    if (joined.size() <= base.size() || !std::equal(base.begin(), base.end(), joined.begin()))
        throw Error(ErrorKind::PATH_REFUSED,
                    "Path leads outside the output folder: " + escape_path(path));
    std::string target;
    for (auto part = joined.begin() + static_cast<std::ptrdiff_t>(base.size()); part != joined.end();
         ++part)
        target += (target.empty() ? "" : "/") + *part;
    return target;
}

EntryChoice::EntryChoice(const std::vector<std::string>& paths, bool none)
    : paths_(paths), none_(none), matched_(paths.size(), false) {
    for (std::size_t i = 0; i < paths_.size(); ++i)
        if (auto normal = chosen_path(paths_[i])) index_.emplace(*normal, i);
}

bool EntryChoice::takes(std::string_view entry_path) {
    if (takes_everything()) return true;
    bool taken = false;
    // "" or "." chooses the whole archive, whatever its paths.
    if (auto all = index_.find(""); all != index_.end()) {
        taken = true;
        matched_[all->second] = true;
    }
    // Chosen as extraction would write it, so that "x/../d/a" is "d/a" and never "x".
    const std::optional<std::string> normal = normal_path(entry_path);
    if (!normal || normal->empty()) return taken;
    // Every folder above the entry, then the entry itself: one lookup a level. Each chosen
    // path that covers the entry counts as matched, so that none is reported missing.
    for (std::size_t end = 0;; ++end) {
        end = std::min(normal->find('/', end), normal->size());
        auto found = index_.find(normal->substr(0, end));
        if (found != index_.end()) {
            taken = true;
            matched_[found->second] = true;
        }
        if (end == normal->size()) break;
    }
    return taken;
}

bool EntryChoice::names(std::string_view entry_path) const {
    const std::optional<std::string> normal = normal_path(entry_path);
    return normal && !normal->empty() && index_.contains(*normal);
}

std::vector<std::string> EntryChoice::unmatched() const {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        // The same path given twice is matched through its first.
        const std::optional<std::string> normal = chosen_path(paths_[i]);
        auto first = normal ? index_.find(*normal) : index_.end();
        if (first == index_.end() || !matched_[first->second]) missing.push_back(paths_[i]);
    }
    return missing;
}

}  // namespace ostrel
