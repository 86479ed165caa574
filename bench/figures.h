// Wall-time figures of the benchmark programs: milliseconds since a point
// of the steady clock, and the median of a set of figures. Header only:
// each benchmark is a program of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorn::bench {

inline double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median, -1 for no figures.
inline double median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace vorn::bench
