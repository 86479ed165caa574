/* Log entries: one line appended to a file in the current folder and, on
 * request, echoed to the box's console. The last log file and the console
 * stay open between entries. The file is reopened when the entry's path
 * changes (another folder or name) or when the open file is no longer where
 * it was (the user deleted or renamed it; /proc/self/fd tells, without the
 * newer C library's stat); a failed write closes it.
 * The console is the first of /dev/pts/0..19 that opens; it is opened
 * without becoming the controlling terminal and without blocking, so a
 * console nobody reads cannot stall the firmware's one thread, and it is
 * looked for again after a write fails for another reason than a full
 * terminal. Both are closed when the plug-in is unloaded.
 * Between LogHold and LogRelease (the plug-in's event handler around each
 * event) whole entries are gathered and written at the release, one write
 * to the file and one to the console for all of them, in the same bytes as
 * entry by entry; a busy log then costs a few system calls an event rather
 * than six an entry. Outside a hold every entry is written at once.
 * Bounds, as a peer on the network may cause any number of entries: a log
 * file grows to LOG_FILE_MAX bytes, then the entry that would pass that
 * turns it into NAME.1 (replacing an older one) and starts NAME afresh,
 * so one log never takes more than twice that on the disk. An entry that
 * repeats the one before it (same file, name, echo and text) within a
 * second of its last repeat is not written but counted; the count goes out
 * as one entry "last message repeated N times" once a second while the
 * burst lasts and before the next other entry, so a flood of one line
 * costs a line a second. */
#include "kit_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define LOG_CONSOLE_PIECE 510   /* longest piece of text in one console write */
#define LOG_CONSOLE_TTYS 20
#define LOG_LINE_MAX 2048       /* longer entries are written in several calls */
#define LOG_FILE_MAX (512 * 1024)   /* bytes of one log file before it is turned over */
#define LOG_REPEAT_TEXT 512     /* entries longer than that are always written */

/* The open log file: its path and identity when opened. */
static int logFileFd = -1;
static char logFilePath[KIT_PATH_MAX];   /* as the entry named it */
static char logFileWhere[KIT_PATH_MAX];  /* where the kernel saw it when opened */
static size_t logFileSize = 0;           /* its bytes so far */
static int logConsoleFd = -1;

/* Entries held for the release: file bytes for one path, console bytes. */
#define LOG_HOLD_SIZE 8192    /* a busy event's lines in one write */
static int logHoldDepth = 0;
static char logHeldPath[KIT_PATH_MAX];       /* the file the held bytes go to */
static char logHeldFile[LOG_HOLD_SIZE];
static size_t logHeldFileUsed = 0;
static char logHeldConsole[LOG_HOLD_SIZE];
static size_t logHeldConsoleUsed = 0;

static void logFlushFile(void);
static void logFlushConsole(void);

static void logCloseFile(void)
{
    if (logFileFd >= 0) {
        close(logFileFd);
        logFileFd = -1;
    }
    logFilePath[0] = '\0';
}

/* The firmware's clock, read once for each entry: its second counts the
 * entry's repeats and stamps its line. A release reads it only while a
 * count of repeats waits, so an event that logs nothing never reads it. */
typedef struct {
    word mjd;
    byte hour;
    byte minute;
    byte second;
} LogClock;

static LogClock logClockNow(void)
{
    LogClock clock = {0, 0, 0, 0};
    TAP_GetTime(&clock.mjd, &clock.hour, &clock.minute, &clock.second);
    return clock;
}

static void logWriteRepeats(const LogClock *clock);
static bool logRepeatsPending(void);

__attribute__((destructor)) static void logCloseAll(void)
{
    if (logRepeatsPending()) {
        LogClock clock = logClockNow();
        logWriteRepeats(&clock);
    }
    logFlushFile();
    logFlushConsole();
    logHoldDepth = 0;
    logCloseFile();
    if (logConsoleFd >= 0) {
        close(logConsoleFd);
        logConsoleFd = -1;
    }
}

