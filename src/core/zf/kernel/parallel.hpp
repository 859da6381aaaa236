// Small helpers for the compute kernels that split work over threads.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace zf {

// The CPUs this process may run on (its affinity mask), at least 1.
inline unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

// Runs fn(k) for every k in [0, parts), part k > 0 on a thread of its own
// and part 0 on the calling thread. When no further thread can be started
// (a process or memory limit), the calling thread runs the remaining parts
// itself, so the result never depends on how many threads started. `fn` must
// not throw.
template <class Fn> void run_parts(int64_t parts, Fn fn) {
    if (parts <= 1) {
        if (parts == 1) fn(int64_t{0});
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(parts - 1));
    int64_t k = 1;
    try {
        for (; k < parts; ++k) pool.emplace_back(fn, k);
    } catch (const std::system_error &) {
    }
    for (; k < parts; ++k) fn(k);
    fn(int64_t{0});
    for (auto &th : pool) th.join();
}

} // namespace zf
