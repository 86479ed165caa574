/* Logging and language start-up of a plug-in: owns gLoggingLevel and the
 * shared logEntry buffer. Every log line goes to the plug-in's log file in
 * its settings folder and to the console; the current folder is restored
 * afterwards because callers may be in the middle of a folder walk. */
#include "logging.h"

#include <string.h>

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
