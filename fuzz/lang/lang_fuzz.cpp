// The language loader on arbitrary file bytes: the input is a language
// file (its last bytes choose the box's language, the fallback, the number
// of strings and where the file lies). While a caller's settings file is
// open, the strings are loaded; the caller's file must read and change as
// before, every string must be the entry of the box's language or else the
// fallback's with its backslash sequences turned into line ends, and the
// firmware heap holds nothing once both are put away.
#include <cstring>
#include <string>

#include "fuzz_box.h"
#include "kit.h"

namespace {

const char *kFolder = "/ProgramFiles/Settings/Fuzz";
const char *kCodes[] = {"en", "fr", "de", "it", "es", "ar", "el", "tr", "da", "sv",
                        "no", "nl", "ru", "pl", "fa", "fi", "sk", "th", "cs", "bg"};
const int kLanguages = 20;
const int kTextSize = 200;   // a string holds at most 199 characters

std::string entry(int language, int id)
{
    char key[16];
    std::snprintf(key, sizeof key, "%s_%03d", kCodes[language], id);
    char text[kTextSize];
    INIGetString(key, text, "", sizeof text);
    return text;
}

// Backslash r and backslash n become CR and LF; any other pair stays.
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            out += next == 'r' ? std::string("\r") : next == 'n' ? std::string("\n") : text.substr(i, 2);
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzbox::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input in(data, size);
    int language = static_cast<int>(in.pick(0, kLanguages - 1));
    int fallback = static_cast<int>(in.pick(-1, kLanguages - 1));
    int count = static_cast<int>(in.pick(0, 40));
    bool inAppFolder = in.flag();   // else in the current folder
    std::string bytes = in.rest();

    fuzzbox::fresh([language](vorn::fw::BoxConfig &c) { c.osdLanguage = language; });
    size_t heapBefore = vorn::fw::heapInUse();
    fuzzbox::writeFile(std::string(kFolder) + "/Fuzz.lng", bytes);
    fuzzbox::writeFile("/caller.ini", "name=Living Room\r\n");

    // The caller's own settings file stays open across the load.
    FUZZ_CHECK(INIOpenFile("caller.ini", "Fuzz") == 2, "the caller's file");
    if (!inAppFolder) {
        FUZZ_CHECK(TAP_Hdd_ChangeDir(kFolder), "the settings folder");
    }
    int result = LangLoadStrings("Fuzz.lng", static_cast<dword>(count), fallback, "Fuzz");
    FUZZ_CHECK(result == (inAppFolder ? 3 : 2), "an existing file loads, where it was found");
    FUZZ_CHECK(std::strcmp(HDD_TAP_GetCurrentDir(), inAppFolder ? "/" : kFolder) == 0,
               "the load leaves the current folder");
    char name[32];
    INIGetString("name", name, "", sizeof name);
    FUZZ_CHECK(std::strcmp(name, "Living Room") == 0, "the caller's file reads as before");
    INISetString("name", "Hall");
    FUZZ_CHECK(TAP_Hdd_ChangeDir("/"), "the disk's root");
    FUZZ_CHECK(INISaveFile("caller.ini", 2, "Fuzz"), "the caller's file saves");
    FUZZ_CHECK(fuzzbox::readFile("/caller.ini") == "name=Hall\r\n", "the caller's change is saved");
    INICloseFile();

    // Each string against the file's entries, read with the INI reader.
    FUZZ_CHECK(TAP_Hdd_ChangeDir(kFolder), "the settings folder");
    FUZZ_CHECK(INIOpenFile("Fuzz.lng", "Fuzz") == 2, "the language file opens");
    for (int id = 0; id < count; id++) {
        std::string expected = entry(language, id);
        if (expected.empty() && fallback >= 0) {
            expected = entry(fallback, id);
        }
        expected = unescape(expected);
        const char *text = LangGetString(static_cast<dword>(id));
        FUZZ_CHECK(std::strlen(text) < kTextSize, "a string fits its limit");
        FUZZ_CHECK(text == expected, "string " + std::to_string(id) + " is its entry");
        FUZZ_CHECK(std::strcmp(LangGetStringDefault(static_cast<dword>(id), "dflt"),
                               expected.empty() ? "dflt" : expected.c_str()) == 0,
                   "an empty string gives the default");
    }
    INICloseFile();
    FUZZ_CHECK(LangGetString(static_cast<dword>(count))[0] == '\0', "no string past the count");
    LangUnloadStrings();
    FUZZ_CHECK(LangGetString(0)[0] == '\0', "no string once unloaded");
    FUZZ_CHECK(vorn::fw::heapInUse() == heapBefore, "nothing left on the firmware heap");
    fuzzbox::drainConsole();
    return 0;
}
