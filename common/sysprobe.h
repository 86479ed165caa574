/* File and socket probes for the plug-ins' Linux calls, written with calls
 * that every C library of the box has. The stat family and fcntl are bound
 * to symbol versions of recent C libraries (2.33 and 2.28), which an older
 * box would refuse to load the plug-in for; access, opendir, readlink and
 * ioctl are as old as the C library itself. */
#ifndef VORN_SYSPROBE_H
#define VORN_SYSPROBE_H

/* 1 when something of that name exists, a dangling symbolic link included. */
int spPathExists(const char *path);
/* 1 when the path names a file that can be read and is neither a folder
 * nor a FIFO or socket. */
int spIsRegularFile(const char *path);
/* 1 when text can stand as a file name in a path (not empty, not "." or
 * "..", no "/"), else 0: names from the network go into paths only so. */
int spIsPlainName(const char *text);
/* Puts a socket into non-blocking mode; 0 on success, -1 on failure. */
int spSetNonBlocking(int socket);

#endif
