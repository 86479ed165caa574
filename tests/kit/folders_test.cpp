// The folder stack and folder changes, seen through the firmware's current
// folder.
#include <string>

#include "kit_box.h"

namespace {

// Each test starts with these folders on the box's disk. The numbered ones run from /Deep/f0 to
// /Deep/f16, one more than the sixteen places of the stack, so the last can stand for a folder
// that no longer fits.
class Folders : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
        kittest::makeFolder("/ProgramFiles/Settings/VornServer");
        kittest::makeFolder("/DataFiles/Movies");
        for (int i = 0; i < 17; i++) {
            kittest::makeFolder("/Deep/f" + std::to_string(i));
        }
    }
};

}  // namespace

TEST_F(Folders, ChangeDirTakesAbsoluteAndRelativePaths)
{
    struct Case {
        const char *from;
        const char *path;
        bool ok;
        const char *after;
    } cases[] = {
        {"/", "/ProgramFiles/Settings", true, "/ProgramFiles/Settings"},
        {"/ProgramFiles", "Settings/VornServer", true, "/ProgramFiles/Settings/VornServer"},
        {"/ProgramFiles/Settings/VornServer", "..", true, "/ProgramFiles/Settings"},
        {"/ProgramFiles/Settings", "../../DataFiles/./Movies", true, "/DataFiles/Movies"},
        {"/DataFiles", "Movies/", true, "/DataFiles/Movies"},
        {"/", "..", true, "/"},
        {"/DataFiles", "Missing", false, "/DataFiles"},
        {"/DataFiles", "", false, "/DataFiles"},
        {"/DataFiles", "/", true, "/"},
    };
    for (const auto &c : cases) {
        // The start folder is set with the firmware's own call, so only the second change goes
        // through the kit. If it failed, the case would say nothing, hence the ASSERT.
        ASSERT_TRUE(TAP_Hdd_ChangeDir(c.from));
        EXPECT_EQ(HDD_ChangeDir(c.path), c.ok) << c.from << " + " << c.path;
        // Checked after a refused change too: "Missing" from /DataFiles must leave the box in
        // /DataFiles.
        EXPECT_STREQ(HDD_TAP_GetCurrentDir(), c.after) << c.from << " + " << c.path;
    }
    EXPECT_FALSE(HDD_ChangeDir(nullptr));
}

TEST_F(Folders, TheStackHoldsSixteenFoldersAndPopsInReverse)
{
    for (int i = 0; i < 16; i++) {
        ASSERT_TRUE(TAP_Hdd_ChangeDir(("/Deep/f" + std::to_string(i)).c_str()));
        EXPECT_TRUE(HDD_TAP_PushDir()) << i;
    }
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/Deep/f16"));
    // The refused push must not touch the sixteen stored folders: the first pop below has to give
    // f15, not f16.
    EXPECT_FALSE(HDD_TAP_PushDir());   // full
    for (int i = 15; i >= 0; i--) {
        HDD_TAP_PopDir();
        EXPECT_EQ(std::string(HDD_TAP_GetCurrentDir()), "/Deep/f" + std::to_string(i));
    }
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/DataFiles"));
    HDD_TAP_PopDir();   // empty: the folder stays
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/DataFiles");
}

TEST_F(Folders, TheRootIsASlash)
{
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/");
    ASSERT_TRUE(HDD_TAP_PushDir());
    ASSERT_TRUE(HDD_ChangeDir("DataFiles"));
    // The root was stored as "/", so the pop has a path it can change to.
    HDD_TAP_PopDir();
    EXPECT_STREQ(HDD_TAP_GetCurrentDir(), "/");
}
