// Client settings as the user sees them: what the settings file makes the
// client report at start, and the per-server options file a save writes.
#include <gtest/gtest.h>

#include "box_test.h"

#include <sys/stat.h>

#include "client_world.h"

namespace vorn::test::client {
namespace {

class ClientSettings : public BoxTest {};

TEST_F(ClientSettings, StartUpReadsTheFileWithDefaultsAndRanges) {
    struct Case {
        std::string file;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"servertimeout=75\r\nlogginglevel=2\r\n",
         {"  Server timeout = 60 sec.", "  Remote border width = 10.", "  Logging level = 2."}},
        {"servertimeout=abc\r\nlogginglevel=2\r\n", {"  Server timeout = 10 sec."}},
        {"servertimeout=7\r\nlogginglevel=9\r\n", {"  Server timeout = 7 sec.", "  Logging level = 4."}},
        {"remoteborderwidth=-3\r\nlogginglevel=2\r\n", {"  Remote border width = 0."}},
        {"#logginglevel=2\r\n", {}},   // commented out: level 0, nothing is written
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ClientWorld world(c.file);
        world.start();
        if (c.lines.empty()) {
            // Barrier: the box has run the client's start-up once it answers.
            ASSERT_NE(world.box->command("plugins").find("VornClient"), std::string::npos);
            EXPECT_EQ(world.logText(), "");
            continue;
        }
        ASSERT_TRUE(world.box->waitConsole("Loaded configuration from INI file."));
        for (const std::string &line : c.lines) {
            EXPECT_NE(world.logText().find(line + "\r\n"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace vorn::test::client
