/* Plug-in file headers: HDD_TAP_GetInfo turns a plug-in file's name into
 * the Linux path the firmware reads and copies the header's fields. A name
 * is taken as a firmware path first; the firmware's plug-in table holds the
 * Linux paths the plug-ins were loaded from, which may lie off the disk, so
 * an absolute name that is no file of the disk is tried as it stands. */
#include "kit_fw.h"
#include "kit_internal.h"

#include <string.h>

static void tapInfoText(char *dst, const char *src, size_t size)
{
    memcpy(dst, src, size);
    dst[size - 1] = '\0';
}

bool HDD_TAP_GetInfo(const char *fileName, tTAPInfo *info, void *reserved)
{
    (void)reserved;
    char path[KIT_PATH_MAX];
    TYPE_TapHeader header;
    if (fileName == nullptr || info == nullptr) {
        return false;
    }
    bool found = ConvertPathType(fileName, path, 2) && kitFwReadTapHeader(path, &header);
    if (!found && (fileName[0] != '/' || !kitFwReadTapHeader(fileName, &header))) {
        return false;
    }
    TAP_MemSet(info, 0, sizeof *info);
    info->tapId = header.tapId;
    info->headerVersion = header.headerVersion;
    tapInfoText(info->name, header.name, sizeof info->name);
    tapInfoText(info->description, header.description, sizeof info->description);
    tapInfoText(info->version, header.version, sizeof info->version);
    tapInfoText(info->author, header.author, sizeof info->author);
    tapInfoText(info->buildDate, header.buildDate, sizeof info->buildDate);
    return true;
}
