// Key-to-picture latency of the remote screen mode on a LAN of network
// namespaces: a key pressed at the client box (its control socket's `key`)
// until the client's display shows the server's selection moved, next to
// the floor of the same run, the same key pressed at the server box until
// its own display shows the move, measured before any viewer is attached
// (so the service's work is not in it). Both are measured the same way
// (control command, then the box's display generation watched), so their
// difference is what the mode adds: the key's trip to the server, the
// service's tiles and the client's repaint. The key at the client is
// measured twice: as it comes, and with each press put at another point of
// the client's idle period (a step of period / repetitions after the last
// picture), since the wait for the client's idle event depends on it.
// Prints figures; asserts nothing. Needs root (namespaces). With
// --benchmark_format=csv it prints the medians in Google Benchmark's CSV
// form (the floor as BM_Floor...), so scripts/bench.sh puts them in its table.
// VORN_LATENCY_REPS sets the repetitions (20).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "figures.h"
#include "remote_rig.h"
#include "tap.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vorn::test;
using vorn::bench::msSince;

struct Figures {
    std::vector<double> ms;
    int lost = 0;   // repetitions that did not show the change within 5 s
};

double median(const Figures &f) { return vorn::bench::median(f.ms); }

void print(const char *what, Figures f) {
    if (f.ms.empty()) {
        printf("%-44s no figure (%d lost)\n", what, f.lost);
        return;
    }
    std::sort(f.ms.begin(), f.ms.end());
    printf("%-44s median %7.1f ms  min %7.1f  max %7.1f  (%zu runs, %d lost)\n", what,
           f.ms[f.ms.size() / 2], f.ms.front(), f.ms.back(), f.ms.size(), f.lost);
}

// The box's display generation: it moves on at every new picture.
unsigned long generationOf(Box &box) {
    std::string answer = box.command("display");
    return answer.rfind("ok ", 0) == 0 ? strtoul(answer.c_str() + 3, nullptr, 10) : 0;
}

// Down and Up in turn move the selection between the first two lines; each
// repetition presses one at `at` and polls the `watched` box's display sync
// count (a cheap control command); at each new count a snapshot tells
// whether that picture shows the line, and the time of the first that does
// is the figure. The polling's step is thus one control command, not one
// snapshot.
Figures measure(int reps, Box &at, Box &watched, const std::function<Snapshot()> &snap,
                const std::function<void(int)> &settle, bool spread = false) {
    Figures f;
    for (int i = 0; i < reps; ++i) {
        int line = i % 2 == 0 ? 1 : 0;
        if (spread) {
            // The box's idle period is 10 ms; the pictures come at its idle
            // events, so this puts the press at step i of the period.
            std::this_thread::sleep_for(std::chrono::microseconds(10000 * i / reps));
        }
        unsigned long seen = generationOf(watched);
        auto t0 = Clock::now();
        at.key(i % 2 == 0 ? RKEY_Down : RKEY_Up);
        double shown = -1;
        while (shown < 0 && msSince(t0) < 5000) {
            unsigned long now = generationOf(watched);
            if (now == seen) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            double when = msSince(t0);
            seen = now;
            if (remoteSelectedLine(snap()) == line) {
                shown = when;
            }
        }
        if (shown >= 0) {
            f.ms.push_back(shown);
        } else {
            f.lost++;
        }
        settle(line);
    }
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    const char *repsText = getenv("VORN_LATENCY_REPS");
    int reps = repsText != nullptr && atoi(repsText) > 0 ? atoi(repsText) : 20;
    bool csv = argc > 1 && std::string(argv[1]) == "--benchmark_format=csv";
    if (!canMakeNamespaces()) {
        printf("remote screen latency: skipped, needs root for network namespaces\n");
        return 0;
    }
    RemoteRig rig;
    if (!rig.start()) {
        printf("remote screen latency: the client did not reach the server\n");
        return 1;
    }
    auto clientShows = [&](int line) {
        return remoteEventually([&] { return remoteSelectedLine(rig.snapClient()) == line; },
                                std::chrono::seconds(10));
    };
    // The server's main screen first, and the floor while no viewer is
    // attached: the key on the server box itself.
    rig.server->key(RKEY_PlayList);
    bool ready = remoteEventually([&] { return remoteSelectedLine(rig.snapServer()) == 0; },
                                  std::chrono::seconds(10));
    auto serverShows = [&](int line) {
        remoteEventually([&] { return remoteSelectedLine(rig.snapServer()) == line; },
                         std::chrono::seconds(5));
    };
    Figures floor = measure(reps, *rig.server, *rig.server, [&] { return rig.snapServer(); },
                            serverShows);
    if (reps % 2 != 0) {   // back on line 0
        rig.server->key(RKEY_Up);
        serverShows(0);
    }
    rig.client->key(RKEY_Sat);
    ready = ready && clientShows(0);
    rig.client->key(RKEY_F3);
    ready = ready && rig.waitPictureMatches(std::chrono::seconds(10)).empty();
    if (!ready) {
        printf("remote screen latency: the mode did not show the server's main screen\n");
        return 1;
    }

    Figures snapshot;
    Figures command;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        rig.snapClient();
        snapshot.ms.push_back(msSince(t0));
        t0 = Clock::now();
        generationOf(*rig.client);
        command.ms.push_back(msSince(t0));
    }
    // Each repetition ends with both screens showing the line, so the next
    // starts from a settled picture.
    auto settle = [&](int line) {
        serverShows(line);
        clientShows(line);
    };
    Figures remote = measure(reps, *rig.client, *rig.client, [&] { return rig.snapClient(); }, settle);
    if (reps % 2 != 0) {
        rig.client->key(RKEY_Up);
        settle(0);
    }
    Figures spread = measure(reps, *rig.client, *rig.client, [&] { return rig.snapClient(); },
                             settle, true);

    if (csv) {
        printf("name,iterations,real_time,cpu_time,time_unit\n");
        printf("\"BM_KeyToPictureThroughTheClient\",%zu,%.3f,%.3f,ms\n", remote.ms.size(),
               median(remote), median(remote));
        printf("\"BM_KeyToPictureSpreadOverIdlePhases\",%zu,%.3f,%.3f,ms\n", spread.ms.size(),
               median(spread), median(spread));
        printf("\"BM_FloorKeyOnTheServerItself\",%zu,%.3f,%.3f,ms\n", floor.ms.size(), median(floor),
               median(floor));
        return 0;
    }
    printf("remote screen latency, selection move on the server's main screen, %d repetitions:\n", reps);
    print("  key at client -> client's picture", remote);
    print("  the same, presses spread over the idle period", spread);
    print("  floor: key at server -> server's screen, no viewer", floor);
    print("  one control command (the polling's step)", command);
    print("  one snapshot (not in the figures above)", snapshot);
    return 0;
}
