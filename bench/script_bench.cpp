// One script start of the plug-ins' script runner (the shell started, it
// reads a script that prints its record, the record read, the shell reaped)
// against the floor of the same run, `sh -c true` started with posix_spawn
// and waited for, and, for comparison, the same shell started by fork and
// exec. The three take turns, one of each per repetition, so that a change
// of the machine's load falls on all; the figures are medians of wall time.
// The process holds 64 MiB of written memory throughout, as a box with its
// pictures and fonts does: a start that copies the process grows with it.
// Prints figures; asserts nothing. With --benchmark_format=csv it prints
// them in Google Benchmark's CSV form (the floor as BM_Floor...) for
// scripts/bench.sh.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "figures.h"
#include "logging.h"
#include "runner.h"

// The runner logs through the plug-in's files; nothing is logged at level 0.
const PluginFiles gPluginFiles = {"ScriptBench", "/", "ScriptBench.log", "ScriptBench.lng", 0};

namespace {

using Clock = std::chrono::steady_clock;
using vorn::bench::median;
using vorn::bench::msSince;
constexpr int kRepetitions = 300;
constexpr size_t kHeldBytes = 64u << 20;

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

// Milliseconds of `sh -c true` started by fork and exec and waited for.
double forkShTrueMs()
{
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", "true", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return msSince(t0);
}

}  // namespace

int main(int argc, char **argv)
{
    bool csv = argc > 1 && std::string(argv[1]) == "--benchmark_format=csv";
    std::string script = writeScript();
    if (script.empty()) {
        fprintf(stderr, "script_bench: cannot write the script\n");
        return 1;
    }
    std::vector<char> memory(kHeldBytes, 1);   // written, so that every page is the process's own
    std::vector<double> runs, floors, forks;
    for (int i = 0; i < kRepetitions; i++) {
        double figures[3] = {0, 0, 0};
        for (int turn = 0; turn < 3; turn++) {
            int which = (i + turn) % 3;   // each goes first as often as the others
            figures[which] = which == 0 ? runnerMs(script) : which == 1 ? shTrueMs() : forkShTrueMs();
        }
        if (figures[0] < 0 || figures[1] < 0 || figures[2] < 0) {
            fprintf(stderr, "script_bench: a script or the shell did not run\n");
            unlink(script.c_str());
            return 1;
        }
        runs.push_back(figures[0]);
        floors.push_back(figures[1]);
        forks.push_back(figures[2]);
    }
    unlink(script.c_str());
    if (csv) {
        printf("name,iterations,real_time,cpu_time,time_unit\n");
        printf("\"BM_ScriptStart\",%d,%.4f,%.4f,ms\n", kRepetitions, median(runs), median(runs));
        printf("\"BM_ForkExecShTrue\",%d,%.4f,%.4f,ms\n", kRepetitions, median(forks),
               median(forks));
        printf("\"BM_FloorShTrue\",%d,%.4f,%.4f,ms\n", kRepetitions, median(floors),
               median(floors));
        return 0;
    }
    printf("medians of %d, in a process holding %zu MiB:\n", kRepetitions, kHeldBytes >> 20);
    printf("  one script start by the runner  %.3f ms (%.2f x sh -c true)\n", median(runs),
           median(runs) / median(floors));
    printf("  sh -c true by fork and exec     %.3f ms (%.2f x sh -c true)\n", median(forks),
           median(forks) / median(floors));
    printf("  sh -c true by posix_spawn       %.3f ms\n", median(floors));
    return 0;
}
