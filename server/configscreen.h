/* Server settings screen: shows the edit copies of the settings as display
 * texts and edits them by stepping, digit entry and the name keyboard.
 * Opened from the main screen's blue key; it returns to the main screen
 * through its closed callback, without running the scripts. */
#ifndef VORN_SERVER_CONFIGSCREEN_H
#define VORN_SERVER_CONFIGSCREEN_H

#include "tap.h"

#define CFG_TEXT_SIZE 64
#define CFG_KEYBOARD_SIZE 128

/* Told when the settings screen closes (after a save or not). */
typedef void (*CfgClosed)(void);

void doConfigScreen(CfgClosed closed);
/* Rebuilds the display texts; with redraw 1 also the menu's value column. */
void updateConfigStrings(int redraw);
/* 1 while the name keyboard is open: it takes every key event. */
int cfgKeyboardOpen(void);
/* Hands one key event to the name keyboard; when it ends, the edit goes
 * into the edit copy of the name. 0. */
dword cfgKeyboardEvent(word event, dword param1, dword param2);

#endif
