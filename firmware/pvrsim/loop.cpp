// pvrsim's event loop: on the box's one thread it sends the idle event about
// every 10 ms of wall time, serves the registered watches (descriptor, events,
// callback) with one poll, and runs the pass hooks and timers of the modules.
// The poll set is rebuilt only when the watches change.
//
// Like a firmware that sends idle events whenever the box has nothing else
// to do, the box also sends one promptly when a socket or pipe of the
// plug-ins gets something to read (data, a connection, a close or reset)
// and after it served its watches (a key), without waiting for the 10 ms. The plug-ins call the C library directly,
// so their descriptors are found by probing the descriptor numbers after
// events (pvrsim's own, those open before the first plug-in loaded and the
// watched ones, are left out) and held in an edge-triggered epoll set, one
// entry of the poll. Edge-triggered, a descriptor that a plug-in reads only
// partly per event wakes the box once per arrival, not on every pass; and
// the woken idle events keep a minimum spacing, so that a plug-in whose
// own calls make its descriptor ready again cannot make the box spin.
//
// Under the manual clock the idle events still come on wall time (so
// sockets are served), but the tick counter stands still between them;
// only "advance" moves it. The stop grace is counted in ticks, so it
// follows the manual clock too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "pvrsim.hpp"

namespace pvrsim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdlePeriod = std::chrono::milliseconds(10);
constexpr dword kStopGraceTicks = 1000;   // 10 s
// Between two idle events woken by the plug-ins' descriptors: a bound on
// what a plug-in that readies its own descriptor costs (1000 events a
// second at most), short beside the round trips the plug-ins wait for.
constexpr auto kWokenIdleSpacing = std::chrono::microseconds(1000);
// The plug-ins open their descriptors in events, so the descriptors are
// looked for after the events that are likeliest to open one: an idle
// event a descriptor woke (a connection to accept) or that followed served
// watches (a key's script run), and a burst of watches (a key from the
// control socket) at most every kWokenIdleSpacing; and
// after the other idle events every kRescanPeriod, so that an idle box
// spends little on it. A look probes the numbers up to kProbeMargin past
// the highest one open (a new descriptor takes the lowest free number);
// /proc/self/fd is read every kListPeriod for any higher one.
constexpr auto kRescanPeriod = std::chrono::milliseconds(50);
constexpr int kProbeMargin = 4;
constexpr auto kListPeriod = std::chrono::seconds(1);
// Events taken from the epoll set in one call; more stay for the next.
constexpr int kEpollBatch = 64;

// The sockets and pipes of the plug-ins, in an edge-triggered epoll set.
// Each is known by its number and its inode, so that a number closed and
// opened again for another socket is added anew. A socket closed here is
// gone from the set with its last reference (a script may hold one).
class PluginDescriptors {
  public:
    PluginDescriptors() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~PluginDescriptors() {
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
    }
    PluginDescriptors(const PluginDescriptors &) = delete;
    PluginDescriptors &operator=(const PluginDescriptors &) = delete;

    int fd() const { return epoll_; }
    // Every descriptor open now is pvrsim's own and never watched here.
    void noteOwn() {
        own_.clear();
        int highest = highestListed();
        for (int fd = 0; fd <= highest; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) {
                own_.resize(static_cast<size_t>(fd) + 1, false);
                own_[static_cast<size_t>(fd)] = true;
            }
        }
    }
    // Adds the sockets and pipes that are neither pvrsim's own nor watched.
    void rescan(const std::set<int> &watched) {
        if (epoll_ < 0) {
            return;
        }
        auto now = Clock::now();
        if (now >= nextList_) {
            listed_ = highestListed();
            nextList_ = now + kListPeriod;
        }
        std::map<int, Ident> seen;
        int limit = std::max(highest_, listed_) + kProbeMargin + 1;
        highest_ = -1;
        for (int fd = 0; fd < limit; ++fd) {
            struct stat st;
            bool skipped = isOwn(fd) || fd == epoll_ || watched.count(fd) != 0;
            if (!skipped && ::fstat(fd, &st) != 0) {
                continue;
            }
            highest_ = fd;
            limit = std::max(limit, fd + kProbeMargin + 1);
            if (!skipped && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) {
                seen[fd] = Ident{st.st_dev, st.st_ino};
            }
        }
        for (const auto &entry : seen) {
            auto it = known_.find(entry.first);
            if (it == known_.end() || !(it->second == entry.second)) {
                add(entry.first);
            }
        }
        known_ = std::move(seen);
    }
    // True when one of them got something to read since the last call.
    bool takeReady() {
        struct epoll_event events[kEpollBatch];
        return ::epoll_wait(epoll_, events, kEpollBatch, 0) > 0;
    }

  private:
    struct Ident {
        dev_t dev;
        ino_t ino;
        bool operator==(const Ident &o) const { return dev == o.dev && ino == o.ino; }
    };
    bool isOwn(int fd) const {
        return static_cast<size_t>(fd) < own_.size() && own_[static_cast<size_t>(fd)];
    }
    void add(int fd) {
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        // The number may still be in the set for the descriptor it was before.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ev);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    // The highest number open that is not pvrsim's own.
    int highestListed() const {
        int highest = -1;
        DIR *dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) {
            return highest;
        }
        while (struct dirent *e = ::readdir(dir)) {
            char *end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd != ::dirfd(dir) &&
                !isOwn(static_cast<int>(fd))) {
                highest = std::max(highest, static_cast<int>(fd));
            }
        }
        ::closedir(dir);
        return highest;
    }

    int epoll_;
    std::vector<bool> own_;               // by number
    std::map<int, Ident> known_;          // in the epoll set
    int highest_ = -1;                    // the highest number open at the last rescan
    int listed_ = -1;                     // the highest in /proc/self/fd at the last listing, not own
    Clock::time_point nextList_{};
};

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
    PluginDescriptors plugins;
    unsigned long idleEvents = 0;         // sent by the loop
};

