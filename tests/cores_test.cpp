// The count of cores an operation spreads its work over is the count this process was
// given: the CPUs of its affinity mask, as `taskset` narrows it, and no more than its
// cgroup's CPU quota allows, set on its own cgroup or on one above. Both are set here for
// real, in a child process, the cgroup made by the test (CI runs as root).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/cores.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// What cores() says in a child that first does `prepare`; -1 where that failed.
int cores_in_child(const std::function<bool()>& prepare) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const int count = prepare() ? static_cast<int>(cores()) : -1;
        (void)!::write(pipe_fds[1], &count, sizeof count);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int count = -1;
    if (pid < 0 || ::read(pipe_fds[0], &count, sizeof count) != sizeof count) count = -1;
    ::close(pipe_fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return count;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

bool pin_to(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(Cores, TheAffinityMaskIsTheCount) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_LE(cores(), cpus.size());
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, cpus.size()}) {
        if (n > cpus.size()) continue;
        const std::vector<int> some(cpus.begin(), cpus.begin() + static_cast<long>(n));
        EXPECT_EQ(cores_in_child([&] { return pin_to(some); }), static_cast<int>(n)) << "pinned to " << n;
    }
    // Not the first CPUs: a mask with gaps counts what it holds.
    if (cpus.size() >= 4) {
        EXPECT_EQ(cores_in_child([&] { return pin_to({cpus[1], cpus[3]}); }), 2);
    }
}

bool write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return bool(out);
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool holds_word(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

// A cgroup made for the test, with a child cgroup below it that the test's processes go
// to, in whichever hierarchy holds the cpu controller: cgroup v2 where it does (mounted
// here where the system has none), else v1's cpu hierarchy. The quota is set on the outer
// one, so that it is found by looking up from the process's own.
class QuotaGroup {
  public:
    QuotaGroup() {
        const fs::path v2 = v2_root();
        if (!v2.empty() && holds_word(first_line(v2 / "cgroup.controllers"), "cpu")) {
            // The root may hand the controller down; other cgroups in the way would need
            // it too, so the test's cgroup sits right below the root.
            if (!write_text(v2 / "cgroup.subtree_control", "+cpu"))
                why_ += "handing the cpu controller down from " + v2.string() + "; ";
            v2_ = true;
            make(v2);
            if (ready() && fs::exists(outer_ / "cpu.max")) return;
            why_ += "no cpu.max in " + outer_.string() + "; ";
            drop();
            v2_ = false;
        }
        // Where cgroup v2 does not hold the cpu controller, v1's cpu hierarchy does.
        const fs::path v1 = v1_cpu_root();
        if (!v1.empty()) make(v1);
    }

    ~QuotaGroup() {
        drop();
        if (!mounted_.empty()) {
            ::umount(mounted_.c_str());
            ::rmdir(mounted_.c_str());
        }
    }

    bool ready() const { return !outer_.empty() && fs::is_directory(inner_); }
    const char* kind() const { return v2_ ? "cgroup v2" : "cgroup v1"; }
    std::string why() const { return why_; }

    // `quota` microseconds in every `period`, or "max" for none.
    bool limit(const std::string& quota, long period) {
        if (v2_) return write_text(outer_ / "cpu.max", quota + " " + std::to_string(period));
        return write_text(outer_ / "cpu.cfs_period_us", std::to_string(period)) &&
               write_text(outer_ / "cpu.cfs_quota_us", quota == "max" ? "-1" : quota);
    }

    // In the child: moves it into the inner cgroup.
    bool enter() const { return write_text(inner_ / "cgroup.procs", "0"); }

  private:
    void drop() {
        if (outer_.empty()) return;
        ::rmdir(inner_.c_str());
        ::rmdir(outer_.c_str());
        outer_.clear();
        inner_.clear();
    }

    fs::path v2_root() {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, field, type;
            fields >> id >> parent >> device >> root >> point;
            while (fields >> field && field != "-") {
            }
            fields >> type;
            if (type == "cgroup2" && root == "/") return point;
        }
        // No cgroup v2 mounted: mount it, as a system that uses it has it at boot.
        char dir[] = "/tmp/ostrel-cgroup2-XXXXXX";
        if (!::mkdtemp(dir)) return {};
        if (::mount("none", dir, "cgroup2", 0, nullptr) != 0) {
            why_ += std::string("mounting cgroup2: ") + std::strerror(errno) + "; ";
            ::rmdir(dir);
            return {};
        }
        mounted_ = dir;
        return mounted_;
    }

    static fs::path v1_cpu_root() {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, field, type, source, options;
            fields >> id >> parent >> device >> root >> point;
            while (fields >> field && field != "-") {
            }
            fields >> type >> source >> options;
            std::replace(options.begin(), options.end(), ',', ' ');
            if (type == "cgroup" && root == "/" && holds_word(options, "cpu")) return point;
        }
        return {};
    }

    void make(const fs::path& root) {
        const fs::path outer = root / ("ostrel-cores-test-" + std::to_string(::getpid()));
        if (::mkdir(outer.c_str(), 0755) != 0) {
            why_ += "making " + outer.string() + ": " + std::strerror(errno) + "; ";
            return;
        }
        outer_ = outer;
        inner_ = outer / "inner";
        if (::mkdir(inner_.c_str(), 0755) != 0) why_ += "making " + inner_.string() + ": " + std::strerror(errno);
    }

    bool v2_ = false;
    fs::path mounted_;
    fs::path outer_;
    fs::path inner_;
    std::string why_;
};

TEST(Cores, TheCgroupsQuotaCapsTheCount) {
    ASSERT_EQ(::geteuid(), 0u) << "making a cgroup takes root, which CI runs as";
    QuotaGroup group;
    ASSERT_TRUE(group.ready()) << "no cgroup with the cpu controller could be made: " << group.why();
    SCOPED_TRACE(group.kind());
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 3u) << "the quota must be seen to cap the mask";
    const int all = static_cast<int>(cpus.size());
    struct Case {
        std::string quota;
        long period;
        std::vector<int> pinned;  // none: the whole mask
        int expected;
    } cases[] = {
        {"200000", 100000, {}, 2},
        {"150000", 100000, {}, 2},        // part of a core counts as one
        {"30000", 100000, {}, 1},         // less than one core is still one
        {"max", 100000, {}, all},         // no quota: the mask
        {"900000000", 100000, {}, all},   // more than the machine: the mask
        {"200000", 100000, {cpus[0]}, 1}, // the smaller of the two
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quota + " of " + std::to_string(c.period));
        ASSERT_TRUE(group.limit(c.quota, c.period));
        EXPECT_EQ(cores_in_child([&] { return group.enter() && (c.pinned.empty() || pin_to(c.pinned)); }),
                  c.expected);
    }
    // The children are gone, so the cgroups can go with the group.
}

}  // namespace
}  // namespace ostrel::test
