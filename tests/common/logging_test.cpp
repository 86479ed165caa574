// A plug-in's log lines and language strings as the user finds them: in
// the log file of its settings folder and on the box's console, written
// only at the running level, and the current folder left as it was.
#include <algorithm>
#include <string>

#include "kit_box.h"
#include "logging.h"

// Each test sets the shared gLoggingLevel or a language file, calls the logging or language
// functions, then reads the results back from the box's files and console. The fixture first
// creates the settings folder, makes /ProgramFiles current and empties the console, so a changed
// folder or a stray file shows up.
const PluginFiles gPluginFiles = {"VornTest", "/ProgramFiles/Settings/VornTest", "VornTest.log",
                                  "VornTest.lng", 3};

namespace {

const std::string kLog = "/ProgramFiles/Settings/VornTest/VornTest.log";

class PluginLogging : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
        kittest::writeFile("/ProgramFiles/Settings/VornTest/keep", "");
        ASSERT_TRUE(HDD_ChangeDir("/ProgramFiles"));
        kittest::takeConsole();
    }
};

TEST_F(PluginLogging, OnlyLinesUpToTheRunningLevelAreWritten)
{
    struct Case {
        int running;
        std::string expected;   // the texts, in the file's order
    };
    for (const Case &c : {Case{0, ""}, Case{1, "one"}, Case{2, "onetwo"}, Case{3, "onetwothree"}}) {
        SCOPED_TRACE(c.running);
        // Each case needs a new box, or lines logged by the previous case would be counted again;
        // the settings folder then has to be made anew.
        kittest::freshBox();
        kittest::writeFile("/ProgramFiles/Settings/VornTest/keep", "");
        gLoggingLevel = c.running;
        LogWriteEntry(1, "one");
        LogWriteEntry(2, "two");
        LogWriteEntry(3, "three");
        std::string file = kittest::readFile(kLog);
        std::string texts;
        // Finding a colon first skips any space earlier in the stamp; the next space ends it.
        // Restarting at the line end keeps colons in the text out of the search, and with no colon
        // left both finds give npos, ending the loop.
        for (size_t at = 0; (at = file.find(' ', file.find(':', at))) != std::string::npos;) {
            size_t end = file.find("\r\n", at);
            texts += file.substr(at + 1, end - at - 1);
            at = end;
        }
        EXPECT_EQ(texts, c.expected) << file;
        EXPECT_EQ(kittest::fileExists(kLog), c.running > 0);
    }
}

TEST_F(PluginLogging, ALineGoesToTheSettingsFolderAndTheConsoleAndTheFolderStays)
{
    gLoggingLevel = 1;
    LogWriteEntry(1, "Broadcast initialised.");
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/ProgramFiles");
    std::string file = kittest::readFile(kLog);
    // 19 stamp characters, a space and 24 for the text with its CRLF make 44. This must be an
    // ASSERT, because substr(19) throws on a shorter file.
    ASSERT_EQ(file.size(), 20u + std::string("Broadcast initialised.\r\n").size()) << file;
    EXPECT_EQ(file.substr(19), " Broadcast initialised.\r\n");   // after the 19-character stamp
    std::string console = kittest::takeConsole();
    console.erase(std::remove(console.begin(), console.end(), '\0'), console.end());
    EXPECT_NE(console.find("VornTest: Broadcast initialised.\n"), std::string::npos) << console;
    EXPECT_FALSE(kittest::fileExists("/ProgramFiles/VornTest.log"));
}

TEST_F(PluginLogging, LineAboveTheLevelIsNotEvenFormatted)
{
    gLoggingLevel = 2;
    int formatted = 0;
    // The increment reveals whether the arguments are evaluated: 3 is above level 2, so the count
    // stays 0.
    LOG(3, "%d", ++formatted);
    EXPECT_EQ(formatted, 0);
    LOG(2, "count %d", ++formatted);
    EXPECT_EQ(formatted, 1);
    EXPECT_NE(kittest::readFile(kLog).find("count 1\r\n"), std::string::npos);
}

TEST_F(PluginLogging, LanguageStringsComeFromTheSettingsFolder)
{
    kittest::writeFile("/ProgramFiles/Settings/VornTest/VornTest.lng",
                       "en_000=START\r\nen_002=Two\\nLines\r\n");
    // Two entries give 2, although the highest id is 2 and id 1 is absent, so id 1 falls back to
    // its default.
    EXPECT_EQ(initialiseLanguage(), 2);   // found in the current folder, the settings folder
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/ProgramFiles");
    EXPECT_STREQ(LangGetStringDefault(0, "x"), "START");
    EXPECT_STREQ(LangGetStringDefault(1, "EXIT"), "EXIT");
    EXPECT_STREQ(LangGetStringDefault(2, "x"), "Two\nLines");
}

TEST_F(PluginLogging, MissingLanguageFileLeavesTheEnglishDefaults)
{
    EXPECT_EQ(initialiseLanguage(), 0);
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/ProgramFiles");
    EXPECT_STREQ(LangGetStringDefault(0, "START"), "START");
}

// At start a missing settings folder is made, each folder on its way too,
// and the console and the new folder's log say so whatever the level; a
// folder that is there is left without a word; one that cannot be made is
// said on the console, and no log is left anywhere else.
TEST_F(PluginLogging, StartMakesAMissingSettingsFolderAndSaysSo)
{
    const std::string made = "Settings folder /ProgramFiles/Settings/VornTest was missing: made it.";
    const std::string refused = "Settings folder /ProgramFiles/Settings/VornTest is missing and "
                                "cannot be made: no settings are saved, no log is kept.";
    struct Case {
        const char *disk;
        void (*prepare)();
        int result;
        std::string logged;     // the folder's whole log after its 19-character stamp, "" none
        std::string console;    // the console line, "" none
    };
    const Case cases[] = {
        {"an empty disk", [] {}, 1, " " + made + "\r\n", "VornTest: " + made + "\n"},
        {"Settings without the folder", [] { kittest::makeFolder("/ProgramFiles/Settings"); }, 1,
         " " + made + "\r\n", "VornTest: " + made + "\n"},
        {"the folder there", [] { kittest::makeFolder("/ProgramFiles/Settings/VornTest"); }, 1, "", ""},
        {"a file named Settings", [] { kittest::writeFile("/ProgramFiles/Settings", ""); }, 0, "",
         "VornTest: " + refused + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disk);
        kittest::freshBox();
        c.prepare();
        gLoggingLevel = 0;
        ASSERT_TRUE(TAP_Hdd_ChangeDir("/"));
        kittest::takeConsole();
        EXPECT_EQ(initialiseSettingsFolder(), c.result);
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/");
        EXPECT_EQ(kittest::fileExists("/ProgramFiles/Settings/VornTest"), c.result == 1);
        std::string log = kittest::fileExists(kLog) ? kittest::readFile(kLog) : "";
        EXPECT_EQ(log.size() > 19 ? log.substr(19) : log, c.logged) << log;
        std::string console = kittest::takeConsole();
        console.erase(std::remove(console.begin(), console.end(), '\0'), console.end());
        EXPECT_EQ(console.size() > 20 ? console.substr(20) : console, c.console) << console;
        EXPECT_FALSE(kittest::fileExists("/VornTest.log"));
        EXPECT_FALSE(kittest::fileExists("/ProgramFiles/VornTest.log"));
    }
}

}  // namespace
