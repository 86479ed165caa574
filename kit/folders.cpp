/* Folders: the firmware's current folder as the kit sees it and the stack
 * of 16 saved folders (gDirStack). Every kit operation that changes folder
 * brackets the change with a push and a pop, so callers find their folder
 * unchanged. Relative names are resolved here, because the firmware's
 * change call takes absolute folders only. */
#include "kit_fw.h"
#include "kit_internal.h"

#include <string.h>

#define DIR_STACK_SIZE 16

static char gDirStack[DIR_STACK_SIZE][KIT_PATH_MAX]; /* saved firmware folders */
static int gDirStackDepth = 0;                       /* entries in use */

const char *HDD_TAP_GetCurrentDir(void)
{
    const char *dir = kitFwCurrentDir();
    return dir != nullptr ? dir : "/";
}

bool HDD_TAP_PushDir(void)
{
    if (gDirStackDepth >= DIR_STACK_SIZE) {
        return false;
    }
    kitCopy(gDirStack[gDirStackDepth], HDD_TAP_GetCurrentDir(), KIT_PATH_MAX);
    gDirStackDepth++;
    return true;
}

void HDD_TAP_PopDir(void)
{
    if (gDirStackDepth == 0) {
        return;
    }
    gDirStackDepth--;
    TAP_Hdd_ChangeDir(gDirStack[gDirStackDepth]);
}

/* Appends one path component to an absolute folder, resolving "." and "..";
 * false when the result does not fit. */
static bool dirAppendComponent(char *abs, const char *component, size_t length)
{
    if (length == 0 || (length == 1 && component[0] == '.')) {
        return true;
    }
    size_t used = strlen(abs);
    if (length == 2 && component[0] == '.' && component[1] == '.') {
        char *slash = strrchr(abs, '/');
        if (slash == abs) {
            abs[1] = '\0'; /* ".." at the root stays at the root */
        } else if (slash != nullptr) {
            *slash = '\0';
        }
        return true;
    }
    size_t sep = (used == 1) ? 0 : 1; /* the root already ends in "/" */
    if (used + sep + length + 1 > KIT_PATH_MAX) {
        return false;
    }
    if (sep != 0) {
        abs[used++] = '/';
    }
    memcpy(abs + used, component, length);
    abs[used + length] = '\0';
    return true;
}

bool HDD_ChangeDir(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    char abs[KIT_PATH_MAX];
    kitCopy(abs, path[0] == '/' ? "/" : HDD_TAP_GetCurrentDir(), sizeof abs);
    size_t used = strlen(abs);
    while (used > 1 && abs[used - 1] == '/') {
        abs[--used] = '\0';
    }
    const char *p = path;
    while (*p != '\0') {
        const char *end = strchr(p, '/');
        size_t length = end != nullptr ? (size_t)(end - p) : strlen(p);
        if (!dirAppendComponent(abs, p, length)) {
            return false;
        }
        p += length;
        if (*p == '/') {
            p++;
        }
    }
    return TAP_Hdd_ChangeDir(abs);
}

bool kitChangeOrCreateDir(const char *name)
{
    if (HDD_ChangeDir(name)) {
        return true;
    }
    TYPE_File folder = TAP_Hdd_Create(name, ATTR_FOLDER);
    if (folder != 0) {
        TAP_Hdd_Fclose(folder);
    }
    return HDD_ChangeDir(name);
}
