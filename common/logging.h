/* Logging and language start-up shared by both plug-ins: the running level,
 * the one line buffer every log site formats into, and the plug-in's files.
 * Each plug-in defines gPluginFiles; everything else lives in logging.cpp.
 * Log sites test gLoggingLevel before they format into logEntry, so that no
 * work is done for lines that are not written. Each LOG site keeps a small
 * rate of its own (LogRate): past it, lines are counted instead of formatted
 * and written, so no peer can make one place of the code fill the disk. */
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

/* A log site's rate: LOG_RATE_BURST lines at once, then LOG_RATE_PER_SECOND
 * lines a second; the lines past it are counted, and the site's next line
 * that is written comes after "N similar lines suppressed". */
#define LOG_RATE_PER_SECOND 10
#define LOG_RATE_BURST 50   /* a start or one busy event of 16 peers */

typedef struct {
    dword lastTick;   /* tick of the site's last line */
    dword credit;     /* ticks of credit; a line costs a tenth of a second */
    dword suppressed; /* lines counted, not written, since the last one */
    int started;      /* 0 until the site's first line */
} LogRate;

/* Writes text to the plug-in's log file and console when the running level
 * is at least level, its control characters written as "\xHH" so that no
 * text from the network starts a line. The current folder is the same
 * afterwards. */
void LogWriteEntry(int level, const char *text);

/* Makes the plug-in's settings folder when it is missing (each folder on
 * its way too) and says so on the console and in the new folder's log,
 * whatever the running level; when it cannot be made, says that on the
 * console. Returns 1 when the folder exists afterwards. The current
 * folder is the same afterwards. */
int initialiseSettingsFolder(void);

/* 1 when a line of the site may be written now (after the count of lines it
 * suppressed, when there were any); 0 when the line is counted instead. */
int logRateAdmit(LogRate *rate, int level);

/* Loads the plug-in's language file from its settings folder. Returns the
 * load result: 0 when no strings were loaded, else where the file was found. */
int initialiseLanguage(void);

/* Formats one line into logEntry and writes it, only when it would be
 * written and its site is within its rate. */
#define LOG(level, ...)                                                    \
    do {                                                                   \
        static LogRate logSiteRate;                                        \
        if (gLoggingLevel >= (level) && logRateAdmit(&logSiteRate, (level))) { \
            TAP_SPrint(logEntry, __VA_ARGS__);                             \
            LogWriteEntry((level), logEntry);                              \
        }                                                                  \
    } while (0)

#endif
