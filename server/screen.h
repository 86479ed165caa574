/* Server main screen: the list of services with their status icons and
 * the keys that start, stop and exclude them. Opened by the event dispatch
 * (play-list key, launcher); the settings screen rebuilds it when it
 * closes. Line i always shows service i: the keys act on the line index. */
#ifndef VORN_SERVER_SCREEN_H
#define VORN_SERVER_SCREEN_H

#include "kit.h"

extern int scrOpen;           /* 1 while the main screen (or the settings over it) is open */

void displayScreen(void);
void buildScreen(void);
const TYPE_GrData *getIcon(int bypass, int status);

dword keypressExit(dword keyCode, dword state, dword keyIndex);
dword keypressGeneric(dword keyCode, dword state, dword keyIndex);
dword keypressStartServer(dword keyCode, dword state, dword keyIndex);
dword keypressStopServer(dword keyCode, dword state, dword keyIndex);
dword keypressLoadConfiguration(dword keyCode, dword state, dword keyIndex);

#endif
