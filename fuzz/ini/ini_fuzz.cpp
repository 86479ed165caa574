// The INI reader and writer on arbitrary file bytes: the input is a
// settings file (its last bytes choose a few operations), which is opened,
// read, changed with keys and values taken from it and from the plug-ins'
// own, saved and opened again. After each change the saved file is looked
// at: bytes outside the changed entry stay as they were, a value set reads
// back (also after a reopen), a removed entry takes at most its line with
// it, and the firmware heap holds nothing once the file is closed.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_box.h"
#include "kit.h"

namespace {

const char *kFolder = "/ProgramFiles/Settings/Fuzz";
const char *kFile = "fuzz.ini";
const size_t kKeyMax = 78;      // longer keys are cut by the reader
const char *kAbsent = "\x01" "absent";

std::string path() { return std::string(kFolder) + "/" + kFile; }

// Saves the open text and returns the file's bytes.
std::string save()
{
    FUZZ_CHECK(INISaveFile(kFile, 2, "Fuzz"), "save into the current folder");
    return fuzzbox::readFile(path());
}

// What opening bytes gives: they end with a line end, or CR LF is added.
std::string opened(const std::string &bytes)
{
    if (bytes.empty() || (bytes.back() != '\r' && bytes.back() != '\n')) {
        return bytes + "\r\n";
    }
    return bytes;
}

std::string get(const std::string &key)
{
    std::vector<char> buf(4096);
    FUZZ_CHECK(INIGetString(key.c_str(), buf.data(), kAbsent, buf.size()), "get " + key);
    return buf.data();
}

bool hasLineEnd(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// The key as the reader searches it: a C string, cut to its length limit.
std::string cut(std::string key)
{
    key = key.substr(0, key.find('\0'));
    return key.substr(0, kKeyMax);
}

// Lengths of the common prefix and of the common suffix that does not
// overlap it.
void common(const std::string &a, const std::string &b, size_t *prefix, size_t *suffix)
{
    size_t n = std::min(a.size(), b.size());
    size_t p = 0;
    while (p < n && a[p] == b[p]) {
        p++;
    }
    size_t s = 0;
    while (s < n - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) {
        s++;
    }
    *prefix = p;
    *suffix = s;
}

// Keys to try: the plug-ins' own, edge cases and the keys the text has.
std::vector<std::string> keysOf(const std::string &text)
{
    std::vector<std::string> keys = {"broadcastport", "broadcastfrequency", "serverport",
                                     "logginglevel", "pvrname", "servertimeout",
                                     "remoteborderwidth", "a", "K", "", "#a", ";a",
                                     std::string(90, 'k')};
    size_t start = 0;
    while (start < text.size() && keys.size() < 64) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t eq = text.find('=', start);
        if (eq != std::string::npos && eq < end) {
            keys.push_back(text.substr(start, eq - start));
        }
        start = end + 1;
    }
    return keys;
}

std::string valueOf(fuzzbox::Input &in, const std::string &text)
{
    static const std::vector<std::string> fixed = {
        "", "1", "54492", "-7", "Living Room", "a\r\nb=2", "x=y", "\n", std::string(1500, 'v')};
    size_t choice = static_cast<size_t>(in.pick(0, static_cast<int64_t>(fixed.size())));
    if (choice < fixed.size()) {
        return fixed[choice];
    }
    // A slice of the text itself, up to its first NUL.
    size_t from = static_cast<size_t>(in.pick(0, static_cast<int64_t>(text.size())));
    size_t length = static_cast<size_t>(in.pick(0, 255));
    std::string slice = text.substr(from, length);
    return slice.substr(0, slice.find('\0'));
}

enum Op { kSet, kSetInt, kKill, kGetInt, kReopen, kOps };

struct Step {
    int op;
    std::string key;
    std::string value;
    int number, low, high;
};

void checkSet(const std::string &before, const std::string &after, const std::string &key,
              const std::string &value)
{
    std::string k = cut(key);
    if (hasLineEnd(k) || hasLineEnd(value) || value.empty()) {
        return;   // such entries do not read back as one value
    }
    if (after == before) {
        return;   // refused: the text could not grow that far
    }
    FUZZ_CHECK(get(k) == value, "a value set reads back for key '" + k + "'");
    size_t prefix = 0, suffix = 0;
    common(before, after, &prefix, &suffix);
    std::string removed = before.substr(prefix, before.size() - prefix - suffix);
    FUZZ_CHECK(!hasLineEnd(removed), "a set changes one line only");
    // What changed lies within the entry written: key=value, and its line
    // end when the entry was appended.
    std::string entry = k + "=" + value;
    size_t changedEnd = after.size() - suffix;
    bool within = false;
    for (size_t at = after.find(entry); at != std::string::npos && !within;
         at = after.find(entry, at + 1)) {
        size_t end = at + entry.size();
        if (end + 2 <= after.size() && after.compare(end, 2, "\r\n") == 0 && end + 2 == after.size()) {
            end += 2;
        }
        within = at <= prefix && changedEnd <= end;
    }
    FUZZ_CHECK(within, "a set changes nothing but the entry of '" + k + "'");
}

void checkKill(const std::string &before, const std::string &after, bool wasPresent,
               const std::string &key)
{
    FUZZ_CHECK(after.size() <= before.size(), "a removal only takes bytes away");
    size_t prefix = 0, suffix = 0;
    common(before, after, &prefix, &suffix);
    FUZZ_CHECK(prefix + suffix == after.size(), "a removal takes one piece of the text");
    std::string removed = before.substr(prefix, before.size() - prefix - suffix);
    FUZZ_CHECK(std::count(removed.begin(), removed.end(), '\r') <= 1 &&
                   std::count(removed.begin(), removed.end(), '\n') <= 1,
               "a removal takes at most one line end");
    if (wasPresent) {
        FUZZ_CHECK(after != before, "removing '" + cut(key) + "', which has a value, changes the text");
    }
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
    // The choices first, from the end; the file is what is left.
    std::vector<Step> steps(static_cast<size_t>(in.pick(0, 10)));
    std::vector<size_t> keyChoices;
    for (Step &s : steps) {
        s.op = static_cast<int>(in.pick(0, kOps - 1));
        keyChoices.push_back(static_cast<size_t>(in.pick(0, 63)));
        s.number = static_cast<int>(in.pick(INT_MIN, INT_MAX));
        s.low = static_cast<int>(in.pick(-100, 70000));
        s.high = s.low + static_cast<int>(in.pick(0, 70000));
    }
    std::vector<uint8_t> valueBytes;
    for (size_t i = 0; i < steps.size(); i++) {
        for (int b = 0; b < 4; b++) {
            valueBytes.push_back(static_cast<uint8_t>(in.pick(0, 255)));
        }
    }
    std::string bytes = in.rest();
    std::vector<std::string> keys = keysOf(bytes);
    for (size_t i = 0; i < steps.size(); i++) {
        steps[i].key = keys[keyChoices[i] % keys.size()];
        fuzzbox::Input choice(valueBytes.data() + 4 * i, 4);
        steps[i].value = valueOf(choice, bytes);
    }

    fuzzbox::fresh();
    size_t heapBefore = vorn::fw::heapInUse();
    fuzzbox::writeFile(path(), bytes);
    FUZZ_CHECK(TAP_Hdd_ChangeDir(kFolder), "the settings folder");
    FUZZ_CHECK(INIOpenFile(kFile, "Fuzz") == 2, "an existing file opens as found here");
    std::string text = save();
    FUZZ_CHECK(text == opened(bytes), "open and save keep every byte of the file");

    for (const Step &s : steps) {
        std::string key = cut(s.key);
        switch (s.op) {
        case kSet:
        case kSetInt: {
            std::string value = s.op == kSet ? s.value : std::to_string(s.number);
            if (s.op == kSet) {
                INISetString(s.key.c_str(), s.value.c_str());
            } else {
                INISetInt(s.key.c_str(), s.number);
            }
            std::string after = save();
            checkSet(text, after, s.key, value);
            if (after != text && !hasLineEnd(key) && !hasLineEnd(value) && !value.empty()) {
                // Saved, then read again from the file.
                FUZZ_CHECK(INIOpenFile(kFile, "Fuzz") == 2, "reopen");
                FUZZ_CHECK(get(key) == value, "a saved value reads back after a reopen");
                std::string again = save();
                FUZZ_CHECK(again == opened(after), "a reopen keeps the bytes");
                after = again;
            }
            text = after;
            break;
        }
        case kKill: {
            bool wasPresent = get(key) != kAbsent;
            INIKillKey(s.key.c_str());
            std::string after = save();
            checkKill(text, after, wasPresent, s.key);
            text = after;
            break;
        }
        case kGetInt: {
            int value = INIGetInt(s.key.c_str(), s.number, s.low, s.high);
            FUZZ_CHECK(value == s.number || (value >= s.low && value <= s.high),
                       "an integer is the default or within its range");
            break;
        }
        case kReopen: {
            FUZZ_CHECK(INIOpenFile(kFile, "Fuzz") == 2, "reopen");
            std::string after = save();
            FUZZ_CHECK(after == opened(text), "a reopen keeps the bytes");
            text = after;
            break;
        }
        }
    }
    INICloseFile();
    FUZZ_CHECK(vorn::fw::heapInUse() == heapBefore, "a closed file holds no firmware heap");
    fuzzbox::drainConsole();
    return 0;
}
