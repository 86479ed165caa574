// The script runner as a plug-in's script sees it and as the box lives
// with it: the first line comes back, a daemon left behind keeps running
// without holding the run, a script that hangs, also one that ignores
// SIGTERM, is ended at the time limit with its whole process group, the
// script gets none of the box's descriptors, blocked signals or ignored
// SIGPIPE, and a script that cannot be started is logged with the reason.
// The limit is shortened here; the plug-ins run with RN_TIME_LIMIT_MS.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kit_box.h"
#include "logging.h"
#include "runner.h"

const PluginFiles gPluginFiles = {"VornTest", "/ProgramFiles/Settings/VornTest", "VornTest.log",
                                  "VornTest.lng", 3};

namespace {

const std::string kFolder = "/ProgramFiles/Settings/VornTest";

bool processGone(pid_t pid) {
    // A killed process may linger as a zombie of its reaper for a moment.
    for (int i = 0; i < 200; i++) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (stat.find(") Z ") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ScriptRunner : public kittest::KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        rnTimeLimitMs = 300;
    }
    void TearDown() override {
        rnTimeLimitMs = RN_TIME_LIMIT_MS;
        KitTest::TearDown();
    }
    // Writes the script and runs it with the arguments; rc and output.
    int run(const std::string &body, std::string *output) {
        kittest::writeFile(kFolder + "/s", body);
        return runWritten(output);
    }
    // Static: a member call would be checked by the sanitizers, whose check
    // needs a descriptor that a test may have left none of.
    static int runWritten(std::string *output) {
        char text[256];
        const char *arguments[] = {"start", "one two"};
        int rc = rnRunScript(("/mnt/hd" + kFolder + "/s").c_str(), arguments, 2, nullptr, text,
                             sizeof text);
        *output = text;
        return rc;
    }
    pid_t pidFrom(const std::string &file) {
        return static_cast<pid_t>(std::stol(kittest::readFile(kFolder + "/" + file)));
    }
};

TEST_F(ScriptRunner, FirstLineComesBackAndADaemonLeftBehindKeepsRunning) {
    std::string output;
    int rc = run("sleep 20 </dev/null >/dev/null 2>&1 &\n"
                 "echo $! > /mnt/hd" + kFolder + "/daemon\n"
                 "echo \"1,$1,$2\"\necho second\n",
                 &output);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), "1,start,one two\n");
    pid_t daemon = pidFrom("daemon");
    EXPECT_EQ(::kill(daemon, 0), 0) << "the daemon was ended with its script";
    ::kill(daemon, SIGKILL);
}

