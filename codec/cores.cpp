#include "codec/cores.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

std::string read_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// What /proc/self/mountinfo says of one mount: where it is, which part of its hierarchy
// it shows, its type and its options.
struct Mount {
    std::string root;
    std::string point;
    std::string type;
    std::string options;  // the super block's: a cgroup v1 mount names its controllers there
};

std::vector<Mount> cgroup_mounts() {
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        Mount m;
        fields >> id >> parent >> device >> m.root >> m.point;
        std::string field;
        while (fields >> field && field != "-") {
        }
        std::string source;
        fields >> m.type >> source >> m.options;
        if (m.type == "cgroup" || m.type == "cgroup2") mounts.push_back(std::move(m));
    }
    return mounts;
}

bool has_option(const std::string& options, const std::string& wanted) {
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        if (option == wanted) return true;
    return false;
}

// Where this process's cgroup of one hierarchy is, in the file system: the mount's point
// and the part of the cgroup's path below the mount's root. Empty where the cgroup lies
// outside what the mount shows.
std::string folder_of(const Mount& mount, const std::string& cgroup) {
    std::string below = cgroup;
    if (mount.root != "/") {
        if (cgroup.compare(0, mount.root.size(), mount.root) != 0) return "";
        if (cgroup.size() > mount.root.size() && cgroup[mount.root.size()] != '/') return "";
        below = cgroup.substr(mount.root.size());
    }
    while (!below.empty() && below.back() == '/') below.pop_back();
    return mount.point + below;
}

// Whole cores that `quota` of CPU time in every `period` comes to, rounded up.
std::optional<unsigned> in_cores(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const long long cores = (quota + period - 1) / period;
    return static_cast<unsigned>(std::min<long long>(cores, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> v2_quota(const std::string& folder) {
    std::istringstream in(read_line(folder + "/cpu.max"));
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return in_cores(std::stoll(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<unsigned> v1_quota(const std::string& folder) {
    try {
        return in_cores(std::stoll(read_line(folder + "/cpu.cfs_quota_us")),
                        std::stoll(read_line(folder + "/cpu.cfs_period_us")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The tightest quota from the cgroup `folder` up to the mount's point: a cgroup's share is
// bounded by every one above it.
template <class Quota>
std::optional<unsigned> tightest(std::string folder, const std::string& top, Quota quota) {
    std::optional<unsigned> found;
    for (;;) {
        if (auto here = quota(folder); here && (!found || *here < *found)) found = here;
        if (folder.size() <= top.size()) return found;
        folder.erase(folder.rfind('/'));
    }
}

}  // namespace

unsigned affinity_cores() {
    // The mask may have room for more CPUs than the library's fixed set: ask with a larger
    // one until it fits.
    for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = ::sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(std::max(1, count));
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> quota_cores() {
    const std::vector<Mount> mounts = cgroup_mounts();
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::optional<unsigned> found;
    auto take = [&](std::optional<unsigned> quota) {
        if (quota && (!found || *quota < *found)) found = quota;
    };
    // Lines are "id:controllers:path"; cgroup v2's is "0::path". The cpu controller lives
    // in one hierarchy or the other, and a quota may be set in either.
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        const std::size_t second = colon == std::string::npos ? colon : line.find(':', colon + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(colon + 1, second - colon - 1);
        const std::string path = line.substr(second + 1);
        for (const Mount& mount : mounts) {
            const bool v2 = controllers.empty() && mount.type == "cgroup2";
            const bool v1 = !controllers.empty() && has_option(controllers, "cpu") && mount.type == "cgroup" &&
                            has_option(mount.options, "cpu");
            if (!v1 && !v2) continue;
            const std::string folder = folder_of(mount, path);
            if (folder.empty()) continue;
            take(v2 ? tightest(folder, mount.point, v2_quota) : tightest(folder, mount.point, v1_quota));
        }
    }
    return found;
}

unsigned cores() {
    // Every reader of an archive asks, the mount's for each file opened: the quota, which
    // takes reading a few files, is read again once a second, and afresh in a child, which
    // may have been moved to a cgroup of its own. The mask costs one system call.
    struct Seen {
        pid_t pid = 0;
        std::chrono::steady_clock::time_point at;
        std::optional<unsigned> quota;
    };
    static std::mutex mutex;
    static Seen seen;
    std::optional<unsigned> quota;
    {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (seen.pid != ::getpid() || now - seen.at > std::chrono::seconds(1))
            seen = {::getpid(), now, quota_cores()};
        quota = seen.quota;
    }
    const unsigned affinity = affinity_cores();
    return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace ostrel
