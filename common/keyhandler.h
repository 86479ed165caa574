/* Key dispatch: the stack of key levels that the screens register their keys
 * in, and the dispatcher that decides for every key event which handler runs
 * and whether the key is consumed or passed on. Called only from the
 * plug-in's event handler and from the screens, on the firmware's thread.
 * Registration never goes through the translation matrix; dispatch does. */
#ifndef VORN_KEYHANDLER_H
#define VORN_KEYHANDLER_H

#include "tap.h"

#define KH_LEVELS 16
#define KH_KEYS 127
#define KH_MATRIX 101

typedef dword (*KeyHandler)(dword keyCode, dword state, dword keyIndex);

/* Empties the table, makes the empty base level current, builds the
 * translation matrix for this box's remote type. */
void khInitialise(void);
void khInitialiseTranslationMatrix(void);
/* Remote-control type (0..3) of a model from the kit's model data; 1 when
 * the model is not listed or the data cannot be read. */
int khRemoteType(word systemId);
/* 0, or -2 when a hold handler is asked for a release type (code <= 0xFFFF),
 * or -1 for a key index out of range, a 17th level, or a 128th distinct
 * handler function since khInitialise. */
int khRegisterKey(int newLevel, int hold, dword code, int passOn, KeyHandler handler);
/* 0 after popping the current level, -1 at the base level. */
int khDeRegisterLevel(void);
/* The value to return to the firmware: keyValue to pass the key on, 0 to
 * consume it. */
dword khEventHandler(dword keyValue, dword param2);

#endif
