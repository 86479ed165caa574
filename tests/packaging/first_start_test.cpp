// The installed plug-in files on a box whose disk has no settings folder
// for them, as when the owner copies a .tap file alone: each plug-in starts,
// makes its folder and says so on the console and in its log there, at the
// shipped level 0; on the next start the folder is there and nothing more
// is said of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "box.h"

namespace vorn::test {
namespace {

struct Case {
    const char *plugin;       // the file and its settings folder's name
    const char *id;           // as the box's "plugins" lists it
};

const Case kCases[] = {
    {"VornServer", "0x4B525712"},
    {"VornClient", "0x4B525713"},
};

TEST(FirstStart, AMissingSettingsFolderIsMadeAndSaidSo) {
    if (!canMakeNamespaces()) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.plugin);
        std::string disk = makeTempDir("vornfirst");
        std::string folder = disk + "/ProgramFiles/Settings/" + c.plugin;
        std::string line = std::string("Settings folder /ProgramFiles/Settings/") + c.plugin +
                           " was missing: made it.";
        Lan lan;
        int host = lan.addHost();
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE(start == 1 ? "first start, no folder" : "second start");
            Box box(lan, host, BoxOptions{{tapPath(c.plugin)}, {}, disk, true});
            std::string listed = box.command("plugins");
            EXPECT_NE(listed.find(c.id), std::string::npos) << listed;
            std::string said = std::string(c.plugin) + ": " + line + "\n";
            if (start == 1) {
                EXPECT_TRUE(box.waitConsole(said)) << box.console();
            }
            box.advance(100);
            EXPECT_EQ(box.command("plugins"), listed);
            EXPECT_EQ(countOf(box.console(), said), start == 1 ? 1u : 0u) << box.console();
            ASSERT_TRUE(std::filesystem::is_directory(folder));
            std::string log = readFile(folder + "/" + c.plugin + ".log");
            EXPECT_EQ(countOf(log, " " + line + "\r\n"), 1u) << log;
            EXPECT_EQ(countOf(log, "\r\n"), 1u) << log;
        }
        std::error_code ec;
        std::filesystem::remove_all(disk, ec);
    }
}

}  // namespace
}  // namespace vorn::test
