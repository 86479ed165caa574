/* Server lifecycle: the plug-in's identity, its start-up, the event
 * dispatch and the exit steps. TAP_Main and TAP_EventHandler are called by
 * the firmware on its one thread; the screens call keypressExitTAP and read
 * the keyboard state. The exit steps may run more than once (exit button
 * then stop event), so every handle they close is marked closed. */
#ifndef VORN_SERVER_MAIN_H
#define VORN_SERVER_MAIN_H

#include "tap.h"

#define MAIN_KEYBOARD_SIZE 128

extern int commanderExitFlag;                        /* 1 once the launcher asked us to end */
extern int keyboardOnScreen;                         /* 1 while the name keyboard is open */
extern char tempKeyboardValue[MAIN_KEYBOARD_SIZE];   /* text the keyboard edits */

void exitRoutine(void);
/* Exit button of the main screen; always 0. */
dword keypressExitTAP(dword keyCode, dword state, dword keyIndex);
void freeAllMem(void);

#endif
