// One script start of the plug-ins' script runner (the shell started, it
// reads a script that prints its record, the record read, the shell reaped)
// against the floor of the same run, `sh -c true` started with posix_spawn
// and waited for. The two alternate, one of each per repetition, so that a
// change of the machine's load falls on both; the figures are medians of
// wall time. The runner is measured twice: in this small process, and once
// it holds 64 MiB of written memory, as a box with its pictures and fonts
// does (a start that copied the process would grow with it). Prints figures;
// asserts nothing. With --benchmark_format=csv it prints them in Google
// Benchmark's CSV form (the floor as BM_Floor...) for scripts/bench.sh.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "logging.h"
#include "runner.h"

// The runner logs through the plug-in's files; nothing is logged at level 0.
const PluginFiles gPluginFiles = {"ScriptBench", "/", "ScriptBench.log", "ScriptBench.lng", 0};

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 300;
constexpr size_t kHeldBytes = 64u << 20;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string writeScript()
{
    char pattern[] = "/tmp/vorn-script-bench-XXXXXX";
    int fd = mkstemp(pattern);
    const char text[] = "echo 1,1,ok\n";
    if (fd < 0 || write(fd, text, sizeof text - 1) != sizeof text - 1) {
        return "";
    }
    close(fd);
    return pattern;
}

// Milliseconds of one run of the script by the runner, -1 when it did not run.
double runnerMs(const std::string &script)
{
    const char *arguments[] = {"start"};
    char output[256];
    auto t0 = Clock::now();
    if (rnRunScript(script.c_str(), arguments, 1, nullptr, output, sizeof output) != 1 ||
        std::strcmp(output, "1,1,ok\n") != 0) {
        return -1;
    }
    return msSince(t0);
}

// Milliseconds of `sh -c true` started and waited for, with the runner's
// environment, -1 when it could not be started.
double shTrueMs()
{
    char sh[] = "sh", c[] = "-c", t[] = "true";
    char *argv[] = {sh, c, t, nullptr};
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", home[] = "HOME=/root";
    char *environment[] = {path, home, nullptr};
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environment) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return msSince(t0);
}

// kRepetitions pairs, the order alternating; false when a run failed.
bool measure(const std::string &script, std::vector<double> *runs, std::vector<double> *floors)
{
    for (int i = 0; i < kRepetitions; i++) {
        double first = i % 2 == 0 ? runnerMs(script) : shTrueMs();
        double second = i % 2 == 0 ? shTrueMs() : runnerMs(script);
        double run = i % 2 == 0 ? first : second;
        double floor = i % 2 == 0 ? second : first;
        if (run < 0 || floor < 0) {
            return false;
        }
        runs->push_back(run);
        floors->push_back(floor);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool csv = argc > 1 && std::string(argv[1]) == "--benchmark_format=csv";
    std::string script = writeScript();
    std::vector<double> small, held, floorSmall, floorHeld;
    bool ran = !script.empty() && measure(script, &small, &floorSmall);
    std::vector<char> memory;
    if (ran) {
        memory.assign(kHeldBytes, 1);   // written, so that every page is the process's own
        ran = measure(script, &held, &floorHeld);
    }
    if (!script.empty()) {
        unlink(script.c_str());
    }
    if (!ran) {
        fprintf(stderr, "script_bench: a script or the shell did not run\n");
        return 1;
    }
    std::vector<double> floors = floorSmall;
    floors.insert(floors.end(), floorHeld.begin(), floorHeld.end());
    if (csv) {
        printf("name,iterations,real_time,cpu_time,time_unit\n");
        printf("\"BM_ScriptStart\",%d,%.4f,%.4f,ms\n", kRepetitions, median(small), median(small));
        printf("\"BM_ScriptStartHolding64MiB\",%d,%.4f,%.4f,ms\n", kRepetitions, median(held),
               median(held));
        printf("\"BM_FloorShTrue\",%zu,%.4f,%.4f,ms\n", floors.size(), median(floors),
               median(floors));
        return 0;
    }
    printf("one script start, medians of %d, each against `sh -c true` alternating with it:\n",
           kRepetitions);
    printf("  small process:     %.3f ms, sh -c true %.3f ms, ratio %.2f\n", median(small),
           median(floorSmall), median(small) / median(floorSmall));
    printf("  holding 64 MiB:    %.3f ms, sh -c true %.3f ms, ratio %.2f\n", median(held),
           median(floorHeld), median(held) / median(floorHeld));
    return 0;
}