Loop &loop() {
    static Loop l;
    return l;
}

// The plug-ins' epoll set, when there is one, is the last entry, id 0.
void loopRebuild(Loop &l) {
    l.pollSet.clear();
    l.pollIds.clear();
    for (const auto &entry : l.watches) {
        l.pollSet.push_back({entry.second.fd, entry.second.events, 0});
        l.pollIds.push_back(entry.first);
    }
    if (l.plugins.fd() >= 0) {
        l.pollSet.push_back({l.plugins.fd(), POLLIN, 0});
        l.pollIds.push_back(0);
    }
    l.watchesChanged = false;
}

void loopRescan(Loop &l) {
    std::set<int> watched;
    for (const auto &entry : l.watches) {
        watched.insert(entry.second.fd);
    }
    l.plugins.rescan(watched);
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

unsigned long idleEventsSent() { return loop().idleEvents; }

void notePvrsimDescriptors() { loop().plugins.noteOwn(); }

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
    auto lastWoken = nextIdle - kWokenIdleSpacing;   // the last idle event a descriptor woke
    bool woken = false;                   // the next idle event is a woken one
    bool served = false;                  // the next idle event follows served watches
    auto lastRescan = nextIdle - kRescanPeriod;   // the first idle event finds TAP_Main's
    auto rescanAfter = [&](Clock::duration gap) {
        auto at = Clock::now();
        if (at - lastRescan >= gap) {
            loopRescan(l);
            lastRescan = at;
        }
    };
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
            bool rescanNow = woken || served;
            if (woken) {
                lastWoken = now;
                woken = false;
            }
            served = false;
            vorn::fw::dispatch(EVT_IDLE, 0, 0);
            l.idleEvents++;
            nextIdle = Clock::now() + kIdlePeriod;
            loopRunPassHooks(l);
            rescanAfter(rescanNow ? Clock::duration::zero() : Clock::duration(kRescanPeriod));
            continue;
        }
        if (l.watchesChanged) {
            loopRebuild(l);
        }
        auto wake = loopNextWake(l, nextIdle);
        struct timespec wait = {0, 0};
        if (wake > now) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
            wait.tv_sec = static_cast<time_t>(ns / 1000000000);
            wait.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        int ready = ::ppoll(l.pollSet.data(), l.pollSet.size(), &wait, nullptr);
        if (ready > 0) {
            // Copied out first: a callback may change the watches.
            std::vector<std::pair<int, short>> fired;
            for (size_t i = 0; i < l.pollSet.size(); ++i) {
                if (l.pollSet[i].revents == 0) {
                    continue;
                }
                if (l.pollIds[i] != 0) {
                    fired.emplace_back(l.pollIds[i], l.pollSet[i].revents);
                } else if (l.plugins.takeReady() && !woken) {
                    // The idle event comes now, or once the spacing is kept.
                    woken = true;
                    nextIdle = std::min(nextIdle, lastWoken + kWokenIdleSpacing);
                }
            }
            for (const auto &f : fired) {
                auto it = l.watches.find(f.first);
                if (it != l.watches.end()) {
                    auto fn = it->second.fn;
                    fn(f.second);
                }
            }
            if (!fired.empty()) {
                loopRunPassHooks(l);
                rescanAfter(kWokenIdleSpacing);
                // What a key or a command handed the plug-ins (a queued
                // script run) goes on at the idle event that follows at
                // once, as a firmware's would after a key: the spacing
                // bounds what the plug-ins' own descriptors wake, while a
                // watch fires only for what comes from outside (its
                // callback reads it).
                served = true;
                nextIdle = Clock::now();
            }
        }
        loopRunTimers(l);
    }
}

}  // namespace pvrsim
