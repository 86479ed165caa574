// pvrsim's event loop: on the box's one thread it sends the idle event about
// every 10 ms of wall time, serves the registered watches (descriptor, events,
// callback) with one poll, and runs the pass hooks and timers of the modules.
// The poll set is rebuilt only when the watches change. Under the manual
// clock the idle events still come on wall time (so sockets are served), but
// the tick counter stands still between them; only "advance" moves it.
// The stop grace is counted in ticks, so it follows the manual clock too.
#include <poll.h>

#include <algorithm>
#include <map>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdlePeriod = std::chrono::milliseconds(10);
constexpr dword kStopGraceTicks = 1000;   // 10 s

struct Watch {
    int fd;
    short events;
    WatchFn fn;
};

struct Timer {
    Clock::time_point due;
    std::function<void()> fn;
};

struct Loop {
    std::map<int, Watch> watches;         // by id; std::map keeps ids in order of adding
    std::map<int, std::function<void()>> passHooks;
    std::map<int, Timer> timers;
    int nextId = 1;
    bool watchesChanged = true;           // the poll set must be rebuilt
    std::vector<struct pollfd> pollSet;
    std::vector<int> pollIds;             // watch id of each pollSet entry
    bool stopping = false;
    dword stopTick = 0;
};

Loop &loop() {
    static Loop l;
    return l;
}

void loopRebuild(Loop &l) {
    l.pollSet.clear();
    l.pollIds.clear();
    for (const auto &entry : l.watches) {
        l.pollSet.push_back({entry.second.fd, entry.second.events, 0});
        l.pollIds.push_back(entry.first);
    }
    l.watchesChanged = false;
}

void loopRunPassHooks(Loop &l) {
    // Ids in order; a hook may add or remove hooks.
    for (int id = 0;;) {
        auto it = l.passHooks.upper_bound(id);
        if (it == l.passHooks.end()) {
            return;
        }
        id = it->first;
        auto fn = it->second;
        fn();
    }
}

void loopRunTimers(Loop &l) {
    auto now = Clock::now();
    for (int id = 0;;) {
        auto it = l.timers.upper_bound(id);
        if (it == l.timers.end()) {
            return;
        }
        id = it->first;
        if (it->second.due <= now) {
            auto fn = std::move(it->second.fn);
            l.timers.erase(it);
            fn();
        }
    }
}

Clock::time_point loopNextWake(const Loop &l, Clock::time_point nextIdle) {
    Clock::time_point wake = nextIdle;
    for (const auto &t : l.timers) {
        wake = std::min(wake, t.second.due);
    }
    return wake;
}

}  // namespace

int addWatch(int fd, short events, WatchFn fn) {
    Loop &l = loop();
    int id = l.nextId++;
    l.watches[id] = Watch{fd, events, std::move(fn)};
    l.watchesChanged = true;
    return id;
}

void changeWatch(int id, short events) {
    Loop &l = loop();
    auto it = l.watches.find(id);
    if (it != l.watches.end() && it->second.events != events) {
        it->second.events = events;
        l.watchesChanged = true;
    }
}

void removeWatch(int id) {
    Loop &l = loop();
    if (l.watches.erase(id) != 0) {
        l.watchesChanged = true;
    }
}

int addPassHook(std::function<void()> fn) {
    Loop &l = loop();
    int id = l.nextId++;
    l.passHooks[id] = std::move(fn);
    return id;
}

void removePassHook(int id) { loop().passHooks.erase(id); }

int addTimer(std::chrono::milliseconds after, std::function<void()> fn) {
    Loop &l = loop();
    int id = l.nextId++;
    l.timers[id] = Timer{Clock::now() + after, std::move(fn)};
    return id;
}

void cancelTimer(int id) { loop().timers.erase(id); }

void requestStop() {
    Loop &l = loop();
    if (l.stopping) {
        return;
    }
    l.stopping = true;
    l.stopTick = TAP_GetTick();
    say("[pvrsim] stopping: stop event to every plug-in");
    for (const auto &p : vorn::fw::plugins()) {
        vorn::fw::sendEvent(p.tapId, EVT_STOP, 0, 0);
    }
}

int runLoop(bool endWhenEmpty, std::string *why) {
    Loop &l = loop();
    auto nextIdle = Clock::now();
    for (;;) {
        sayNotices();
        if (vorn::fw::pluginCount() == 0 && (endWhenEmpty || l.stopping)) {
            *why = l.stopping ? "every plug-in has exited" : "every plug-in has ended";
            return 0;
        }
        if (l.stopping && TAP_GetTick() - l.stopTick >= kStopGraceTicks) {
            std::string names;
            for (const auto &p : vorn::fw::plugins()) {
                names += " " + p.name;
            }
            *why = "plug-ins still running 10 s after the stop event, unloaded:" + names;
            vorn::fw::unloadAll();
            return 1;
        }
        auto now = Clock::now();
        if (now >= nextIdle) {
            vorn::fw::dispatch(EVT_IDLE, 0, 0);
            nextIdle = Clock::now() + kIdlePeriod;
            loopRunPassHooks(l);
            continue;
        }
        if (l.watchesChanged) {
            loopRebuild(l);
        }
        auto wake = loopNextWake(l, nextIdle);
        // Rounded up to whole milliseconds, so that the idle events keep
        // their 10 ms and poll does not return early.
        int wait = wake <= now ? 0
                               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                      wake - now)
                                                      .count());
        int ready = ::poll(l.pollSet.data(), l.pollSet.size(), wait);
        if (ready > 0) {
            // Copied out first: a callback may change the watches.
            std::vector<std::pair<int, short>> fired;
            for (size_t i = 0; i < l.pollSet.size(); ++i) {
                if (l.pollSet[i].revents != 0) {
                    fired.emplace_back(l.pollIds[i], l.pollSet[i].revents);
                }
            }
            for (const auto &f : fired) {
                auto it = l.watches.find(f.first);
                if (it != l.watches.end()) {
                    auto fn = it->second.fn;
                    fn(f.second);
                }
            }
            loopRunPassHooks(l);
        }
        loopRunTimers(l);
    }
}

}  // namespace pvrsim
