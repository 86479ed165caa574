/* Client main screen: the list of known servers and its keys. Opened by
 * the event dispatch (Sat key, launcher sub-code 2), rebuilt by the
 * settings screens when they close. The server list is a snapshot of the
 * table and changes only by its reload key or a rebuild; the share lines of
 * the highlighted server follow their results. */
#ifndef VORN_CLIENT_SCREEN_H
#define VORN_CLIENT_SCREEN_H

#include "tap.h"

/* Opens the main screen on a new key level; nothing when already open. */
void displayScreen(void);
/* Rebuilds the menu (title, lines, buttons) without showing it. */
void buildScreen(void);
/* On every idle event: the shares shown follow their results. */
void scnIdle(void);

#endif
