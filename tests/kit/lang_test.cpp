// Language files as the plug-ins load them: strings by the firmware's
// on-screen language, the English fallback, the backslash sequences, and
// what a failed load leaves behind.
#include <string>

#include "kit_box.h"

using kittest::readFile;
using kittest::writeFile;

namespace {

const char *kFolder = "/ProgramFiles/Settings/VornClient";

// Call language() before load(): it starts a fresh box, which empties the disk and would delete
// the language file.
class Lang : public kittest::KitTest {
  protected:
    // A box whose on-screen language has the given index.
    void language(int index)
    {
        kittest::freshBox([index](vorn::fw::BoxConfig &c) { c.osdLanguage = index; });
    }
    // Writes the file, enters its folder and loads it with English (index 0) as the fallback. The
    // result is 2 when the file came from the current folder, 3 when it came from the app folder
    // and 0 when nothing was loaded. The default count of 27 covers ids 0 to 26.
    int load(const std::string &text, dword count = 27)
    {
        writeFile(std::string(kFolder) + "/VornClient.lng", text);
        EXPECT_TRUE(TAP_Hdd_ChangeDir(kFolder));
        return LangLoadStrings("VornClient.lng", count, 0, "VornClient");
    }
};

}  // namespace

// Id 3 exists in both languages and the German text wins, although its English line comes later in
// the file. Id 26 has no German text and takes the English one.
TEST_F(Lang, AMissingTranslationFallsBackToEnglishThenToTheDefault)
{
    language(2);   // "de"
    EXPECT_EQ(load("en_026=Reset (en)\r\nde_003=Ende\r\nen_003=Exit\r\n"), 2);
    EXPECT_STREQ(LangGetString(26), "Reset (en)");
    EXPECT_STREQ(LangGetString(3), "Ende");
    EXPECT_STREQ(LangGetStringDefault(26, "Reset"), "Reset (en)");

    // The second load replaces the first completely, so the English text of id 26 is gone and only
    // the caller's default is left.
    EXPECT_EQ(load("de_003=Ende\r\n"), 2);
    EXPECT_STREQ(LangGetString(26), "");
    EXPECT_STREQ(LangGetStringDefault(26, "Reset"), "Reset");
    // A null default still yields an empty string, never a null pointer.
    EXPECT_STREQ(LangGetStringDefault(26, nullptr), "");
    EXPECT_STREQ(LangGetStringDefault(3, "Exit"), "Ende");
}

TEST_F(Lang, TheLanguageIndexPicksTheCode)
{
    struct Case {
        int index;
        const char *expected;
    } cases[] = {{0, "English"}, {1, "Francais"}, {11, "Nederlands"}, {19, "Balgarski"}};
    // The same four lines are loaded each time, so only the language index can change the result.
    for (const auto &c : cases) {
        language(c.index);
        EXPECT_EQ(load("en_001=English\r\nfr_001=Francais\r\nnl_001=Nederlands\r\n"
                       "bg_001=Balgarski\r\n"),
                  2);
        EXPECT_STREQ(LangGetString(1), c.expected) << c.index;
    }
}

// The doubled backslashes are C++ escapes: "\\n" puts a backslash and an n into the file, not a
// line break.
TEST_F(Lang, BackslashSequencesBecomeLineBreaks)
{
    language(0);
    EXPECT_EQ(load("en_000=one\\ntwo\r\n"
                   "en_001=a\\r\\nb\r\n"
                   "en_002=tab\\tstays\r\n"
                   "en_003=two\\\\nslashes\r\n"
                   "en_004=end\\\r\n"),
              2);
    EXPECT_STREQ(LangGetString(0), "one\ntwo");
    EXPECT_STREQ(LangGetString(1), "a\r\nb");
    // Only n and r are converted here; the tab sequence keeps both its characters.
    EXPECT_STREQ(LangGetString(2), "tab\\tstays");
    // The file holds two backslashes and an n. The second backslash does not start a line break,
    // and both are kept.
    EXPECT_STREQ(LangGetString(3), "two\\\\nslashes");
    // A backslash that ends the text has nothing to combine with and stays.
    EXPECT_STREQ(LangGetString(4), "end\\");
}

TEST_F(Lang, TextsAreCutTo199CharactersAndIdsBeyondTheCountAreEmpty)
{
    language(0);
    EXPECT_EQ(load("en_000=" + std::string(250, 'x') + "\r\nen_005=five\r\n", 5), 2);
    EXPECT_EQ(std::string(LangGetString(0)), std::string(199, 'x'));
    // The id is in the file but outside the count; it is skipped without making the load fail.
    EXPECT_STREQ(LangGetString(5), "");          // only ids 0..4 were loaded
    EXPECT_STREQ(LangGetStringDefault(5, "dflt"), "dflt");
    LangUnloadStrings();
    EXPECT_STREQ(LangGetString(0), "");
}

