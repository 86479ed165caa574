// One script start of the plug-ins' script runner (fork, a shell reading a
// script that prints its record, the record read, the shell reaped) against
// the floor of the same run, `sh -c true` started and waited for. Wall time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "logging.h"
#include "runner.h"

extern char **environ;

// The runner logs through the plug-in's files; nothing is logged at level 0.
const PluginFiles gPluginFiles = {"ScriptBench", "/", "ScriptBench.log", "ScriptBench.lng", 0};

namespace {

std::string scriptPath()
{
    static std::string path;
    if (path.empty()) {
        char pattern[] = "/tmp/vorn-script-bench-XXXXXX";
        int fd = mkstemp(pattern);
        const char text[] = "echo 1,1,ok\n";
        if (fd < 0 || write(fd, text, sizeof text - 1) != sizeof text - 1) {
            abort();
        }
        close(fd);
        path = pattern;
    }
    return path;
}

void BM_ScriptStart(benchmark::State &state)
{
    std::string path = scriptPath();
    const char *arguments[] = {"start"};
    char output[256];
    for (auto _ : state) {
        if (rnRunScript(path.c_str(), arguments, 1, nullptr, output, sizeof output) != 1) {
            state.SkipWithError("the script did not run");
            break;
        }
    }
}
BENCHMARK(BM_ScriptStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FloorShTrue(benchmark::State &state)
{
    char sh[] = "sh", c[] = "-c", t[] = "true";
    char *argv[] = {sh, c, t, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_FloorShTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
