/* Logging and language start-up shared by both plug-ins: the running level,
 * the one line buffer every log site formats into, and the plug-in's files.
 * Each plug-in defines gPluginFiles; everything else lives in logging.cpp.
 * Log sites test gLoggingLevel before they format into logEntry, so that no
 * work is done for lines that are not written. */
#ifndef VORN_LOGGING_H
#define VORN_LOGGING_H

#include "kit.h"

#define LOG_ENTRY_SIZE 8096

typedef struct {
    const char *name;           /* "VornServer": console name and INI/language app name */
    const char *settingsFolder; /* "/ProgramFiles/Settings/VornServer" */
    const char *logFile;        /* "VornServer.log" */
    const char *languageFile;   /* "VornServer.lng" */
    dword languageCount;        /* number of language strings */
} PluginFiles;

extern const PluginFiles gPluginFiles; /* defined by each plug-in */
extern int gLoggingLevel;              /* running level: 0 writes nothing */
extern char logEntry[LOG_ENTRY_SIZE];  /* shared line buffer */

/* Writes text to the plug-in's log file and console when the running level
 * is at least level. The current folder is the same afterwards. */
void LogWriteEntry(int level, const char *text);

/* Makes the plug-in's settings folder when it is missing (each folder on
 * its way too) and says so on the console and in the new folder's log,
 * whatever the running level; when it cannot be made, says that on the
 * console. Returns 1 when the folder exists afterwards. The current
 * folder is the same afterwards. */
int initialiseSettingsFolder(void);

/* Loads the plug-in's language file from its settings folder. Returns the
 * load result: 0 when no strings were loaded, else where the file was found. */
int initialiseLanguage(void);

/* Formats one line into logEntry and writes it, only when it would be written. */
#define LOG(level, ...)                                   \
    do {                                                  \
        if (gLoggingLevel >= (level)) {                   \
            TAP_SPrint(logEntry, __VA_ARGS__);            \
            LogWriteEntry((level), logEntry);             \
        }                                                 \
    } while (0)

#endif