// The current folder holds no language file, so the result is 3 instead of 2, and the load must
// leave that folder current.
TEST_F(Lang, ALoadFindsTheFileInTheAppFolderAndKeepsTheCurrentFolder)
{
    language(0);
    writeFile(std::string(kFolder) + "/VornClient.lng", "en_007=seven\r\n");
    kittest::makeFolder("/DataFiles");
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/DataFiles"));
    EXPECT_EQ(LangLoadStrings("VornClient.lng", 27, 0, "VornClient"), 3);
    EXPECT_STREQ(LangGetString(7), "seven");
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/DataFiles");
}

TEST_F(Lang, NoStringsWithoutAFileACodeOrAValidCount)
{
    language(0);
    kittest::makeFolder(kFolder);
    ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    EXPECT_EQ(LangLoadStrings("VornClient.lng", 27, 0, "VornClient"), 0);   // no file
    EXPECT_STREQ(LangGetString(0), "");

    EXPECT_EQ(load("en_000=zero\r\n", 1000000), 0);
    // A good load first, so that the failing one after it has strings to release.
    EXPECT_EQ(load("en_000=zero\r\n"), 2);
    // English is the current language and has its text, yet the load fails because fallback index
    // 20 has no code.
    EXPECT_EQ(LangLoadStrings("VornClient.lng", 27, 20, "VornClient"), 0);   // no such fallback
    EXPECT_STREQ(LangGetString(0), "");    // the earlier strings were released

    language(20);                           // a language without a code
    // Here the fallback is valid, but the current language has no code, and that alone fails the
    // load.
    EXPECT_EQ(load("en_000=zero\r\n"), 0);
    EXPECT_STREQ(LangGetStringDefault(0, "zero (default)"), "zero (default)");
}

// The language is French and the file has only English. The load still succeeds with 2; the text
// is just empty, because -1 switches the fallback off.
TEST_F(Lang, NoFallbackWhenTheFallbackIsNegative)
{
    language(1);
    writeFile(std::string(kFolder) + "/VornClient.lng", "en_000=zero\r\n");
    ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    EXPECT_EQ(LangLoadStrings("VornClient.lng", 3, -1, "VornClient"), 2);
    EXPECT_STREQ(LangGetString(0), "");
}

// Both files contain a port line, so the value read afterwards shows which text the INI functions
// are using.
TEST_F(Lang, AnOpenIniTextSurvivesTheLoad)
{
    language(0);
    writeFile(std::string(kFolder) + "/VornClient.ini", "port=1413\r\n");
    ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    ASSERT_EQ(INIOpenFile("VornClient.ini", "VornClient"), 2);
    EXPECT_EQ(load("en_000=zero\r\nport=9\r\n"), 2);
    EXPECT_EQ(INIGetInt("port", 0, 0, 65535), 1413);
    INISetInt("port", 1414);
    EXPECT_TRUE(INISaveFile("VornClient.ini", 2, "VornClient"));
    // The saved file has the changed port and nothing from the language file.
    EXPECT_EQ(readFile(std::string(kFolder) + "/VornClient.ini"), "port=1414\r\n");
}

TEST_F(Lang, AFailedAllocationIsNotedInTheKitsLog)
{
    // 27 texts of 199 characters: the file is read into 7 x 512 bytes and
    // the offset table takes 108; the 5400 bytes of texts do not fit.
    std::string text;
    for (int id = 0; id < 27; id++) {
        char key[16];
        std::snprintf(key, sizeof key, "en_%03d=", id);
        text += key + std::string(199, 'a' + id % 26) + "\r\n";
    }
    // The heap limit below is worked out from this size: 27 lines of 7 + 199 + 2 characters, 5616
    // in all.
    ASSERT_EQ(text.size(), 27u * 208);
    // 5616 / 512 is 10, so the limit is 12 * 512 + 108 + 1000 = 7252 bytes. That holds the file
    // and the offset table, but not 5400 bytes of texts as well.
    size_t limit = (text.size() / 512 + 2) * 512 + 27 * 4 + 1000;
    kittest::freshBox([limit](vorn::fw::BoxConfig &c) { c.heapLimit = limit; });
    EXPECT_EQ(load(text), 0);
    EXPECT_STREQ(LangGetStringDefault(1, "Exit"), "Exit");
    std::string log = readFile("/ProgramFiles/Settings/UtilityKit.log");
    // The log tells the two allocations apart: B stands for the texts and A for the offset table,
    // which must have succeeded here.
    EXPECT_NE(log.find(" LangLoadStrings B\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("LangLoadStrings A"), std::string::npos);
    EXPECT_EQ(vorn::fw::heapInUse(), 0u);   // nothing held after the failure

    // A count whose offset table alone is too big fails at the table.
    kittest::freshBox([](vorn::fw::BoxConfig &c) { c.heapLimit = 4096; });
    // At 4 bytes an id the table needs 20000 bytes, far over the limit of 4096, while the 13-byte
    // file is small.
    EXPECT_EQ(load("en_000=zero\r\n", 5000), 0);
    log = readFile("/ProgramFiles/Settings/UtilityKit.log");
    EXPECT_NE(log.find(" LangLoadStrings A\r\n"), std::string::npos) << log;
    // The current folder is kept after a failed load too.
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), kFolder);
}
