// The INI reader and writer as a plug-in uses them: files are written on
// the box's disk, opened, read, changed and saved, and the test looks at the
// values read and at the bytes of the saved file.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "kit_box.h"

using kittest::KitTest;
using kittest::readFile;
using kittest::writeFile;

namespace {

// The last folder name equals the app name that openText and saved pass on, so this is also the
// folder that where code 3 stands for. Paths here count from the root of the box's disk.
const char *kFolder = "/ProgramFiles/Settings/VornServer";

// Puts text into the settings folder, makes it current and opens the file.
int openText(const std::string &text)
{
    // The file must be on the disk before the open, and its folder must be current, because the
    // current folder is searched first. A found file then gives 2, which callers assert so that a
    // failed open does not pass as a text without keys.
    writeFile(std::string(kFolder) + "/test.ini", text);
    EXPECT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    return INIOpenFile("test.ini", "VornServer");
}

// Saves the open text back into the current folder and returns the file.
std::string saved()
{
    // Where code 2 saves into the current folder, which openText has set to kFolder; after another
    // folder change the read below would look at the wrong file. The text stays open after a save,
    // so a test can change it further and call this again.
    EXPECT_TRUE(INISaveFile("test.ini", 2, "VornServer"));
    return readFile(std::string(kFolder) + "/test.ini");
}

// The console since the last call, without the NUL behind each piece.
std::string console()
{
    std::string text = kittest::takeConsole();
    // Without this, a search for a message that spans two pieces would fail on the NUL between
    // them.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

}  // namespace

class IniRead : public KitTest {};

TEST_F(IniRead, FindsKeysByTheCommentSubstringAndCaseRules)
{
    struct Case {
        const char *text;
        // The default 42 lies inside the range and no line here sets it, so a result of 42 shows
        // that no entry was accepted.
        int expected;        // INIGetInt("servertimeout", 42, 0, 60)
        const char *why;
    } cases[] = {
        {"#servertimeout=5\r\n", 42, "commented out by #"},
        {";servertimeout=5\r\n", 42, "commented out by ;"},
        {"# servertimeout=5\r\n", 5, "a blank after # does not comment out"},
        {"#servertimeout=5\r\nservertimeout=9\r\n", 9, "the search goes on behind a comment"},
        {"xservertimeout=7\r\nservertimeout=3\r\n", 7, "substring match, first occurrence wins"},
        {"ServerTimeout=7\r\n", 7, "case is ignored"},
        {"SERVERTIMEOUT=8\r\n", 8, "case is ignored"},
        {"servertimeout =7\r\n", 42, "a blank before = is part of the key"},
        {"other=1\nservertimeout=8\n", 8, "LF line ends"},
        {"a=1\r\nservertimeout=12\r\nb=2\r\n", 12, "CR LF line ends"},
        {"servertimeout=13", 13, "last line without line end"},
        {"a=1\rservertimeout=14\rb=2", 14, "CR line ends, the last line without one"},
        {"a=1\rservertimeout=15\r", 15, "CR line ends"},
        {"servertimeout=16\rnext=1\n", 16, "a CR ends the line in a LF file too"},
        {"a=1\n\rservertimeout=17\n\r", 17, "LF CR line ends"},
        {"name=x servertimeout=4\r\n", 4, "the key need not begin a line"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(openText(c.text), 2) << c.why;
        EXPECT_EQ(INIGetInt("servertimeout", 42, 0, 60), c.expected) << c.why;
        INICloseFile();
    }
}

TEST_F(IniRead, IntegerValuesFollowTheDigitRules)
{
    // Out of range and malformed are told apart: -3 and 99 are numbers and are clamped to 0 and
    // 60, while a sign without digits, a plus sign, a blank or a trailing letter gives the
    // default. In 0000000004x2 the x is the 11th character, just inside the examined part, so the
    // 4 before it is not used.
    struct Case {
        const char *value;
        int expected;        // key "servertimeout", default 42, range 0..60
    } cases[] = {
        {" 7", 42}, {"+7", 42}, {"7s", 42}, {"-", 42}, {"", 42}, {"--3", 42}, {"3-", 42},
        {"-3", 0},  {"99", 60}, {"7", 7},   {"007", 7}, {"60", 60}, {"0", 0},
        {"00000000042abc", 42},   // only the first 11 characters are examined
        {"0000000004x2", 42},     // a non-digit within them gives the default
    };
    for (const auto &c : cases) {
        ASSERT_EQ(openText(std::string("servertimeout=") + c.value + "\r\n"), 2);
        EXPECT_EQ(INIGetInt("servertimeout", 42, 0, 60), c.expected) << "value '" << c.value << "'";
        INICloseFile();
    }
}

TEST_F(IniRead, IntegersAreThirtyTwoBitSignedAndTheDefaultIsNotClamped)
{
    // -2147483648 is exactly 11 characters long with its sign, so the smallest value just fits the
    // part of a value that the reader examines.
    ASSERT_EQ(openText("low=-2147483648\r\nhigh=2147483647\r\nneg=-17\r\n"), 2);
    EXPECT_EQ(INIGetInt("low", 0, INT_MIN, INT_MAX), INT_MIN);
    EXPECT_EQ(INIGetInt("high", 0, INT_MIN, INT_MAX), INT_MAX);
    EXPECT_EQ(INIGetInt("neg", 0, -100, 100), -17);
    EXPECT_EQ(INIGetInt("neg", 0, -5, 100), -5);      // signed comparison with min
    EXPECT_EQ(INIGetInt("missing", 99, 0, 60), 99);   // absent: default as it is
}

TEST_F(IniRead, StringsAreCutToTheBufferAndEmptyValuesAreAbsent)
{
    ASSERT_EQ(openText("name=Living Room\r\nempty=\r\nodd=1\rx\nend=9\n"), 2);
    char buf[32];
    EXPECT_TRUE(INIGetString("name", buf, "dflt", sizeof buf));
    EXPECT_STREQ(buf, "Living Room");
    EXPECT_TRUE(INIGetString("name", buf, "dflt", 7));
    EXPECT_STREQ(buf, "Living");                       // size - 1 characters
    // TRUE means that the arguments were usable, not that the key was found: an absent key or an
    // empty value also gives TRUE, with the default in the buffer. The default is cut like a
    // value, to size - 1 characters.
    EXPECT_TRUE(INIGetString("empty", buf, "dflt", sizeof buf));
    EXPECT_STREQ(buf, "dflt");
    EXPECT_TRUE(INIGetString("missing", buf, "a long default", 5));
    EXPECT_STREQ(buf, "a lo");
    // CR, LF and CR LF end a line alike.
    EXPECT_TRUE(INIGetString("odd", buf, "dflt", sizeof buf));
    EXPECT_STREQ(buf, "1");

    // A known text in the buffer shows that a refused call writes nothing into it, not even the
    // default or a closing NUL. Callers cannot count on a filled buffer after FALSE.
    std::strcpy(buf, "untouched");
    EXPECT_FALSE(INIGetString("name", buf, "dflt", 0));
    EXPECT_STREQ(buf, "untouched");
    EXPECT_FALSE(INIGetString("name", buf, nullptr, sizeof buf));
    EXPECT_STREQ(buf, "untouched");
    EXPECT_FALSE(INIGetString(nullptr, buf, "dflt", sizeof buf));
    EXPECT_FALSE(INIGetString("name", nullptr, "dflt", sizeof buf));
}

TEST_F(IniRead, AnEmptyFileOpensAsFoundAndReadsEmpty)
{
    // A file that exists gives 2 even without content, unlike a missing file, which gives 1. The
    // two also differ in the text they start with: a missing file gets no leading CR LF, so its
    // first entry begins at byte 0.
    EXPECT_EQ(openText(""), 2);
    char buf[16];
    INIGetString("anything", buf, "dflt", sizeof buf);
    EXPECT_STREQ(buf, "dflt");
    INISetString("a", "1");
    EXPECT_EQ(saved(), "\r\na=1\r\n");   // the open step gave the text CR LF
}

class IniWrite : public KitTest {};

TEST_F(IniWrite, SettingAnExistingKeyKeepsItsLineAndTheTextAround)
{
    ASSERT_EQ(openText("a=1\r\n; a comment\r\n\r\nServerTimeout=5\r\nz=9\r\n"), 2);
    // The entry is found regardless of case but rewritten with the caller's spelling, so
    // ServerTimeout becomes servertimeout. An empty value leaves the key and its equals sign in
    // the file.
    INISetString("servertimeout", "12");
    EXPECT_EQ(saved(), "a=1\r\n; a comment\r\n\r\nservertimeout=12\r\nz=9\r\n");
    INISetString("Z", "");
    EXPECT_EQ(saved(), "a=1\r\n; a comment\r\n\r\nservertimeout=12\r\nZ=\r\n");
}

TEST_F(IniWrite, SettingInALfFileKeepsItsLineEnds)
{
    ASSERT_EQ(openText("a=1\nb=2\n"), 2);
    INISetString("a", "100");
    INISetInt("n", -5);
    // The replaced line keeps the LF it had, since the text from the old line end on is carried
    // over. An added entry brings its own CR LF, whatever the rest of the file uses.
    EXPECT_EQ(saved(), "a=100\nb=2\nn=-5\r\n");
}

TEST_F(IniWrite, ANewKeyGoesOnItsOwnLineBehindALastLineWithoutEnd)
{
    // Opening gives a text whose last byte is neither CR nor LF a closing CR LF. Without that step
    // the new entry would be glued on as a=1b=2.
    ASSERT_EQ(openText("a=1"), 2);
    INISetString("b", "2");
    EXPECT_EQ(saved(), "a=1\r\nb=2\r\n");
}

TEST_F(IniWrite, ACommentedEntryStaysAndTheKeyIsAdded)
{
    ASSERT_EQ(openText("#port=1\r\n"), 2);
    INISetInt("port", 54492);
    EXPECT_EQ(saved(), "#port=1\r\nport=54492\r\n");
}

TEST_F(IniWrite, KeysLongerThan78CharactersAreCut)
{
    ASSERT_EQ(openText(""), 2);
    // Writing and reading cut the key at the same length. The lookup below asks for 81 characters,
    // which are cut to the same 78, and so finds the entry; a cut on one side only would make long
    // keys unreadable.
    std::string key(90, 'k');
    INISetString(key.c_str(), "v");
    EXPECT_EQ(saved(), "\r\n" + std::string(78, 'k') + "=v\r\n");
    char buf[8];
    INIGetString((std::string(78, 'k') + "xyz").c_str(), buf, "d", sizeof buf);
    EXPECT_STREQ(buf, "v");
}

TEST_F(IniWrite, TheTextGrowsOnceByWholeKilobytes)
{
    // A missing file starts with 512 bytes; an entry needs its length plus
    // 3 bytes more than the text. One growth step gives 1024 bytes.
    EXPECT_EQ(INIOpenFile("fresh.ini", "VornServer"), 1);
    // An entry that does not fit is dropped whole and not shortened, and the text stays as it was.
    INISetString("k", std::string(1020, 'x').c_str());   // needs 1 + 1 + 1020 + 3 = 1025
    // The refused call left no entry behind, so this is again an addition to an empty text: 0 + 1
    // + 1 + 1019 + 3 = 1024.
    INISetString("k", std::string(1019, 'y').c_str());   // needs 1024: stored
    EXPECT_TRUE(INISaveFile("fresh.ini", 2, "VornServer"));
    EXPECT_EQ(readFile("/fresh.ini"), "k=" + std::string(1019, 'y') + "\r\n");

    // A file of 600 bytes is read into (600 / 512 + 2) x 512 = 1536 bytes,
    // which may grow once to 2048.
    std::string file = "f=" + std::string(596, 'a') + "\r\n";
    // The sums below depend on this size: 2 for the key and equals sign, 596 for the value and 2
    // for the line end.
    ASSERT_EQ(file.size(), 600u);
    ASSERT_EQ(openText(file), 2);
    // One step goes to the next whole kilobyte above the present size: (1536 / 1024 + 1) x 1024 =
    // 2048. A need of 2049 is one byte too many, so the saved file equals the original.
    INISetString("g", std::string(1444, 'b').c_str());   // 600 + 1 + 1 + 1444 + 3 = 2049
    EXPECT_EQ(saved(), file);
    INISetString("g", std::string(1443, 'c').c_str());   // 2048: stored
    EXPECT_EQ(saved(), file + "g=" + std::string(1443, 'c') + "\r\n");
}

TEST_F(IniWrite, ReplacingAValueGrowsTheTextWhenNeeded)
{
    ASSERT_EQ(openText("a=1\r\nb=2\r\n"), 2);   // 10 bytes, read into 1024
    std::string big(1500, 'z');                  // new length 1510 + 2: one growth to 2048
    INISetString("a", big.c_str());
    EXPECT_EQ(saved(), "a=" + big + "\r\nb=2\r\n");
    // The shorter value draws the following lines up behind it. The exact comparison would show
    // bytes of the old value left between the entries or behind the last one.
    INISetString("a", "short");
    EXPECT_EQ(saved(), "a=short\r\nb=2\r\n");
}

TEST_F(IniWrite, KillingAKeyRemovesItsEntryAndLineEnd)
{
    // The text from the key up to and including one line end is removed. What stands before the
    // key on its line stays, so note: runs into the next line, and a blank line behind the entry
    // survives because its line end is a second one. A commented entry is not a match and is kept.
    struct Case {
        const char *text;
        const char *key;
        const char *expected;
    } cases[] = {
        {"a=1\r\nb=2\r\nlast=3\r\n", "last", "a=1\r\nb=2\r\n"},
        {"a=1\r\nb=2\r\nc=3\r\n", "B", "a=1\r\nc=3\r\n"},
        {"note: yz=1\r\nq=2\r\n", "yz", "note: q=2\r\n"},
        {"a=1\nb=2\n", "a", "b=2\n"},
        {"a=1\r\n#b=2\r\n", "b", "a=1\r\n#b=2\r\n"},
        {"a=1\r\n", "missing", "a=1\r\n"},
        {"a=1\r\n\r\nb=2\r\n", "a", "\r\nb=2\r\n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(openText(c.text), 2);
        INIKillKey(c.key);
        EXPECT_EQ(saved(), c.expected) << "killing " << c.key << " in " << c.text;
        INICloseFile();
    }
}

class IniFiles : public KitTest {};

TEST_F(IniFiles, OpenSearchesTheFoldersAndTheMostSpecificFindWins)
{
    // The result names the folder of the find: 2 the current folder, 3 the app's folder under
    // Settings, 4 Settings, 5 /ProgramFiles, and 1 when the file is in none of them. They take
    // precedence in the order 2, 3, 4, 5. An app name with a slash is not used as a folder.
    struct Case {
        std::vector<std::string> folders;   // where a copy of the file lies
        const char *appName;
        int expected;
        const char *value;                  // the copy that is read
    } cases[] = {
        {{"/DataFiles"}, "App", 2, "/DataFiles"},
        {{"/ProgramFiles"}, "App", 5, "/ProgramFiles"},
        {{"/ProgramFiles/Settings"}, "App", 4, "/ProgramFiles/Settings"},
        {{"/ProgramFiles/Settings/App"}, "App", 3, "/ProgramFiles/Settings/App"},
        {{"/ProgramFiles", "/ProgramFiles/Settings", "/ProgramFiles/Settings/App"}, "App", 3,
         "/ProgramFiles/Settings/App"},
        {{"/ProgramFiles", "/ProgramFiles/Settings"}, "App", 4, "/ProgramFiles/Settings"},
        {{"/ProgramFiles", "/ProgramFiles/Settings/App"}, "App", 3, "/ProgramFiles/Settings/App"},
        {{"/DataFiles", "/ProgramFiles/Settings/App"}, "App", 2, "/DataFiles"},
        {{"/ProgramFiles", "/ProgramFiles/Settings/App"}, "", 5, "/ProgramFiles"},
        {{"/ProgramFiles/Settings/App"}, "/App", 1, ""},
        {{}, "App", 1, ""},
    };
    for (const auto &c : cases) {
        // A new box for each case keeps copies of earlier cases from being found first.
        kittest::freshBox();
        kittest::makeFolder("/DataFiles");
        kittest::makeFolder("/ProgramFiles/Settings/App");
        for (const auto &folder : c.folders) {
            // Each copy holds the name of its own folder, so the value read below proves which
            // copy was opened, independently of the result code.
            writeFile(folder + "/where.ini", "from=" + folder + "\r\n");
        }
        ASSERT_TRUE(TAP_Hdd_ChangeDir("/DataFiles"));
        EXPECT_EQ(INIOpenFile("where.ini", c.appName), c.expected) << c.value;
        char from[64];
        INIGetString("from", from, "", sizeof from);
        EXPECT_STREQ(from, c.value);
        // The search looks into other folders but must leave the plug-in in the one it was in, or
        // its next relative path would go astray.
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/DataFiles");
        INICloseFile();
    }
}

TEST_F(IniFiles, SaveWritesToTheFolderOfItsWhereCodeCreatingFolders)
{
    // The codes are those INIOpenFile returns, so its result can be handed to the save. Code 1,
    // not found, and code 0 both go to /ProgramFiles, as 5 does. Codes outside 0 to 5 and an app
    // name that climbs out of Settings are refused.
    struct Case {
        int where;
        const char *appName;
        const char *file;   // where the saved copy lies; nullptr: refused
    } cases[] = {
        {2, "App", "/DataFiles/s.ini"},
        {5, "App", "/ProgramFiles/s.ini"},
        {0, "App", "/ProgramFiles/s.ini"},
        {1, "App", "/ProgramFiles/s.ini"},
        {4, "App", "/ProgramFiles/Settings/s.ini"},
        {3, "App", "/ProgramFiles/Settings/App/s.ini"},
        {3, "", nullptr},
        {3, "../Escape", nullptr},
        {6, "App", nullptr},
        {-1, "App", nullptr},
    };
    for (const auto &c : cases) {
        kittest::freshBox();
        kittest::makeFolder("/DataFiles");
        kittest::makeFolder("/ProgramFiles");
        ASSERT_TRUE(TAP_Hdd_ChangeDir("/DataFiles"));
        ASSERT_EQ(INIOpenFile("s.ini", c.appName), 1);
        INISetString("saved", "yes");
        EXPECT_EQ(INISaveFile("s.ini", c.where, c.appName), c.file != nullptr) << c.where;
        if (c.file != nullptr) {
            EXPECT_EQ(readFile(c.file), "saved=yes\r\n") << c.where;
        }
        // This holds for refused saves too, so a plug-in need not restore its folder after either
        // outcome.
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/DataFiles");
        INICloseFile();
    }
}

TEST_F(IniFiles, SaveReplacesTheOldFileAndNeedsAnOpenText)
{
    EXPECT_FALSE(INISaveFile("x.ini", 2, "App"));   // nothing open
    EXPECT_FALSE(kittest::fileExists("/x.ini"));
    writeFile("/x.ini", "a=1\r\nlong=" + std::string(300, 'q') + "\r\n");
    ASSERT_EQ(INIOpenFile("x.ini", "App"), 2);
    // The text shrinks from over 300 bytes to 5. Were the old file overwritten in place without
    // being cut, its tail would still follow the new text.
    INIKillKey("long");
    EXPECT_TRUE(INISaveFile("x.ini", 2, "App"));
    EXPECT_EQ(readFile("/x.ini"), "a=1\r\n");
}

TEST_F(IniFiles, SaveCreatesEveryMissingFolderOfItsWhereCode)
{
    struct Case {
        int where;
        const char *file;
    } cases[] = {
        {5, "/ProgramFiles/n.ini"},
        {0, "/ProgramFiles/n.ini"},
        {4, "/ProgramFiles/Settings/n.ini"},
        {3, "/ProgramFiles/Settings/App/n.ini"},
    };
    for (const auto &c : cases) {
        kittest::freshBox();   // an empty disk: not even /ProgramFiles
        ASSERT_EQ(INIOpenFile("n.ini", "App"), 1);
        INISetString("a", "1");
        EXPECT_TRUE(INISaveFile("n.ini", c.where, "App")) << c.where;
        EXPECT_EQ(readFile(c.file), "a=1\r\n") << c.where;
        // The current folder is the root here, so a save that fell back to it when its target was
        // missing would leave this file.
        EXPECT_FALSE(kittest::fileExists("/n.ini")) << c.where;
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/");
        INICloseFile();
    }
}

TEST_F(IniFiles, AFolderThatCannotBeMadeRefusesTheSaveWithALogLine)
{
    // A file where a folder belongs: the save is refused and goes nowhere else.
    writeFile("/ProgramFiles/Settings", "not a folder\r\n");
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles"));
    ASSERT_EQ(INIOpenFile("PVRName.ini", "VornServer"), 1);
    INISetString("pvrname", "Box");
    EXPECT_FALSE(INISaveFile("PVRName.ini", 4, "VornServer"));
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/ProgramFiles");
    EXPECT_EQ(readFile("/ProgramFiles/Settings"), "not a folder\r\n");
    EXPECT_FALSE(kittest::fileExists("/ProgramFiles/PVRName.ini"));
    EXPECT_FALSE(kittest::fileExists("/PVRName.ini"));
    // The line is compared up to the colon behind the folder; the reason that follows is left
    // open.
    EXPECT_NE(console().find("VornServer: INISaveFile: cannot make the folder "
                             "/ProgramFiles/Settings: "),
              std::string::npos);
}

TEST_F(IniFiles, APlugInWhoseFolderIsMissingSavesIntoItByItsWhereCode)
{
    // The plug-in's change into its folder fails and leaves it at the root;
    // opening by the name finds nothing there or in the searched folders,
    // and where 3 makes the folder.
    kittest::makeFolder("/ProgramFiles");
    // The failure is part of the set-up: the change must not succeed, so that only the save can
    // have made the folder that is read below.
    ASSERT_FALSE(HDD_ChangeDir("/ProgramFiles/Settings/VornClient"));
    ASSERT_EQ(INIOpenFile("VornClient.ini", "VornClient"), 1);
    INISetInt("servertimeout", 5);
    EXPECT_TRUE(INISaveFile("VornClient.ini", 3, "VornClient"));
    EXPECT_EQ(readFile("/ProgramFiles/Settings/VornClient/VornClient.ini"), "servertimeout=5\r\n");
    EXPECT_FALSE(kittest::fileExists("/VornClient.ini"));
    INICloseFile();
    // The next open, in the folder the save made, reads that file.
    ASSERT_TRUE(HDD_ChangeDir("/ProgramFiles/Settings/VornClient"));
    // The file saved with code 3 is now found with 2, because its folder has become the current
    // one and that is searched first.
    EXPECT_EQ(INIOpenFile("VornClient.ini", "VornClient"), 2);
    EXPECT_EQ(INIGetInt("servertimeout", 10, 0, 60), 5);
}

TEST_F(IniFiles, SaveRefusesANameThatLeavesTheFolder)
{
    kittest::makeFolder("/ProgramFiles/Settings/App");
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles/Settings/App"));
    ASSERT_EQ(INIOpenFile("x.ini", "App"), 1);
    INISetString("a", "1");
    // The text is open and the folder exists, so the name alone causes the refusal. From this
    // folder ../x.ini would land in /ProgramFiles/Settings and /x.ini in the root, the two places
    // checked afterwards.
    for (const char *name : {"../x.ini", "/x.ini", "sub/x.ini", "..", "."}) {
        EXPECT_FALSE(INISaveFile(name, 2, "App")) << name;
    }
    EXPECT_FALSE(kittest::fileExists("/ProgramFiles/Settings/x.ini"));
    EXPECT_FALSE(kittest::fileExists("/x.ini"));
}

class IniBytes : public KitTest {};

TEST_F(IniBytes, LinesTheReaderDoesNotUnderstandSurviveASaveByteForByte)
{
    using namespace std::string_literals;
    // The s suffix is needed: it keeps the full length of a literal, where a plain one would end
    // at its first NUL. In the UTF-16 case the last byte is a NUL and not the LF before it, so
    // opening adds a CR LF there as well.
    struct Case {
        std::string file;
        int timeout;            // INIGetInt("servertimeout", 42, 0, 60) on open
        std::string expected;   // after setting servertimeout to 9 and pvrname to Box
        const char *why;
    } cases[] = {
        {"a=1\r\n\0junk\r\nservertimeout=5\r\nz=9\r\n"s, 5,
         "a=1\r\n\0junk\r\nservertimeout=9\r\nz=9\r\npvrname=Box\r\n"s, "a NUL byte"},
        {"a=1\0\0\0\0"s, 42, "a=1\0\0\0\0\r\nservertimeout=9\r\npvrname=Box\r\n"s,
         "NUL bytes at the end"},
        {"\xFF\xFEn\0a\0m\0e\0=\0x\0\r\0\n\0"s, 42,
         "\xFF\xFEn\0a\0m\0e\0=\0x\0\r\0\n\0\r\nservertimeout=9\r\npvrname=Box\r\n"s,
         "UTF-16 with its byte order mark"},
        {"a=1\rservertimeout=7\rpvrname=Old"s, 7, "a=1\rservertimeout=9\rpvrname=Box\r\n"s,
         "CR line ends, the last line without one"},
        {"\xEF\xBB\xBFservertimeout=3\r\n\xE9t\xE9=\xC3\xA9\r\n"s, 3,
         "\xEF\xBB\xBFservertimeout=9\r\n\xE9t\xE9=\xC3\xA9\r\npvrname=Box\r\n"s,
         "a UTF-8 mark before the first key and 8-bit text"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(openText(c.file), 2) << c.why;
        EXPECT_EQ(INIGetInt("servertimeout", 42, 0, 60), c.timeout) << c.why;
        INISetInt("servertimeout", 9);
        INISetString("pvrname", "Box");
        EXPECT_EQ(saved(), c.expected) << c.why;
        INICloseFile();
        // What was saved reads back the same.
        ASSERT_EQ(INIOpenFile("test.ini", "VornServer"), 2) << c.why;
        EXPECT_EQ(INIGetInt("servertimeout", 42, 0, 60), 9) << c.why;
        INICloseFile();
    }
}

TEST_F(IniBytes, KillingAKeyBehindANulKeepsEverythingElse)
{
    using namespace std::string_literals;
    ASSERT_EQ(openText("\0a=1\r\nb=2\rc=3\n"s), 2);
    // A lone CR ends the entry, so b=2 and its CR go and c=3 remains. A search or a save that
    // stopped at the leading NUL would find neither key or write an empty file.
    INIKillKey("b");
    EXPECT_EQ(saved(), "\0a=1\r\nc=3\n"s);
    INIKillKey("c");
    EXPECT_EQ(saved(), "\0a=1\r\n"s);
}

TEST_F(IniFiles, AFileThatCannotBeReadGivesZero)
{
    kittest::makeFolder("/folder.ini");   // exists, but is no file
    // 0 sets a file that exists but cannot be read apart from 1 for one that is missing. Reading
    // afterwards is still allowed and gives the default.
    EXPECT_EQ(INIOpenFile("folder.ini", "App"), 0);
    EXPECT_EQ(INIGetInt("a", 7, 0, 9), 7);
}

// ---- A plain model of the INI text, fed the same random operations.

namespace {

// A second, simple version of the editing rules on a std::string, against which the kit's text is
// compared. The test must set text to what opening leaves, added CR LF included, and capacity to
// the size of the kit's buffer; a change of a rule in the kit has to be made here too.
struct IniModel {
    std::string text;
    // Bytes the kit would have for the text. It decides whether a change is stored or dropped, and
    // it does not shrink when the text does.
    size_t capacity = 0;

    // Compares without regard to case and checks no bounds: at + b.size() must not exceed
    // a.size(), which the loop condition in find ensures.
    static bool same(const std::string &a, size_t at, const std::string &b)
    {
        for (size_t i = 0; i < b.size(); i++) {
            if (std::tolower(static_cast<unsigned char>(a[at + i])) !=
                std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
    // Position of the match and of the line end (npos when none).
    bool find(const std::string &key, size_t *match, size_t *end) const
    {
        // The equals sign belongs to the pattern, so port does not match in portable=1, but it
        // does match inside xport=4.
        std::string pattern = key.substr(0, 78) + "=";
        for (size_t pos = 0; pos + pattern.size() <= text.size();) {
            if (!same(text, pos, pattern)) {
                pos++;
                continue;
            }
            // A match right behind # or ; is skipped and the search goes on after it. With
            // #port=1, CR LF, port=5 the match at 1 is passed over, the search resumes at 6 and
            // finds the entry at 9. A match at position 0 has nothing before it and counts.
            if (pos > 0 && (text[pos - 1] == '#' || text[pos - 1] == ';')) {
                pos += pattern.size();
                continue;
            }
            *match = pos;
            *end = text.find_first_of("\r\n", pos + pattern.size());
            return true;
        }
        return false;
    }
    std::string get(const std::string &key) const
    {
        size_t match, end;
        if (!find(key, &match, &end) || end == std::string::npos) {
            return "<none>";
        }
        // The offset uses the cut key, as find does; the full length of a key over 78 characters
        // would point past the start of the value.
        size_t value = match + key.substr(0, 78).size() + 1;
        std::string v = text.substr(value, end - value);
        // Emptiness is judged before the cut at the NUL. A value of a NUL and a z has two bytes,
        // so the result is an empty string and not the default.
        return v.empty() ? "<none>" : v.substr(0, v.find('\0'));   // the copy ends at a NUL
    }
    bool room(size_t need)
    {
        if (capacity >= need) {
            return true;
        }
        // One step per change, to the next whole kilobyte: 1024 becomes 2048 for a need of 1300,
        // but a need of 2049 is refused and leaves the capacity alone. A later change may take the
        // next step.
        size_t grown = (capacity / 1024 + 1) * 1024;
        if (grown < need) {
            return false;
        }
        capacity = grown;
        return true;
    }
    void set(const std::string &key, const std::string &value)
    {
        std::string k = key.substr(0, 78);
        size_t match, end;
        if (!find(key, &match, &end)) {
            // Two of the three extra bytes are the CR LF. Without room the change is dropped
            // silently, which is also what the kit does.
            if (room(text.size() + k.size() + 1 + value.size() + 3)) {
                text += k + "=" + value + "\r\n";
            }
            return;
        }
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string next = text.substr(0, match) + k + "=" + value + text.substr(end);
        // The new text already contains its line end, so only 2 bytes are asked for here, against
        // 3 for an added entry.
        if (room(next.size() + 2)) {
            text = next;
        }
    }
    void kill(const std::string &key)
    {
        size_t match, end;
        if (!find(key, &match, &end) || end == std::string::npos) {
            return;
        }
        // Testing CR first and then LF removes a CR, an LF or a CR LF as one line end. In LF CR
        // order only the LF goes and the CR stays as a blank line.
        if (end < text.size() && text[end] == '\r') {
            end++;
        }
        if (end < text.size() && text[end] == '\n') {
            end++;
        }
        text.erase(match, end - match);
    }
};

}  // namespace

TEST_F(IniFiles, RandomChangesMatchAPlainModelOfTheText)
{
    // The names overlap on purpose: port is also found inside xport and broadcastport, Port and A
    // differ from others only in case, and setting #port writes an entry that a search for port
    // must skip.
    const std::vector<std::string> keys = {"port", "Port", "xport", "name", "a", "logging",
                                           "broadcastport", "#port", ";name", "A"};
    using namespace std::string_literals;
    // In the last text \0001 is a three-digit octal NUL followed by the digit 1; a shorter \01
    // would be a single byte.
    const std::vector<std::string> starts = {
        "", "port=1\r\nname=box\r\n", "#port=3\nxport=4\nA=5\n", "logging=2",
        "a=1\rport=2\rname=x", "p\0rt=1\r\n\0\0name=\0z\r\nport=5\r\n"s,
        "\xFF\xFEp\0o\0r\0t\0=\0001\0\r\0\n\0"s};
    // The fixed seed repeats the same operations on each run, so the round and step in a failure
    // message lead back to the same case.
    std::mt19937 random(20140307);
    for (int round = 0; round < 40; round++) {
        std::string start = starts[round % starts.size()];
        ASSERT_EQ(openText(start), 2);
        IniModel model;
        model.text = start;
        // Does to the model what opening does to the file: logging=2 gets a CR LF, a text that
        // ends in CR or LF is left alone.
        if (model.text.empty() || (model.text.back() != '\r' && model.text.back() != '\n')) {
            model.text += "\r\n";
        }
        // Based on the size of the file, before the added CR LF. These short texts all start with
        // 1024 bytes.
        model.capacity = (start.size() / 512 + 2) * 512;
        for (int step = 0; step < 60; step++) {
            const std::string &key = keys[random() % keys.size()];
            switch (random() % 4) {
            case 0: {
                // About a third of the values may reach 699 characters, which pushes the text past
                // its first 1024 bytes and exercises growth; the rest stay below 8.
                std::string value(random() % 3 == 0 ? random() % 700 : random() % 8, 'v');
                for (auto &ch : value) {
                    ch = static_cast<char>('a' + random() % 26);
                }
                INISetString(key.c_str(), value.c_str());
                model.set(key, value);
                break;
            }
            case 1:
                INIKillKey(key.c_str());
                model.kill(key);
                break;
            case 2: {
                int value = static_cast<int>(random() % 200000) - 100000;
                INISetInt(key.c_str(), value);
                model.set(key, std::to_string(value));
                break;
            }
            default: {
                // Larger than the longest value set here, so a difference from the model cannot
                // come from cutting.
                char buf[1024];
                INIGetString(key.c_str(), buf, "<none>", sizeof buf);
                ASSERT_EQ(std::string(buf), model.get(key)) << "round " << round << " step " << step;
            }
            }
        }
        ASSERT_EQ(saved(), model.text) << "round " << round;
        INICloseFile();
    }
}

// A full disk: the general settings folder is a tmpfs of two pages, seen
// both by the firmware's disk folder and at /mnt/hd (the test runs in the
// box's private mount namespace), filled up before the save.
class IniFullDisk : public KitTest {
  protected:
    const std::string linuxFolder_ = "/mnt/hd/ProgramFiles/Settings";
    std::string diskFolder_;
    bool mounted_ = false;

    void SetUp() override
    {
        KitTest::SetUp();
        kittest::makeFolder("/ProgramFiles/Settings");
        diskFolder_ = kittest::diskDir() + "/ProgramFiles/Settings";
        ASSERT_EQ(::mount("tmpfs", linuxFolder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "size=8k,mode=0755"),
                  0)
            << std::strerror(errno);
        // Set between the two mounts, so that TearDown also removes the first one when the second
        // fails.
        mounted_ = true;
        ASSERT_EQ(::mount(linuxFolder_.c_str(), diskFolder_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    void TearDown() override
    {
        // The mounts are undone in reverse order. MNT_DETACH takes them out of the tree even while
        // something still uses them, so a failed test does not leave them behind for the next.
        if (mounted_) {
            ::umount2(diskFolder_.c_str(), MNT_DETACH);
            ::umount2(linuxFolder_.c_str(), MNT_DETACH);
        }
        KitTest::TearDown();
    }
    // Writes a filler file until the folder has no room left.
    void fill()
    {
        std::FILE *f = std::fopen((linuxFolder_ + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string block(512, 'f');
        // The flush after each block makes a full disk show at once; otherwise the blocks would
        // gather in the stream's buffer and the failure would come later.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
               std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
};

TEST_F(IniFullDisk, AFailedSaveLeavesTheOldFileAndSaysWhy)
{
    const std::string old = "pvrname=Living Room\r\n; the box in the living room\r\n";
    // Written before the filler, since afterwards there would be no page left for it.
    writeFile("/ProgramFiles/Settings/PVRName.ini", old);
    fill();
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/ProgramFiles/Settings"));
    ASSERT_EQ(INIOpenFile("PVRName.ini", "VornServer"), 2);
    INISetString("pvrname", std::string(1500, 'n').c_str());   // the new file needs a page
    // Discards what was printed so far, so the message found below comes from this save.
    console();
    EXPECT_FALSE(INISaveFile("PVRName.ini", 2, "VornServer"));
    EXPECT_EQ(readFile("/ProgramFiles/Settings/PVRName.ini"), old);
    // The new text goes to a .new file beside the old one, which is why the old content survives a
    // failed write. The unfinished file must not stay behind, as it would hold space on a disk
    // that is already full.
    EXPECT_FALSE(kittest::fileExists("/ProgramFiles/Settings/PVRName.ini.new"));
    EXPECT_NE(console().find("VornServer: INISaveFile: cannot write "
                             "/ProgramFiles/Settings/PVRName.ini: No space left on device"),
              std::string::npos);
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/ProgramFiles/Settings");

    // With room again the same text is saved whole.
    ASSERT_EQ(::unlink((linuxFolder_ + "/filler").c_str()), 0);
    // The failed save kept the open text, so the same call can be repeated without setting the
    // value again.
    EXPECT_TRUE(INISaveFile("PVRName.ini", 2, "VornServer"));
    EXPECT_EQ(readFile("/ProgramFiles/Settings/PVRName.ini"),
              "pvrname=" + std::string(1500, 'n') + "\r\n; the box in the living room\r\n");
    EXPECT_FALSE(kittest::fileExists("/ProgramFiles/Settings/PVRName.ini.new"));
}
