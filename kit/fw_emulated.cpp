/* The kit's firmware seam for the emulated firmware: each call forwards to
 * the FW_ internals that libtap exports beside the TAP calls (fw_kit.h).
 * The plug-ins built for the tests and pvrsim use this build. */
#include "fw_kit.h"
#include "kit_fw.h"

const char *kitFwCurrentDir(void)
{
    return FW_CurrentDir();
}

bool kitFwMacAddress(byte mac[6])
{
    const byte *fw = FW_MacAddress();
    if (fw == nullptr) {
        return false;
    }
    for (int i = 0; i < 6; i++) {
        mac[i] = fw[i];
    }
    return true;
}

dword kitFwBootReason(void)
{
    return FW_BootReason();
}

dword kitFwUptime(void)
{
    return FW_Uptime();
}

const char *kitFwFirmwareDatPath(void)
{
    return FW_FirmwareDatPath();
}

tTAPTableEntry *kitFwTapTable(void)
{
    return FW_TapTable();
}

dword kitFwCurrentTapId(void)
{
    return FW_CurrentTapId();
}

int kitFwSendEvent(dword tapId, word event, dword param1, dword param2)
{
    return FW_SendEvent(tapId, event, param1, param2);
}

bool kitFwFilePath(TYPE_File file, char *linuxPath, dword size)
{
    return FW_FilePath(file, linuxPath, size);
}

void kitFwStopPlaying(void)
{
    FW_StopPlaying();
}

bool kitFwReadTapHeader(const char *linuxPath, TYPE_TapHeader *out)
{
    return FW_ReadTapHeader(linuxPath, out);
}