TEST_F(ScriptRunner, HungScriptsAreEndedAtTheLimitWithTheirProcessGroup) {
    struct Case {
        const char *what;
        std::string body;
        const char *printed;
    };
    const std::string pids = "/mnt/hd" + kFolder;
    const Case cases[] = {
        {"never prints", "echo $$ > " + pids + "/shell\nsleep 20 & echo $! > " + pids +
                             "/child\nwait\n", ""},
        {"half a line", "echo $$ > " + pids + "/shell\nsleep 20 & echo $! > " + pids +
                            "/child\nprintf 0,1,part\nwait\n", "0,1,part"},
        {"ignores SIGTERM", "trap '' TERM\necho $$ > " + pids + "/shell\nsleep 20 & echo $! > " +
                                pids + "/child\nwait\nwait\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        EXPECT_EQ(run(c.body, &output), -1);
        EXPECT_EQ(output, c.printed);
        EXPECT_TRUE(processGone(pidFrom("shell"))) << "the shell still runs";
        EXPECT_TRUE(processGone(pidFrom("child"))) << "its child still runs";
    }
}

// What the queue's callbacks were told, in order.
struct Finished {
    int lane;
    int tag;
    int result;
    std::string output;
};
std::vector<Finished> gFinished;

void recordFinished(const RnRun *run, int result, const char *output) {
    gFinished.push_back({run->lane, run->tag, result, output});
}

// Runs of one lane come one after another in the order queued; another
// lane's run goes on beside them; rnPoll never waits for a script; a run
// cancelled, or not started within its bound, is skipped and never runs.
TEST_F(ScriptRunner, LanesKeepTheirOrderAndRunBesideEachOther) {
    const std::string order = "/mnt/hd" + kFolder + "/order";
    kittest::writeFile(kFolder + "/s", "echo \"$1 start\" >> " + order + "\nsleep 0.2\n"
                                       "echo \"$1 end\" >> " + order + "\necho \"1,$1\"\n");
    const std::string path = "/mnt/hd" + kFolder + "/s";
    const char *a[] = {"a"}, *b[] = {"b"}, *c[] = {"c"}, *d[] = {"d"}, *e[] = {"e"};
    gFinished.clear();
    ASSERT_EQ(rnQueue(1, 10, path.c_str(), a, 1, nullptr, 0, recordFinished), 1);
    ASSERT_EQ(rnQueue(1, 11, path.c_str(), b, 1, nullptr, 0, recordFinished), 1);
    ASSERT_EQ(rnQueue(1, 12, path.c_str(), d, 1, nullptr, 0, recordFinished), 1);
    ASSERT_EQ(rnQueue(1, 13, path.c_str(), e, 1, nullptr, 1, recordFinished), 1);
    ASSERT_EQ(rnQueue(2, 20, path.c_str(), c, 1, nullptr, 0, recordFinished), 1);
    rnPoll();   // starts a and c, and returns while they sleep
    EXPECT_TRUE(gFinished.empty());
    EXPECT_EQ(rnPending(1), 4);
    EXPECT_EQ(rnPending(2), 1);
    rnCancel(1, 12);   // d has not started: skipped
    ASSERT_EQ(rnWait(5000), 1);
    std::vector<std::pair<int, int>> told;
    for (const Finished &f : gFinished) {
        told.push_back({f.tag, f.result});
    }
    // d when cancelled; e at its turn, its 1 ms bound long past.
    auto at = [&](int tag) {
        return std::find(told.begin(), told.end(), std::make_pair(tag, tag == 12 || tag == 13 ? RN_SKIPPED : RN_RAN)) -
               told.begin();
    };
    EXPECT_EQ(told.size(), 5u);
    EXPECT_LT(at(12), at(10));
    EXPECT_LT(at(10), at(11));
    EXPECT_LT(at(11), at(13));
    EXPECT_LT(at(20), 5);
    std::string lines = kittest::readFile(kFolder + "/order");
    EXPECT_LT(lines.find("a end"), lines.find("b start")) << lines;
    EXPECT_LT(lines.find("c start"), lines.find("a end")) << lines;
    EXPECT_EQ(lines.find("d "), std::string::npos) << lines;
    EXPECT_EQ(lines.find("e "), std::string::npos) << lines;
}

// The result comes with its line, while the shell still ends: the
// caller hears a mount's success without waiting for the script's
// clean-up; the lane's next run starts only once that shell is gone.
TEST_F(ScriptRunner, ResultComesWithItsLineAndTheLaneWaitsForTheShellsEnd) {
    const std::string order = "/mnt/hd" + kFolder + "/order";
    kittest::writeFile(kFolder + "/s", "echo \"$1 start\" >> " + order + "\necho \"1,$1\"\n"
                                       "sleep 1\necho \"$1 end\" >> " + order + "\n");
    const std::string path = "/mnt/hd" + kFolder + "/s";
    const char *a[] = {"a"}, *b[] = {"b"};
    rnTimeLimitMs = 10000;
    gFinished.clear();
    ASSERT_EQ(rnQueue(1, 10, path.c_str(), a, 1, nullptr, 0, recordFinished), 1);
    ASSERT_EQ(rnQueue(1, 11, path.c_str(), b, 1, nullptr, 0, recordFinished), 1);
    for (int i = 0; i < 400 && gFinished.empty(); i++) {
        rnPoll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(gFinished.size(), 1u);
    EXPECT_EQ(gFinished[0].tag, 10);
    EXPECT_EQ(gFinished[0].result, RN_RAN);
    EXPECT_EQ(gFinished[0].output, "1,a\n");
    EXPECT_EQ(kittest::readFile(kFolder + "/order"), "a start\n") << "told only after the shell ended";
    EXPECT_EQ(rnPending(1), 2) << "the ending shell no longer holds its lane";
    ASSERT_EQ(rnWait(5000), 1);
    EXPECT_EQ(kittest::readFile(kFolder + "/order"), "a start\na end\nb start\nb end\n");
}

// A script's PATH has the disk's bin folders before the system's.
TEST_F(ScriptRunner, PathHasTheDisksBinFoldersFirst) {
    std::string output;
    EXPECT_EQ(run("echo \"$PATH\"\n", &output), 1);
    EXPECT_EQ(output, "/mnt/hd/bin:/mnt/hd/ProgramFiles/Settings/VornTest/bin:/usr/sbin:/usr/bin:"
                      "/sbin:/bin\n");
}

// Descriptors the box holds without close-on-exec (a firmware's file and
// socket, say), at numbers a script could write to by name, and its own
// standard input on a file that has data.
struct BoxDescriptors {
    BoxDescriptors() {
        int file = ::open("/dev/zero", O_RDONLY);
        int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ::dup2(file, kFile);
        ::dup2(socket, kSocket);
        input = ::dup(0);
        ::dup2(file, 0);
        ::close(file);
        ::close(socket);
    }
    ~BoxDescriptors() {
        ::dup2(input, 0);
        ::close(input);
        ::close(kFile);
        ::close(kSocket);
    }
    static constexpr int kFile = 40;
    static constexpr int kSocket = 41;
    int input = -1;
};

// The box ignores SIGPIPE (a firmware writing to sockets does), and blocks
// SIGCHLD as a box may, for one run.
struct BoxSignals {
    BoxSignals() {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child, &saved);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &savedPipe);
    }
    ~BoxSignals() {
        sigaction(SIGPIPE, &savedPipe, nullptr);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    sigset_t saved;
    struct sigaction savedPipe {};
};

// What the script sees of the box that runs it, as its first line. (Its
// blocked signals are not looked at: the shell clears them itself.)
TEST_F(ScriptRunner, ScriptGetsNoneOfTheBoxsDescriptorsNorItsIgnoredSigpipe) {
    struct Case {
        const char *what;
        std::string body;
        const char *seen;
    };
    auto fdProbe = [](int fd) {
        return "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo open; else echo closed; fi\n";
    };
    // The shell's ignored signals from the kernel's status line, a
    // hexadecimal mask: "none" when it is all zero.
    const std::string ignored = "sed -n 's/^SigIgn:[[:space:]]*0*$/none/p; "
                                "s/^SigIgn:[[:space:]]*0*\\([1-9a-f].*\\)/\\1/p' /proc/$$/status\n";
    const Case cases[] = {
        {"a file without close-on-exec", fdProbe(BoxDescriptors::kFile), "closed\n"},
        {"a socket without close-on-exec", fdProbe(BoxDescriptors::kSocket), "closed\n"},
        {"the box's input", "readlink /proc/$$/fd/0\n", "/dev/null\n"},
        {"the box's ignored SIGPIPE", ignored, "none\n"},
    };
    BoxDescriptors descriptors;
    BoxSignals signals;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string output;
        EXPECT_EQ(run(c.body, &output), 1);
        EXPECT_EQ(output, c.seen);
    }
}