/* Time format 5 is "YYYY-MM-DD hh:mm:ss"; 0 and every other format give no
 * stamp. MJD 0 (a firmware without a date) prints the date as zeros. The
 * text of the last second is kept: a busy log writes many lines a second. */
static void logTimeStamp(int timeFormat, const LogClock *clock, char *stamp, size_t size)
{
    static word lastMjd = 0;
    static byte lastHour = 0xFF, lastMinute = 0, lastSecond = 0;
    static char lastStamp[32];   /* room for any field values */
    stamp[0] = '\0';
    if (timeFormat != 5) {
        return;
    }
    word mjd = clock->mjd;
    byte hour = clock->hour, minute = clock->minute, second = clock->second;
    if (mjd != lastMjd || hour != lastHour || minute != lastMinute || second != lastSecond) {
        word year = 0;
        byte month = 0, day = 0, weekDay = 0;
        if (mjd != 0) {
            TAP_ExtractMjd(mjd, &year, &month, &day, &weekDay);
        }
        snprintf(lastStamp, sizeof lastStamp, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                 hour, minute, second);
        lastMjd = mjd;
        lastHour = hour;
        lastMinute = minute;
        lastSecond = second;
    }
    kitCopy(stamp, lastStamp, size);
}

/* False when a write fails; errno tells why. */
static bool logWriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= (size_t)n;
    }
    return true;
}

/* Where the kernel says an open descriptor's file is now ("" when it cannot
 * tell): another name after a rename, " (deleted)" added after a delete. */
static void logWhereIs(int fd, char *where, size_t size)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, where, size - 1);
    where[n > 0 ? n : 0] = '\0';
}

/* The log file for path, open for appending: the one kept open while path
 * still names it, else a fresh one. Without /proc every entry opens it. */
/* True when the open log file is path's and still where it was. */
static bool logFileStillThere(const char *path)
{
    if (logFileFd < 0 || strcmp(path, logFilePath) != 0) {
        return false;
    }
    char where[KIT_PATH_MAX];
    logWhereIs(logFileFd, where, sizeof where);
    return where[0] != '\0' && strcmp(where, logFileWhere) == 0;
}

static int logOpenPath(const char *path)
{
    if (logFileStillThere(path)) {
        return logFileFd;
    }
    logCloseFile();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);   /* the box's C library has no fstat */
    logFileSize = end > 0 ? (size_t)end : 0;
    logFileFd = fd;
    kitCopy(logFilePath, path, sizeof logFilePath);
    logWhereIs(fd, logFileWhere, sizeof logFileWhere);
    return fd;
}

/* The log file for path with room for length more bytes: a full one is
 * turned over to NAME.1 first. */
static int logOpenFile(const char *path, size_t length)
{
    int fd = logOpenPath(path);
    if (fd < 0 || logFileSize == 0 || logFileSize + length <= LOG_FILE_MAX) {
        return fd;
    }
    char older[KIT_PATH_MAX + 2];
    snprintf(older, sizeof older, "%s.1", path);
    logCloseFile();
    if (rename(path, older) != 0) {
        unlink(path);   /* no room for the older half: the bound comes first */
    }
    return logOpenPath(path);
}

/* Writes whole lines to the log file at path; closes it when that fails. */
static void logWriteFile(const char *path, const char *data, size_t length)
{
    int fd = logOpenFile(path, length);
    if (fd < 0) {
        return;
    }
    if (!logWriteAll(fd, data, length)) {
        logCloseFile();
        return;
    }
    logFileSize += length;
}

static void logFlushFile(void)
{
    if (logHeldFileUsed > 0) {
        logWriteFile(logHeldPath, logHeldFile, logHeldFileUsed);
        logHeldFileUsed = 0;
    }
}

