/* Server main screen: the list of services with their status icons and
 * the keys that start, stop and exclude them. Opened by the event dispatch
 * (play-list key, launcher); the settings screen rebuilds it when it
 * closes. Line i always shows service i: the keys act on the line index. */
#ifndef VORN_SERVER_SCREEN_H
#define VORN_SERVER_SCREEN_H

#include "keyhandler.h"
#include "kit.h"

/* Opens the screen (nothing when it is open) once its status run is done;
 * exitTap is the exit button's handler, which ends the plug-in. */
void displayScreen(KeyHandler exitTap);
/* Keys pressed while the screen waits for its status run are held, up to
 * SCR_HELD_KEYS, and handled in order once it shows, as the firmware held
 * them while a run kept the box busy. 1 when the key was taken so. */
int scrHoldKey(dword keyValue, dword param2);
void buildScreen(void);
/* Takes the menu off the screen when it is open; the exit steps call it. */
void scrClose(void);

#endif
