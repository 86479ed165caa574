// The INI reader and writer as a plug-in uses them: files are written on
// the box's disk, opened, read, changed and saved, and the test looks at the
// values read and at the bytes of the saved file.
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "kit_box.h"

using kittest::KitTest;
using kittest::readFile;
using kittest::writeFile;

namespace {

const char *kFolder = "/ProgramFiles/Settings/VornServer";

// Puts text into the settings folder, makes it current and opens the file.
int openText(const std::string &text)
{
    writeFile(std::string(kFolder) + "/test.ini", text);
    EXPECT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    return INIOpenFile("test.ini", "VornServer");
}

// Saves the open text back into the current folder and returns the file.
std::string saved()
{
    EXPECT_TRUE(INISaveFile("test.ini", 2, "VornServer"));
    return readFile(std::string(kFolder) + "/test.ini");
}

}  // namespace

class IniRead : public KitTest {};

TEST_F(IniRead, FindsKeysByTheCommentSubstringAndCaseRules)
{
    struct Case {
        const char *text;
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
    EXPECT_TRUE(INIGetString("empty", buf, "dflt", sizeof buf));
    EXPECT_STREQ(buf, "dflt");
    EXPECT_TRUE(INIGetString("missing", buf, "a long default", 5));
    EXPECT_STREQ(buf, "a lo");
    // A CR that is not followed by the LF ends nothing in a LF file.
    EXPECT_TRUE(INIGetString("odd", buf, "dflt", sizeof buf));
    EXPECT_STREQ(buf, "1\rx");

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
    EXPECT_EQ(saved(), "a=100\nb=2\nn=-5\r\n");
}

TEST_F(IniWrite, ANewKeyGoesOnItsOwnLineBehindALastLineWithoutEnd)
{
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
    INISetString("k", std::string(1020, 'x').c_str());   // needs 1 + 1 + 1020 + 3 = 1025
    INISetString("k", std::string(1019, 'y').c_str());   // needs 1024: stored
    EXPECT_TRUE(INISaveFile("fresh.ini", 2, "VornServer"));
    EXPECT_EQ(readFile("/fresh.ini"), "k=" + std::string(1019, 'y') + "\r\n");

    // A file of 600 bytes is read into (600 / 512 + 2) x 512 = 1536 bytes,
    // which may grow once to 2048.
    std::string file = "f=" + std::string(596, 'a') + "\r\n";
    ASSERT_EQ(file.size(), 600u);
    ASSERT_EQ(openText(file), 2);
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
    INISetString("a", "short");
    EXPECT_EQ(saved(), "a=short\r\nb=2\r\n");
}

TEST_F(IniWrite, KillingAKeyRemovesItsEntryAndLineEnd)
{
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
        kittest::freshBox();
        kittest::makeFolder("/DataFiles");
        kittest::makeFolder("/ProgramFiles/Settings/App");
        for (const auto &folder : c.folders) {
            writeFile(folder + "/where.ini", "from=" + folder + "\r\n");
        }
        ASSERT_TRUE(TAP_Hdd_ChangeDir("/DataFiles"));
        EXPECT_EQ(INIOpenFile("where.ini", c.appName), c.expected) << c.value;
        char from[64];
        INIGetString("from", from, "", sizeof from);
        EXPECT_STREQ(from, c.value);
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/DataFiles");
        INICloseFile();
    }
}

TEST_F(IniFiles, SaveWritesToTheFolderOfItsWhereCodeCreatingFolders)
{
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
    INIKillKey("long");
    EXPECT_TRUE(INISaveFile("x.ini", 2, "App"));
    EXPECT_EQ(readFile("/x.ini"), "a=1\r\n");
}

TEST_F(IniFiles, SaveWithoutProgramFilesFailsForWhereFive)
{
    ASSERT_EQ(INIOpenFile("n.ini", "App"), 1);
    INISetString("a", "1");
    EXPECT_FALSE(INISaveFile("n.ini", 5, "App"));
    EXPECT_TRUE(INISaveFile("n.ini", 3, "App"));   // 3 creates every folder
    EXPECT_EQ(readFile("/ProgramFiles/Settings/App/n.ini"), "a=1\r\n");
}

TEST_F(IniFiles, AFileThatCannotBeReadGivesZero)
{
    kittest::makeFolder("/folder.ini");   // exists, but is no file
    EXPECT_EQ(INIOpenFile("folder.ini", "App"), 0);
    EXPECT_EQ(INIGetInt("a", 7, 0, 9), 7);
}

// ---- A plain model of the INI text, fed the same random operations.

namespace {

struct IniModel {
    std::string text;
    size_t capacity = 0;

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
        std::string pattern = key.substr(0, 78) + "=";
        for (size_t pos = 0; pos + pattern.size() <= text.size();) {
            if (!same(text, pos, pattern)) {
                pos++;
                continue;
            }
            if (pos > 0 && (text[pos - 1] == '#' || text[pos - 1] == ';')) {
                pos += pattern.size();
                continue;
            }
            size_t value = pos + pattern.size();
            size_t cr = text.find('\r', value);
            size_t lf = text.find('\n', value);
            *match = pos;
            *end = (cr != std::string::npos && (lf == std::string::npos || lf == cr + 1)) ? cr : lf;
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
        size_t value = match + key.substr(0, 78).size() + 1;
        std::string v = text.substr(value, end - value);
        return v.empty() ? "<none>" : v;
    }
    bool room(size_t need)
    {
        if (capacity >= need) {
            return true;
        }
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
            if (room(text.size() + k.size() + 1 + value.size() + 3)) {
                text += k + "=" + value + "\r\n";
            }
            return;
        }
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string next = text.substr(0, match) + k + "=" + value + text.substr(end);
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
    const std::vector<std::string> keys = {"port", "Port", "xport", "name", "a", "logging",
                                           "broadcastport", "#port", ";name", "A"};
    const std::vector<std::string> starts = {
        "", "port=1\r\nname=box\r\n", "#port=3\nxport=4\nA=5\n", "logging=2"};
    std::mt19937 random(20140307);
    for (int round = 0; round < 40; round++) {
        std::string start = starts[round % starts.size()];
        ASSERT_EQ(openText(start), 2);
        IniModel model;
        model.text = start;
        if (model.text.empty() || (model.text.back() != '\r' && model.text.back() != '\n')) {
            model.text += "\r\n";
        }
        model.capacity = (start.size() / 512 + 2) * 512;
        for (int step = 0; step < 60; step++) {
            const std::string &key = keys[random() % keys.size()];
            switch (random() % 4) {
            case 0: {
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
