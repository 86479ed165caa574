// The installed plug-in files on a firmware that lacks the internals the
// kit reaches (libtap without FW_ names, as a box's may be): the loader
// takes each file, the plug-in keeps running, and its log says once, at
// level 1, what it goes without. The same files on the emulated firmware
// take the boot-reason rule, which the bare one cannot give.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "box.h"

namespace vorn::test {
namespace {

struct Case {
    const char *plugin;       // the file and its settings folder
    const char *ini;          // its settings, logging at level 1
    const char *id;           // as the box's "plugins" lists it
    bool bare;                // the firmware without the internals
    bool resident;            // still running after a boot of reason 2
    const char *note;         // a line its log holds exactly once, or ""
};

const Case kCases[] = {
    {"VornServer", "logginglevel=1\r\n", "0x4B525712", true, true,
     "Firmware gives no boot reason: taken as 0"},
    {"VornServer", "logginglevel=1\r\n", "0x4B525712", false, false, ""},
    {"VornClient", "logginglevel=1\r\n", "0x4B525713", true, true, ""},
};


TEST(BareFirmware, InstalledFilesLoadAndSayWhatTheyGoWithout) {
    if (!canMakeNamespaces()) {
        GTEST_SKIP() << "needs root to make network namespaces";
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.plugin) + (c.bare ? " on the bare firmware" : " on the emulated one"));
        std::string disk = makeTempDir("vornbare");
        std::string folder = disk + "/ProgramFiles/Settings/" + c.plugin;
        std::filesystem::create_directories(folder);
        writeFile(folder + "/" + c.plugin + ".ini", c.ini);
        Lan lan;
        int host = lan.addHost();
        BoxOptions options{{tapPath(c.plugin)}, {"--boot-reason", "2", "--uptime", "100"}, disk, true};
        if (c.bare) {
            ::setenv("LD_LIBRARY_PATH", firmwareBareDir().c_str(), 1);  // the box's firmware
        }
        {
            Box box(lan, host, options);
            ::unsetenv("LD_LIBRARY_PATH");
            std::string listed = box.command("plugins");
            EXPECT_EQ(listed.find(c.id) != std::string::npos, c.resident) << listed;
            if (c.resident) {
                box.advance(300);
            }
        }
        std::string log;
        std::ifstream in(folder + "/" + c.plugin + ".log");
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (*c.note) {
            EXPECT_EQ(countOf(log, c.note), 1u) << log;
        }
        if (!c.bare) {
            EXPECT_EQ(countOf(log, "Firmware "), 0u) << log;
        }
        std::error_code ec;
        std::filesystem::remove_all(disk, ec);
    }
}

}  // namespace
}  // namespace vorn::test