/* True when the line was taken into the held bytes of path. */
static bool logHoldLine(const char *path, const char *line, size_t length)
{
    if (logHoldDepth == 0 || length > LOG_HOLD_SIZE) {
        return false;
    }
    if (logHeldFileUsed > 0 &&
        (strcmp(path, logHeldPath) != 0 || logHeldFileUsed + length > LOG_HOLD_SIZE)) {
        logFlushFile();
    }
    if (logHeldFileUsed == 0) {
        kitCopy(logHeldPath, path, sizeof logHeldPath);
    }
    memcpy(logHeldFile + logHeldFileUsed, line, length);
    logHeldFileUsed += length;
    return true;
}

/* The Linux path of fileName in a firmware folder; false when it does not fit. */
static bool logPathIn(const char *dir, const char *fileName, char *path, size_t size)
{
    static const char mount[] = KIT_DISK_MOUNT;
    size_t mountLength = sizeof mount - 1;
    size_t dirLength = strlen(dir);
    size_t sepLength = (dirLength > 0 && dir[dirLength - 1] == '/') ? 0 : 1;
    size_t nameLength = strlen(fileName);
    if (mountLength + dirLength + sepLength + nameLength >= size) {
        return false;
    }
    char *p = path;
    memcpy(p, mount, mountLength);
    p += mountLength;
    memcpy(p, dir, dirLength);
    p += dirLength;
    memcpy(p, "/", sepLength);
    p += sepLength;
    memcpy(p, fileName, nameLength + 1);
    return true;
}

static void logToFile(const char *path, const char *stamp, const char *text)
{
    /* One write for the whole line when it fits, so that a reader never
     * sees half an entry. */
    size_t stampLength = strlen(stamp);
    size_t textLength = strlen(text);
    if (stampLength + textLength + 2 <= LOG_LINE_MAX) {
        char line[LOG_LINE_MAX];
        memcpy(line, stamp, stampLength);
        memcpy(line + stampLength, text, textLength);
        memcpy(line + stampLength + textLength, "\r\n", 2);
        size_t length = stampLength + textLength + 2;
        if (!logHoldLine(path, line, length)) {
            logWriteFile(path, line, length);
        }
        return;
    }
    /* Held lines go first, so that the file keeps the order of the entries. */
    if (logHeldFileUsed > 0) {
        logFlushFile();
    }
    int fd = logOpenFile(path, stampLength + textLength + 2);
    if (fd < 0) {
        return;
    }
    if (!(logWriteAll(fd, stamp, stampLength) && logWriteAll(fd, text, textLength) &&
          logWriteAll(fd, "\r\n", 2))) {
        logCloseFile();
        return;
    }
    logFileSize += stampLength + textLength + 2;
}

