// The script runner as a plug-in's script sees it and as the box lives
// with it: the first line comes back, a daemon left behind keeps running
// without holding the run, and a script that hangs, also one that ignores
// SIGTERM, is ended at the time limit with its whole process group. The
// limit is shortened here; the plug-ins run with RN_TIME_LIMIT_MS.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

}  // namespace
