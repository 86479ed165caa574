/* Server settings screen: shows the edit copies of the settings as display
 * texts and edits them by stepping, digit entry and the name keyboard.
 * Opened from the main screen's blue key; it returns to the main screen
 * by rebuilding it from the service table, without running the scripts. */
#ifndef VORN_SERVER_CONFIGSCREEN_H
#define VORN_SERVER_CONFIGSCREEN_H

#include "tap.h"

#define CFG_TEXT_SIZE 64
#define CFG_DIGIT_TICKS 500          /* a digit within 5 s extends the number */

extern char mStrPVRName[CFG_TEXT_SIZE];
extern char mStrBroadcastPort[CFG_TEXT_SIZE];
extern char mStrBroadcastFrequency[CFG_TEXT_SIZE];
extern char mStrServerPort[CFG_TEXT_SIZE];
extern char mStrLogging[CFG_TEXT_SIZE];
extern int lastTick;                 /* tick of the last digit, 0 after a step */

void doConfigScreen(void);
void updateConfigStrings(int redraw);

dword cfgKeyConfigExit(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigChange(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigGeneric(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigKeyboard(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigPort(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigSave(dword keyCode, dword state, dword keyIndex);
dword cfgKeyConfigReload(dword keyCode, dword state, dword keyIndex);

#endif
