// How many threads an operation may keep busy: the cores this process may run on, which is
// not the machine's count. `taskset` narrows the affinity mask, and a container's CPU quota
// (its cgroup's cpu.max, or cpu.cfs_quota_us under cgroup v1) caps the time it gets: 15
// threads on a quota of two cores only queue behind each other.
#pragma once

#include <optional>
#include <string>

namespace ostrel {

// The smaller of the affinity mask's count and the quota of this process's cgroup (and of
// every cgroup above it), rounded up; never less than one. Read afresh on each call, since
// a process may be moved or pinned while it runs.
unsigned cores();

// The parts, for tests and for telling a user why: the CPUs in the affinity mask, and the
// quota in whole cores, rounded up, where any cgroup on the way up sets one.
unsigned affinity_cores();
std::optional<unsigned> quota_cores();

}  // namespace ostrel
