/* Logging and language start-up of a plug-in: owns gLoggingLevel and the
 * shared logEntry buffer. Every log line goes to the plug-in's log file in
 * its settings folder and to the console; the current folder is restored
 * afterwards because callers may be in the middle of a folder walk. At
 * start the settings folder is made when it is missing, so that the log
 * and the settings screens' saves have their place. */
#include "logging.h"

#include <string.h>

#define LOG_FOLDER_NAME_MAX 64      /* one folder of the settings folder's path */

int gLoggingLevel = 0;              /* running level; the settings set it at start */
char logEntry[LOG_ENTRY_SIZE];      /* the one line buffer of every log site */

void LogWriteEntry(int level, const char *text)
{
    if (gLoggingLevel < level) {
        return;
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
