/* File and socket probes without the stat family and fcntl; see sysprobe.h
 * for why. Used by the script runners and the socket set-up of both
 * plug-ins. */
#include "sysprobe.h"

#include <dirent.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

    if (folder != NULL) {
        closedir(folder);
        return 0;
    }
    /* A folder that cannot be opened fails with EACCES, not ENOTDIR. */
    return errno == ENOTDIR && access(path, F_OK) == 0 ? 1 : 0;
}

int spSetNonBlocking(int socket)
{
    int on = 1;

    return ioctl(socket, FIONBIO, &on) == 0 ? 0 : -1;
}