// Refuses new processes to this process while it lives: its real user
// becomes one with no processes allowed (RLIMIT_NPROC 0), and the
// capabilities that pass that limit are dropped (effective only, so that
// they come back). The files stay the test's: the effective user is root.
class ProcessesRefused {
  public:
    ProcessesRefused() {
        getrlimit(RLIMIT_NPROC, &limit_);
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        ok_ = syscall(SYS_capget, &header_, caps_) == 0 && setresuid(kNobody, -1, -1) == 0;
        __user_cap_data_struct fewer[2];
        std::memcpy(fewer, caps_, sizeof fewer);
        for (int cap : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE}) {
            fewer[cap / 32].effective &= ~(1u << (cap % 32));
        }
        struct rlimit none = {0, limit_.rlim_max};
        ok_ = ok_ && syscall(SYS_capset, &header_, fewer) == 0 && setrlimit(RLIMIT_NPROC, &none) == 0;
    }
    ~ProcessesRefused() {
        setrlimit(RLIMIT_NPROC, &limit_);
        syscall(SYS_capset, &header_, caps_);
        setresuid(0, -1, -1);
    }
    bool ok() const { return ok_; }

  private:
    static constexpr uid_t kNobody = 65534;
    struct rlimit limit_ {};
    __user_cap_header_struct header_ {};
    __user_cap_data_struct caps_[2] {};
    bool ok_ = false;
};

// Leaves this process one free descriptor: enough for a log line, not for a pipe.
class DescriptorsShort {
  public:
    DescriptorsShort() {
        getrlimit(RLIMIT_NOFILE, &limit_);
        int lowest = fcntl(0, F_DUPFD, 0);
        ::close(lowest);
        struct rlimit one = {static_cast<rlim_t>(lowest) + 1, limit_.rlim_max};
        ok_ = lowest >= 0 && setrlimit(RLIMIT_NOFILE, &one) == 0;
    }
    ~DescriptorsShort() { setrlimit(RLIMIT_NOFILE, &limit_); }
    bool ok() const { return ok_; }

  private:
    struct rlimit limit_ {};
    bool ok_ = false;
};

TEST_F(ScriptRunner, ScriptThatCannotBeStartedIsLoggedWithTheReason) {
    struct Case {
        const char *what;
        std::function<bool(std::string *, int *)> runRefused;   // false: the refusal failed
        std::string line;
    };
    const std::string script = "/mnt/hd" + kFolder + "/s";
    const std::string start = "  Script '" + script + "' could not be started: ";
    const Case cases[] = {
        {"no descriptors for the pipe",
         [](std::string *output, int *rc) {
             DescriptorsShort shortage;
             *rc = runWritten(output);
             return shortage.ok();
         },
         start + "pipe2 failed: " + std::strerror(EMFILE) + ".\r\n"},
        {"no process for the shell",
         [](std::string *output, int *rc) {
             ProcessesRefused refusal;
             *rc = runWritten(output);
             return refusal.ok();
         },
         start + "vfork failed: " + std::strerror(EAGAIN) + ".\r\n"},
    };
    const std::string log = kFolder + "/VornTest.log";
    kittest::writeFile(kFolder + "/s", "echo 1,1,ran\n");
    gLoggingLevel = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kittest::writeFile(log, "");
        std::string output = "unset";
        int rc = -2;
        ASSERT_TRUE(c.runRefused(&output, &rc)) << std::strerror(errno);
        LogFlush();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(output, "");
        std::string file = kittest::readFile(log);
        size_t stamp = file.find(' ', file.find(':')) + 1;   // after the time stamp
        EXPECT_EQ(file.substr(stamp < file.size() ? stamp : 0), c.line) << file;
        std::string again;
        EXPECT_EQ(runWritten(&again), 1) << "the next run after the shortage";
        EXPECT_EQ(again, "1,1,ran\n");
    }
    gLoggingLevel = 0;
}

}  // namespace
