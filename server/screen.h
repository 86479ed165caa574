/* Server main screen: the list of services with their status icons and
 * the keys that start, stop and exclude them. Opened by the event dispatch
 * (play-list key, launcher); the settings screen rebuilds it when it
 * closes. Line i always shows service i: the keys act on the line index. */
#ifndef VORN_SERVER_SCREEN_H
#define VORN_SERVER_SCREEN_H

#include "keyhandler.h"
#include "kit.h"

/* Opens the screen (nothing when it is open); exitTap is the exit button's
 * handler, which ends the plug-in. */
void displayScreen(KeyHandler exitTap);
void buildScreen(void);
/* Takes the menu off the screen when it is open; the exit steps call it. */
void scrClose(void);

#endif
