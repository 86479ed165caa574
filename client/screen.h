/* Client main screen: the list of known servers and its keys. */
#ifndef VORN_CLIENT_SCREEN_H
#define VORN_CLIENT_SCREEN_H

#include "tap.h"

/* Opens the main screen on a new key level; nothing when already open. */
void displayScreen(void);
/* Rebuilds the menu (title, lines, buttons) without showing it. */
void buildScreen(void);

#endif