/* Bytes to the console (pieces, each with its NUL). */
static void logConsoleWrite(const char *data, size_t length)
{
    char path[32];
    for (int i = 0; logConsoleFd < 0 && i < LOG_CONSOLE_TTYS; i++) {
        snprintf(path, sizeof path, "/dev/pts/%d", i);
        logConsoleFd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (logConsoleFd < 0) {
        return;
    }
    if (!logWriteAll(logConsoleFd, data, length) && errno != EAGAIN) {
        /* Not tested: a console that went away is looked for again next time. */
        close(logConsoleFd);
        logConsoleFd = -1;
    }
}

static void logFlushConsole(void)
{
    if (logHeldConsoleUsed > 0) {
        logConsoleWrite(logHeldConsole, logHeldConsoleUsed);
        logHeldConsoleUsed = 0;
    }
}

/* One piece to the console, with its NUL, as the box's console expects;
 * held while a hold lasts. */
static void logConsolePiece(const char *piece, size_t length)
{
    if (logHoldDepth == 0) {
        logConsoleWrite(piece, length + 1);
        return;
    }
    if (logHeldConsoleUsed + length + 1 > LOG_HOLD_SIZE) {
        logFlushConsole();
    }
    memcpy(logHeldConsole + logHeldConsoleUsed, piece, length + 1);
    logHeldConsoleUsed += length + 1;
}

/* True when text is well-formed UTF-8 holding at least one multi-byte
 * character; only then is it converted. */
static bool logIsUtf8(const unsigned char *text)
{
    bool multiByte = false;
    while (*text != 0) {
        unsigned char c = *text;
        int follow = 0;
        if (c < 0x80) {
            text++;
            continue;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
            follow = 3;
        } else {
            return false;
        }
        for (int i = 1; i <= follow; i++) {
            if ((text[i] & 0xC0) != 0x80) {
                return false;
            }
        }
        text += follow + 1;
        multiByte = true;
    }
    return multiByte;
}

static void logConsoleText(const char *text)
{
    char piece[LOG_CONSOLE_PIECE + 1];
    size_t used = 0;
    bool convert = logIsUtf8((const unsigned char *)text);
    const unsigned char *p = (const unsigned char *)text;
    while (*p != 0) {
        unsigned int c = *p++;
        if (convert && c >= 0x80) {
            int follow = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
            c &= follow == 1 ? 0x1F : follow == 2 ? 0x0F : 0x07;
            for (int i = 0; i < follow; i++) {
                c = (c << 6) | (*p++ & 0x3F);
            }
            if (c > 0xFF) {
                continue; /* not in ISO 8859-1 */
            }
        }
        piece[used++] = (char)c;
        if (used == LOG_CONSOLE_PIECE) {
            piece[used] = '\0';
            logConsolePiece(piece, used);
            used = 0;
        }
    }
    if (used > 0) {
        piece[used] = '\0';
        logConsolePiece(piece, used);
    }
}

/* One entry, written; path is the log file's Linux path, or null for none. */
static void logWriteEntry(const char *path, const char *programName, bool echo, int timeFormat,
                          const LogClock *clock, const char *text)
{
    char stamp[48];
    logTimeStamp(timeFormat, clock, stamp, sizeof stamp - 1);
    if (stamp[0] != '\0') {
        strcat(stamp, " ");
    }
    if (path != nullptr) {
        logToFile(path, stamp, text);
    }
    if (!echo) {
        return;
    }
    if (stamp[0] != '\0') {
        logConsolePiece(stamp, strlen(stamp));
    }
    if (programName != nullptr && programName[0] != '\0') {
        char name[LOG_CONSOLE_PIECE + 1];
        size_t length = strlen(programName);
        if (length > LOG_CONSOLE_PIECE - 2) {
            length = LOG_CONSOLE_PIECE - 2;
        }
        memcpy(name, programName, length);
        memcpy(name + length, ": ", 3);
        logConsolePiece(name, length + 2);
    }
    logConsoleText(text);
    logConsolePiece("\n", 1);
}

/* The entry before, for the counting of repeats. */
static struct {
    bool valid;
    char path[KIT_PATH_MAX];            /* "" for none */
    char programName[64];
    bool echo;
    int timeFormat;
    char text[LOG_REPEAT_TEXT + 1];
    unsigned long lastSeen;             /* second of its last repeat */
    unsigned long countSecond;          /* second the count began */
    unsigned long repeats;              /* not written yet */
} logLast;

static bool logRepeatsPending(void)
{
    return logLast.repeats > 0;
}

/* The clock as a count of seconds. */
static unsigned long logSeconds(const LogClock *clock)
{
    return ((unsigned long)clock->mjd * 24 + clock->hour) * 3600 +
           (unsigned long)clock->minute * 60 + clock->second;
}

static void logWriteRepeats(const LogClock *clock)
{
    if (logLast.repeats == 0) {
        return;
    }
    char text[64];
    snprintf(text, sizeof text, "last message repeated %lu times", logLast.repeats);
    logLast.repeats = 0;
    logWriteEntry(logLast.path[0] != '\0' ? logLast.path : nullptr, logLast.programName,
                  logLast.echo, logLast.timeFormat, clock, text);
}

/* A burst that has ended, or lasted a second, says how long it was. */
static void logWriteRepeatsDue(const LogClock *clock)
{
    if (logLast.repeats > 0 && logSeconds(clock) != logLast.countSecond) {
        logWriteRepeats(clock);
    }
}

/* True when the entry repeats the one before within its burst, into the
 * same file (one deleted or turned over since starts anew). */
static bool logIsRepeat(const char *path, const char *programName, bool echo, int timeFormat,
                        const char *text, unsigned long now)
{
    return logLast.valid && now - logLast.lastSeen <= 1 && logLast.echo == echo &&
           logLast.timeFormat == timeFormat && strcmp(logLast.text, text) == 0 &&
           strcmp(logLast.path, path != nullptr ? path : "") == 0 &&
           strcmp(logLast.programName, programName != nullptr ? programName : "") == 0 &&
           (path == nullptr || (logHoldDepth > 0 && logHeldFileUsed > 0 &&
                                strcmp(path, logHeldPath) == 0) ||
            logFileStillThere(path));
}

static void logRemember(const char *path, const char *programName, bool echo, int timeFormat,
                        const char *text, unsigned long now)
{
    size_t programLength = programName != nullptr ? strlen(programName) : 0;
    logLast.valid = strlen(text) <= LOG_REPEAT_TEXT && programLength < sizeof logLast.programName;
    if (!logLast.valid) {
        return;
    }
    kitCopy(logLast.path, path != nullptr ? path : "", sizeof logLast.path);
    kitCopy(logLast.programName, programName != nullptr ? programName : "",
            sizeof logLast.programName);
    kitCopy(logLast.text, text, sizeof logLast.text);
    logLast.echo = echo;
    logLast.timeFormat = timeFormat;
    logLast.lastSeen = now;
}

/* One entry, or one more repeat of the entry before. */
static void logEntryAt(const char *path, const char *programName, bool echo, int timeFormat,
                       const char *text)
{
    LogClock clock = logClockNow();
    unsigned long now = logSeconds(&clock);
    if (logIsRepeat(path, programName, echo, timeFormat, text, now)) {
        logLast.lastSeen = now;
        logWriteRepeatsDue(&clock);
        if (logLast.repeats == 0) {
            logLast.countSecond = now;
        }
        logLast.repeats++;
        return;
    }
    logWriteRepeats(&clock);
    logRemember(path, programName, echo, timeFormat, text, now);
    logWriteEntry(path, programName, echo, timeFormat, &clock, text);
}

void LogEntry(const char *fileName, const char *programName, bool echo, int timeFormat,
              const char *text)
{
    if (text == nullptr) {
        return;
    }
    /* A path too long for the kit skips the file; the console still gets the entry. */
    char path[KIT_PATH_MAX];
    bool toFile = fileName != nullptr && fileName[0] != '\0' &&
                  logPathIn(HDD_TAP_GetCurrentDir(), fileName, path, sizeof path);
    logEntryAt(toFile ? path : nullptr, programName, echo, timeFormat, text);
}

bool LogEntryHeldIn(const char *folder, const char *fileName, const char *programName, bool echo,
                    int timeFormat, const char *text)
{
    char path[KIT_PATH_MAX];
    if (text == nullptr || logHoldDepth == 0 || logHeldFileUsed == 0 ||
        !logPathIn(folder, fileName, path, sizeof path) || strcmp(path, logHeldPath) != 0) {
        return false;
    }
    logEntryAt(path, programName, echo, timeFormat, text);
    return true;
}

void LogHold(void)
{
    logHoldDepth++;
}

void LogFlush(void)
{
    logFlushFile();
    logFlushConsole();
}

void LogRelease(void)
{
    if (logHoldDepth > 0 && --logHoldDepth == 0) {
        /* The clock only for a count that may be due: nearly every event
         * has none, and the release ends every event. */
        if (logRepeatsPending()) {
            LogClock clock = logClockNow();
            logWriteRepeatsDue(&clock);
        }
        LogFlush();
    }
}
