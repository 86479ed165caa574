// Log entries as they land in the file and on the box's console.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "kit_box.h"

using kittest::readFile;
using namespace std::string_literals;

namespace {

const char *kFolder = "/ProgramFiles/Settings/VornServer";

// The stamp of format 5 for the firmware's time now, as the firmware's
// own date calls give it.
std::string stampNow()
{
    word mjd = 0;
    byte hour = 0, minute = 0, second = 0;
    TAP_GetTime(&mjd, &hour, &minute, &second);
    word year = 0;
    byte month = 0, day = 0, weekDay = 0;
    TAP_ExtractMjd(mjd, &year, &month, &day, &weekDay);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return text;
}

// "dddd-dd-dd dd:dd:dd", each d a digit.
bool looksLikeAStamp(const std::string &stamp)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (stamp.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); i++) {
        bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        if (shape[i] == 'd' ? !digit : stamp[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// Writes one entry; returns the stamp it must carry.
std::string entryAtOneSecond(const std::function<void()> &write)
{
    // Written once, just after a second has begun: a write repeated when it
    // crossed a second would leave the entry twice in the file and console.
    std::string start = stampNow();
    for (int waits = 0; waits < 2000 && stampNow() == start; waits++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string before = stampNow();
    write();
    EXPECT_EQ(stampNow(), before) << "the entry took a second to write";
    return before;
}

class Log : public kittest::KitTest {
  protected:
    void SetUp() override
    {
        KitTest::SetUp();
        kittest::makeFolder(kFolder);
        ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    }
    std::string file() { return readFile(std::string(kFolder) + "/VornServer.log"); }
};

}  // namespace

TEST_F(Log, AnEntryIsTheStampABlankTheTextAndCrLf)
{
    std::string first = entryAtOneSecond(
        [] { LogEntry("VornServer.log", "VornServer", false, 5, "Displaying screen."); });
    std::string second =
        entryAtOneSecond([] { LogEntry("VornServer.log", "VornServer", false, 5, "Got status."); });
    EXPECT_EQ(file(), first + " Displaying screen.\r\n" + second + " Got status.\r\n");
    EXPECT_TRUE(looksLikeAStamp(first)) << first;
    EXPECT_EQ(file().find("VornServer:"), std::string::npos);   // no name in the file
}

TEST_F(Log, TheStampIsTheFirmwaresLocalDateAndTime)
{
    word year = 0;
    byte month = 0, day = 0, weekDay = 0;
    TAP_ExtractMjd(56723, &year, &month, &day, &weekDay);   // the firmware's date of MJD 56723
    ASSERT_EQ(year * 10000 + month * 100 + day, 20140307);
    kittest::setFakeTime(56723, 9, 5, 3);
    LogEntry("VornServer.log", "VornServer", true, 5, "Started.");
    kittest::setFakeTime(0, 23, 59, 58);                      // a firmware without a date
    LogEntry("VornServer.log", "VornServer", false, 5, "No date.");
    kittest::setFakeTime(56724, 23, 59, 58);                  // only the date differs
    LogEntry("VornServer.log", "VornServer", false, 5, "Next day.");
    kittest::setFakeTime(56724, 23, 59, 59);
    LogEntry("VornServer.log", "VornServer", false, 5, "Next second.");
    kittest::clearFakeTime();
    EXPECT_EQ(file(), "2014-03-07 09:05:03 Started.\r\n0000-00-00 23:59:58 No date.\r\n"
                      "2014-03-08 23:59:58 Next day.\r\n2014-03-08 23:59:59 Next second.\r\n");
    EXPECT_EQ(kittest::takeConsole(), "2014-03-07 09:05:03 \0VornServer: \0Started.\0\n\0"s);
}

TEST_F(Log, EmptyTextsOtherFormatsAndNullTexts)
{
    std::string stamp = entryAtOneSecond([] { LogEntry("VornServer.log", "P", false, 5, ""); });
    LogEntry("VornServer.log", "P", false, 0, "no stamp");
    LogEntry("VornServer.log", "P", false, 5, nullptr);
    EXPECT_EQ(file(), stamp + " \r\nno stamp\r\n");
    LogEntry("", "P", false, 5, "nowhere");
    LogEntry(nullptr, "P", false, 5, "nowhere");
    EXPECT_EQ(file(), stamp + " \r\nno stamp\r\n");
}

TEST_F(Log, TheFileIsCreatedReadableByAllAndFollowsTheCurrentFolder)
{
    LogEntry("VornServer.log", "VornServer", false, 0, "here");
    struct stat st;
    ASSERT_EQ(::stat((kittest::diskDir() + kFolder + "/VornServer.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/"));
    LogEntry("root.log", "VornServer", false, 0, "at the root");
    EXPECT_EQ(readFile("/root.log"), "at the root\r\n");
}

TEST_F(Log, TheConsoleGetsEachPieceWithItsNul)
{
    std::string stamp = entryAtOneSecond(
        [] { LogEntry("VornServer.log", "VornServer", true, 5, "Name = 'nfs'."); });
    std::string expected = stamp + " " + std::string(1, '\0') + "VornServer: " +
                           std::string(1, '\0') + "Name = 'nfs'." + std::string(1, '\0') + "\n" +
                           std::string(1, '\0');
    EXPECT_EQ(kittest::takeConsole(), expected);

    LogEntry("", "", true, 0, "bare");
    EXPECT_EQ(kittest::takeConsole(), "bare\0\n\0"s);
}

TEST_F(Log, TheConsoleGetsUtf8AsLatin1AndLongTextsInPieces)
{
    // "Grüße €": ü and ß are in ISO 8859-1, the euro sign is not.
    LogEntry("VornServer.log", "", true, 0, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC!");
    EXPECT_EQ(kittest::takeConsole(), "Gr\xFC\xDF" "e !\0\n\0"s);
    EXPECT_EQ(file(), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC!\r\n");   // the file keeps UTF-8

    LogEntry("", "", true, 0, "caf\xE9");   // not UTF-8: unchanged
    EXPECT_EQ(kittest::takeConsole(), "caf\xE9\0\n\0"s);

    std::string text;
    for (int i = 0; i < 1200; i++) {
        text += static_cast<char>('a' + i % 26);
    }
    LogEntry("", "", true, 0, text.c_str());
    std::string expected = text.substr(0, 510) + std::string(1, '\0') + text.substr(510, 510) +
                           std::string(1, '\0') + text.substr(1020) + std::string(1, '\0') +
                           "\n" + std::string(1, '\0');
    EXPECT_EQ(kittest::takeConsole(), expected);
}

TEST_F(Log, AFileThatCannotBeOpenedStillEchoes)
{
    kittest::makeFolder(std::string(kFolder) + "/VornServer.log");   // a folder in its way
    LogEntry("VornServer.log", "VornServer", true, 0, "still shown");
    EXPECT_EQ(kittest::takeConsole(), "VornServer: \0still shown\0\n\0"s);
}

TEST_F(Log, AFileDeletedOrRenamedBetweenEntriesIsStartedAgain)
{
    const std::string path = kittest::diskDir() + kFolder + "/VornServer.log";
    LogEntry("VornServer.log", "", false, 0, "first");
    ASSERT_EQ(::unlink(path.c_str()), 0);   // the user deletes it
    LogEntry("VornServer.log", "", false, 0, "second");
    EXPECT_EQ(file(), "second\r\n");

    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);   // or rotates it
    LogEntry("VornServer.log", "", false, 0, "third");
    EXPECT_EQ(file(), "third\r\n");
    EXPECT_EQ(readFile(std::string(kFolder) + "/VornServer.log.1"), "second\r\n");
}

TEST_F(Log, EntriesFollowAFolderChangeAndComeBack)
{
    LogEntry("VornServer.log", "", false, 0, "one");
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/"));
    LogEntry("VornServer.log", "", false, 0, "two");
    ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    LogEntry("VornServer.log", "", false, 0, "three");
    EXPECT_EQ(file(), "one\r\nthree\r\n");
    EXPECT_EQ(readFile("/VornServer.log"), "two\r\n");
}

TEST_F(Log, AnEntryLongerThanOneWriteArrivesWhole)
{
    std::string text(5000, 'x');
    text[0] = 'a';
    text[4999] = 'z';
    LogEntry("VornServer.log", "", false, 0, text.c_str());
    EXPECT_EQ(file(), text + "\r\n");
}

// Entries between LogHold and LogRelease reach the file and the console only
// at the release, in the same bytes and order as written one by one; other
// files, long entries and LogFlush keep that order; held entries joined by
// LogEntryHeldIn need no folder change.
TEST_F(Log, HeldEntriesArriveAtTheReleaseInTheirOrder)
{
    LogHold();
    LogEntry("VornServer.log", "VornServer", true, 0, "one");
    LogEntry("VornServer.log", "", true, 0, "two");
    EXPECT_EQ(file(), "");
    EXPECT_EQ(kittest::takeConsole(), "");
    ASSERT_TRUE(TAP_Hdd_ChangeDir("/"));   // the entry names its folder, the current one is elsewhere
    EXPECT_TRUE(LogEntryHeldIn(kFolder, "VornServer.log", "VornServer", true, 0, "three"));
    EXPECT_FALSE(LogEntryHeldIn(kFolder, "Other.log", "VornServer", true, 0, "not held"));
    LogEntry("root.log", "", false, 0, "elsewhere");   // another file: the held ones go first
    EXPECT_EQ(file(), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(readFile("/root.log"), "");
    ASSERT_TRUE(TAP_Hdd_ChangeDir(kFolder));
    std::string longText(3000, 'x');
    LogEntry("VornServer.log", "", false, 0, longText.c_str());   // too long to hold: after what is held
    LogEntry("VornServer.log", "", false, 0, "four");
    LogFlush();
    EXPECT_EQ(readFile("/root.log"), "elsewhere\r\n");
    EXPECT_EQ(file(), "one\r\ntwo\r\nthree\r\n" + longText + "\r\nfour\r\n");
    LogEntry("VornServer.log", "", false, 0, "five");
    LogRelease();
    EXPECT_EQ(file(), "one\r\ntwo\r\nthree\r\n" + longText + "\r\nfour\r\nfive\r\n");
    EXPECT_EQ(kittest::takeConsole(),
              "VornServer: \0one\0\n\0two\0\n\0VornServer: \0three\0\n\0"s);
    EXPECT_FALSE(LogEntryHeldIn(kFolder, "VornServer.log", "", false, 0, "no hold"));
    LogEntry("VornServer.log", "", false, 0, "six");   // no hold: at once
    EXPECT_EQ(file(), "one\r\ntwo\r\nthree\r\n" + longText + "\r\nfour\r\nfive\r\nsix\r\n");
}

namespace {

// The lines of a log file, each without its CR LF; a line without one is
// kept with a "<no CR LF>" mark so that a test sees it.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        if (end == std::string::npos) {
            out.push_back(text.substr(from) + "<no CR LF>");
            break;
        }
        out.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return out;
}

}  // namespace

// A log that keeps growing (a peer on the network can make it) is turned
// over at its bound: NAME.log and NAME.log.1 each stay within 512 KB, hold
// whole entries, and together the newest of them without a gap.
TEST_F(Log, AFullLogIsTurnedOverToItsOlderHalf)
{
    const std::string older = std::string(kFolder) + "/VornServer.log.1";
    kittest::writeFile(older, "left from before\r\n");
    const size_t bound = 512 * 1024;
    std::string pad(90, 'p');
    int written = 0;
    for (; written < 20000; written++) {   // about 2 MB of entries
        std::string text = "entry " + std::to_string(written) + " " + pad;
        LogEntry("VornServer.log", "", false, 5, text.c_str());
    }
    std::string now = file();
    std::string before = readFile(older);
    EXPECT_LE(now.size(), bound);
    EXPECT_LE(before.size(), bound);
    EXPECT_GT(before.size() + now.size(), bound) << "the older half was not kept";
    std::vector<std::string> all = lines(before);
    std::vector<std::string> newer = lines(now);
    all.insert(all.end(), newer.begin(), newer.end());
    ASSERT_FALSE(all.empty());
    // Whole entries in order up to the last one written, none missing.
    int first = -1;
    for (size_t i = 0; i < all.size(); i++) {
        const std::string &line = all[i];
        ASSERT_TRUE(line.size() > 20 && looksLikeAStamp(line.substr(0, 19))) << line;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + 20, "entry %d ", &n), 1) << line;
        if (first < 0) {
            first = n;
        }
        EXPECT_EQ(n, first + static_cast<int>(i)) << line;
        EXPECT_EQ(line.substr(line.size() - pad.size()), pad) << line;
    }
    EXPECT_EQ(first + static_cast<int>(all.size()), written);
    EXPECT_EQ(before.find("left from before"), std::string::npos);
}

// A burst of one entry is written once and then counted, a line a second
// while it lasts and before the next other entry; entries that differ in
// anything, or come again after a quiet while, are ordinary entries.
TEST_F(Log, ABurstOfOneEntryIsWrittenOnceWithItsCount)
{
    struct Step {
        byte second;                      // firmware time 10:00:SS
        const char *text;                 // "RELEASE" ends a held event
        int times;
        bool echo;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::string file;                 // expected, stamps 10:00:SS shown as SS
    };
    const std::vector<Case> cases = {
        {"a burst, then another entry",
         {{0, "Unknown datagram.", 1000, false}, {0, "Other.", 1, false}},
         "00 Unknown datagram.\n00 last message repeated 999 times\n00 Other.\n"},
        {"a burst over three seconds is counted each second",
         {{0, "Junk.", 3, false}, {1, "Junk.", 2, false}, {2, "Junk.", 4, false}, {2, "Done.", 1, false}},
         "00 Junk.\n01 last message repeated 2 times\n02 last message repeated 2 times\n"
         "02 last message repeated 4 times\n02 Done.\n"},
        {"a burst that ends says its count at the next event's end",
         {{0, "Junk.", 5, false}, {1, "RELEASE", 1, false}},
         "00 Junk.\n01 last message repeated 4 times\n"},
        {"the same entry after a quiet while",
         {{0, "Poll.", 1, false}, {5, "Poll.", 1, false}, {9, "Poll.", 1, false}},
         "00 Poll.\n05 Poll.\n09 Poll.\n"},
        {"entries that differ",
         {{0, "A.", 1, false}, {0, "B.", 1, false}, {0, "A.", 1, false}, {0, "A.", 1, true}},
         "00 A.\n00 B.\n00 A.\n00 A.\n"},
    };
    int day = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case a day of its own: nothing counts on into the next one.
        word mjd = static_cast<word>(56723 + 2 * day++);
        const std::string path = kittest::diskDir() + kFolder + "/VornServer.log";
        ::unlink(path.c_str());
        for (const Step &s : c.steps) {
            kittest::setFakeTime(mjd, 10, 0, s.second);
            for (int i = 0; i < s.times; i++) {
                if (std::string(s.text) == "RELEASE") {
                    LogHold();
                    LogRelease();
                } else {
                    LogEntry("VornServer.log", "VornServer", s.echo, 5, s.text);
                }
            }
        }
        kittest::setFakeTime(static_cast<word>(mjd + 1), 10, 0, 0);
        LogHold();
        LogRelease();   // a pending count of the case goes out before the next one
        kittest::clearFakeTime();
        std::string shown;
        for (const std::string &line : lines(file())) {
            shown += (line.size() > 20 ? line.substr(17, 2) + line.substr(19) : line) + "\n";
        }
        EXPECT_EQ(shown, c.file);
    }
    kittest::takeConsole();
}

// The console sees a burst as the file does: once, then its count.
TEST_F(Log, TheConsoleSeesABurstOnceWithItsCount)
{
    kittest::setFakeTime(56723, 9, 5, 3);
    for (int i = 0; i < 50; i++) {
        LogEntry("VornServer.log", "VornServer", true, 5, "Junk.");
    }
    LogEntry("VornServer.log", "VornServer", true, 5, "Next.");
    kittest::clearFakeTime();
    EXPECT_EQ(kittest::takeConsole(),
              "2014-03-07 09:05:03 \0VornServer: \0Junk.\0\n\0"
              "2014-03-07 09:05:03 \0VornServer: \0last message repeated 49 times\0\n\0"
              "2014-03-07 09:05:03 \0VornServer: \0Next.\0\n\0"s);
}

// The firmware's clock is read for a line written, and for a count of
// repeats that may be due, never by an event that writes nothing: the
// release ends every event of the plug-ins.
TEST_F(Log, TheClockIsReadOnlyWhenALineOrACountMayBeWritten)
{
    kittest::setFakeTime(56723, 9, 5, 3);
    unsigned long before = kittest::timeReads();
    for (int i = 0; i < 100; i++) {
        LogHold();
        LogRelease();
    }
    EXPECT_EQ(kittest::timeReads(), before) << "events without lines read the clock";

    LogHold();
    LogEntry("VornServer.log", "", false, 5, "Junk.");
    LogEntry("VornServer.log", "", false, 5, "Junk.");   // counted
    LogRelease();
    EXPECT_EQ(kittest::timeReads(), before + 3) << "two entries and the count's look";

    kittest::setFakeTime(56723, 9, 5, 4);
    LogHold();
    LogRelease();   // the count is due: written, and the events after it read nothing
    unsigned long afterCount = kittest::timeReads();
    EXPECT_EQ(afterCount, before + 4);
    LogHold();
    LogRelease();
    EXPECT_EQ(kittest::timeReads(), afterCount);
    kittest::clearFakeTime();
    EXPECT_EQ(file(), "2014-03-07 09:05:03 Junk.\r\n"
                      "2014-03-07 09:05:04 last message repeated 1 times\r\n");
}
