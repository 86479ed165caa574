/* File and socket probes without the stat family and fcntl; see sysprobe.h
 * for why. Used by the script runners and the socket set-up of both
 * plug-ins. */
#include "sysprobe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int spIsPlainName(const char *text)
{
    if (text == NULL || text[0] == '\0') {
        return 0;
    }
    if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0) {
        return 0;
    }
    return strchr(text, '/') == NULL ? 1 : 0;
}

int spPathExists(const char *path)
{
    char target[1];

    if (access(path, F_OK) == 0) {
        return 1;
    }
    return readlink(path, target, sizeof target) >= 0 ? 1 : 0;
}

int spIsRegularFile(const char *path)
{
    DIR *folder = opendir(path);
    int fd;
    int seekable;

    if (folder != NULL) {
        closedir(folder);
        return 0;
    }
    /* A folder that cannot be opened fails with EACCES, not ENOTDIR. */
    if (errno != ENOTDIR) {
        return 0;
    }
    /* Opened without waiting, a FIFO shows itself by refusing to seek;
     * a shell reading one would wait for a writer for ever. */
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    seekable = lseek(fd, 0, SEEK_END) != (off_t)-1;
    close(fd);
    return seekable;
}

int spSetNonBlocking(int socket)
{
    int on = 1;

    return ioctl(socket, FIONBIO, &on) == 0 ? 0 : -1;
}
