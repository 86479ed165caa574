/* Client settings and options screens, and the password keyboard of the
 * options screen. Opened from the main screen's blue, white and Ab keys;
 * the event dispatch hands keys and typed characters to the keyboard while
 * optKeyboardOnScreen is set. Only edit copies change until a save. */
#ifndef VORN_CLIENT_CONFIGSCREEN_H
#define VORN_CLIENT_CONFIGSCREEN_H

#include "tap.h"

#define OPT_KEYBOARD_SIZE 128
#define OPT_FILE_NAME_SIZE 512

extern int optThisIndex;                            /* server whose options are shown */
extern char optIniFileName[OPT_FILE_NAME_SIZE];     /* its options file, "" when none */
extern int optKeyboardOnScreen;                     /* 1 while the password keyboard is open */
extern char optKeyboardValue[OPT_KEYBOARD_SIZE];    /* the text the keyboard edits */

/* Settings screen. */
void doConfigScreen(void);
/* Rebuilds the display texts; with flag 1 also the menu's value column. */
void updateConfigStrings(int flag);

/* Options screen of one server. */
void optDoConfigScreen(int serverIndex);
void optUpdateConfigStrings(int flag);
/* The keyboard has closed: takes its text as the new password. */
void optKeyboardFinished(void);

#endif
