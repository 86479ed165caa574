/* Logging and language start-up of a plug-in: owns gLoggingLevel, the
 * shared logEntry buffer and the rate of the log sites. Every log line goes
 * to the plug-in's log file in its settings folder and to the console,
 * escaped here, the one place every line passes; the current folder is
 * restored afterwards because callers may be in the middle of a folder walk.
 * At start the settings folder is made when it is missing, so that the log
 * and the settings screens' saves have their place. */
#include "logging.h"

#include <stdio.h>
#include <string.h>

#include "nettext.h"

#define LOG_FOLDER_NAME_MAX 64      /* one folder of the settings folder's path */

/* A line's cost in ticks of a site's credit, and the most credit a site
 * saves up while it is quiet. */
#define LOG_RATE_COST (100 / LOG_RATE_PER_SECOND)
#define LOG_RATE_CREDIT_MAX (LOG_RATE_BURST * LOG_RATE_COST)

int gLoggingLevel = 0;              /* running level; the settings set it at start */
char logEntry[LOG_ENTRY_SIZE];      /* the one line buffer of every log site */
static char logEscaped[LOG_ENTRY_SIZE]; /* a line with control characters, escaped */

int logRateAdmit(LogRate *rate, int level)
{
    dword now = TAP_GetTick();
    dword quiet = now - rate->lastTick;
    dword credit = rate->credit;
    char text[48];

    if (!rate->started || quiet >= LOG_RATE_CREDIT_MAX) {
        credit = LOG_RATE_CREDIT_MAX;
    } else {
        credit += quiet;
        if (credit > LOG_RATE_CREDIT_MAX) {
            credit = LOG_RATE_CREDIT_MAX;
        }
    }
    rate->started = 1;
    rate->lastTick = now;
    if (credit < LOG_RATE_COST) {
        rate->credit = credit;
        rate->suppressed++;
        return 0;
    }
    rate->credit = credit - LOG_RATE_COST;
    if (rate->suppressed > 0) {
        snprintf(text, sizeof text, "%lu similar lines suppressed",
                 (unsigned long)rate->suppressed);
        rate->suppressed = 0;
        LogWriteEntry(level, text);
    }
    return 1;
}

void LogWriteEntry(int level, const char *text)
{
    if (gLoggingLevel < level || text == NULL) {
        return;
    }
    if (ntNeedsEscape(text)) {
        ntEscape(logEscaped, sizeof logEscaped, text);
        text = logEscaped;
    }
    /* Within an event the entries after the first join those held for the
     * same file, without the two folder changes (each a look at the disk). */
    if (LogEntryHeldIn(gPluginFiles.settingsFolder, gPluginFiles.logFile, gPluginFiles.name, true,
                       5, text)) {
        return;
    }
    if (strcmp(HDD_TAP_GetCurrentDir(), gPluginFiles.settingsFolder) == 0) {
        LogEntry(gPluginFiles.logFile, gPluginFiles.name, true, 5, text);
        return;
    }
    HDD_TAP_PushDir();
    /* Not tested: with the folder missing the entry goes to the current one. */
    TAP_Hdd_ChangeDir(gPluginFiles.settingsFolder);
    LogEntry(gPluginFiles.logFile, gPluginFiles.name, true, 5, text);
    HDD_TAP_PopDir();
}

int kitLogLine(int level, const char *text)
{
    LogWriteEntry(level, text);
    return gLoggingLevel >= level;
}

int initialiseLanguage(void)
{
    int result;

    HDD_TAP_PushDir();
    HDD_ChangeDir(gPluginFiles.settingsFolder);
    result = LangLoadStrings(gPluginFiles.languageFile, gPluginFiles.languageCount, 0,
                             gPluginFiles.name);
    HDD_TAP_PopDir();
    return result;
}

/* Changes into the absolute folder, making each missing folder of its path
 * on the way. Returns 1 when it is the current folder. */
static int logMakeFolders(const char *folder)
{
    char name[LOG_FOLDER_NAME_MAX];

    if (!TAP_Hdd_ChangeDir("/")) {
        return 0;
    }
    for (const char *p = folder; *p != '\0';) {
        const char *end = strchr(p, '/');
        size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
        if (length >= sizeof name) {
            return 0;
        }
        memcpy(name, p, length);
        name[length] = '\0';
        p += end != NULL ? length + 1 : length;
        if (length == 0 || HDD_ChangeDir(name)) {
            continue;
        }
        TYPE_File made = TAP_Hdd_Create(name, ATTR_FOLDER);
        if (made != 0) {
            TAP_Hdd_Fclose(made);
        }
        if (!HDD_ChangeDir(name)) {
            return 0;
        }
    }
    return 1;
}

int initialiseSettingsFolder(void)
{
    const char *folder = gPluginFiles.settingsFolder;
    int present;

    HDD_TAP_PushDir();
    present = HDD_ChangeDir(folder);
    if (!present && logMakeFolders(folder)) {
        /* Written whatever the level: no settings file can have set one. */
        TAP_SPrint(logEntry, "Settings folder %s was missing: made it.", folder);
        LogEntry(gPluginFiles.logFile, gPluginFiles.name, true, 5, logEntry);
        present = 1;
    } else if (!present) {
        TAP_SPrint(logEntry,
                   "Settings folder %s is missing and cannot be made: no settings are saved, "
                   "no log is kept.",
                   folder);
        LogEntry("", gPluginFiles.name, true, 5, logEntry);
    }
    HDD_TAP_PopDir();
    return present;
}
