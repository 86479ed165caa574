/* Language strings: gLangOffsets (one offset per id) into gLangTexts (all
 * texts one after another, each NUL-terminated) and gLangCount. Loaded from
 * an INI-syntax file whose keys are "<code>_<id as three digits>"; the open
 * INI state of a caller is put aside during the load and always put back.
 * A failed allocation is noted in the kit's own log file. */
#include "kit_internal.h"

#include <stdio.h>
#include <string.h>

#define LANG_MAX_COUNT 1000000  /* a count this big is refused */
#define LANG_TEXT_SIZE 200      /* a text holds at most 199 characters */
#define LANG_CODES 20

static dword *gLangOffsets = nullptr; /* offset of each id's text in gLangTexts */
static char *gLangTexts = nullptr;    /* the texts, NUL-terminated one after another */
static dword gLangCount = 0;          /* number of loaded ids */

static const char *const gLangCodes[LANG_CODES] = {
    "en", "fr", "de", "it", "es", "ar", "el", "tr", "da", "sv",
    "no", "nl", "ru", "pl", "fa", "fi", "sk", "th", "cs", "bg"};

/* Turns backslash-r and backslash-n into CR and LF in place; any other
 * backslash pair stays as it is. */
static void langUnescape(char *text)
{
    char *out = text;
    const char *in = text;
    while (*in != '\0') {
        if (in[0] == '\\' && (in[1] == 'r' || in[1] == 'n')) {
            *out++ = in[1] == 'r' ? '\r' : '\n';
            in += 2;
        } else if (in[0] == '\\' && in[1] != '\0') {
            *out++ = *in++;
            *out++ = *in++;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

/* The text of one id: the language's entry, else the fallback's. */
static void langFetch(dword id, int language, int fallback, char *text)
{
    char key[16];
    snprintf(key, sizeof key, "%s_%3.3d", gLangCodes[language], (int)id);
    INIGetString(key, text, "", LANG_TEXT_SIZE);
    if (text[0] == '\0' && fallback >= 0) {
        snprintf(key, sizeof key, "%s_%3.3d", gLangCodes[fallback], (int)id);
        INIGetString(key, text, "", LANG_TEXT_SIZE);
    }
    langUnescape(text);
}

static void langNoteFailure(const char *what, const char *appName)
{
    if (!HDD_TAP_PushDir()) {
        return;
    }
    if (TAP_Hdd_ChangeDir("/ProgramFiles/Settings")) {
        LogEntry("UtilityKit.log", appName, true, 5, what);
    }
    HDD_TAP_PopDir();
}

/* Both passes over the open language text; false when memory ran out. */
static bool langBuild(dword count, int language, int fallback, const char *appName)
{
    char text[LANG_TEXT_SIZE];
    dword *offsets = (dword *)TAP_MemAlloc((count > 0 ? count : 1) * sizeof(dword));
    if (offsets == nullptr) {
        langNoteFailure("LangLoadStrings A", appName);
        return false;
    }
    dword total = 0;
    for (dword id = 0; id < count; id++) {
        offsets[id] = total;
        langFetch(id, language, fallback, text);
        total += (dword)strlen(text) + 1;
    }
    char *texts = (char *)TAP_MemAlloc(total > 0 ? total : 1);
    if (texts == nullptr) {
        TAP_MemFree(offsets);
        langNoteFailure("LangLoadStrings B", appName);
        return false;
    }
    TAP_MemSet(texts, 0, total > 0 ? total : 1);
    for (dword id = 0; id < count; id++) {
        langFetch(id, language, fallback, text);
        memcpy(texts + offsets[id], text, strlen(text) + 1);
    }
    gLangOffsets = offsets;
    gLangTexts = texts;
    gLangCount = count;
    return true;
}

int LangLoadStrings(const char *fileName, dword count, int fallbackLanguage, const char *appName)
{
    LangUnloadStrings();
    int language = TAP_GetSystemVar(SYSVAR_OsdLan);
    if (count >= LANG_MAX_COUNT || language < 0 || language >= LANG_CODES ||
        fallbackLanguage >= LANG_CODES) {
        return 0;
    }
    char *savedText = nullptr;
    dword savedCapacity = 0;
    kitIniTakeState(&savedText, &savedCapacity);
    bool pushed = HDD_TAP_PushDir();
    int result = INIOpenFile(fileName, appName);
    if (result > 1 && !langBuild(count, language, fallbackLanguage, appName)) {
        result = 0;
    }
    if (result <= 1) {
        result = 0;
    }
    INICloseFile();
    kitIniPutState(savedText, savedCapacity);
    if (pushed) {
        HDD_TAP_PopDir();
    }
    return result;
}

const char *LangGetString(dword id)
{
    if (gLangTexts == nullptr || id >= gLangCount) {
        return "";
    }
    return gLangTexts + gLangOffsets[id];
}

const char *LangGetStringDefault(dword id, const char *defaultText)
{
    const char *text = LangGetString(id);
    if (text[0] != '\0') {
        return text;
    }
    return defaultText != nullptr ? defaultText : "";
}

void LangUnloadStrings(void)
{
    if (gLangOffsets != nullptr) {
        TAP_MemFree(gLangOffsets);
    }
    if (gLangTexts != nullptr) {
        TAP_MemFree(gLangTexts);
    }
    gLangOffsets = nullptr;
    gLangTexts = nullptr;
    gLangCount = 0;
}
