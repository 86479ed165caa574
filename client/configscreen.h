/* Client settings and options screens, and the password keyboard of the
 * options screen. Opened from the main screen's blue, white and Ab keys,
 * which it tells through a callback when it closes;
 * the event dispatch hands keys and typed characters to the keyboard while
 * optKeyboardOnScreen is set. Only edit copies change until a save; a
 * save that fails leaves the screen open with a line saying so. */
#ifndef VORN_CLIENT_CONFIGSCREEN_H
#define VORN_CLIENT_CONFIGSCREEN_H

#include "tap.h"

extern int optKeyboardOnScreen;                     /* 1 while the password keyboard is open */

/* Told when a screen has closed (after a save or not), to redraw what
 * lies beneath. */
typedef void (*CfgClosed)(void);

/* Settings screen. */
void doConfigScreen(CfgClosed closed);
/* Options screen of one server. */
void optDoConfigScreen(int serverIndex, CfgClosed closed);
/* The keyboard has closed: takes its text as the new password. */
void optKeyboardFinished(void);

#endif
