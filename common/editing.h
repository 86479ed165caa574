/* Value editing shared by every screen of both plug-ins: the arrow keys'
 * stepping with wrap-around, the typed digits of a number and the menu's
 * own keys. Called
 * from the screens' key handlers on the event thread. A digit typed within
 * ED_DIGIT_TICKS of the previous one extends the number; a step or a
 * pause starts a new one. */
#ifndef VORN_EDITING_H
#define VORN_EDITING_H

#include <stddef.h>

#include "tap.h"

#define ED_DIGIT_TICKS 500           /* 5 s */

/* Time of the last digit of one screen; 0 when a new number starts. */
typedef struct {
    dword lastTick;                  /* tick of the last digit, 0 = none since a step */
} EdDigits;

/* value + step, past max back to min and below min round to max. */
int edStep(int value, int step, int min, int max);
/* -1 for Left and Rewind, else 1. */
int edStepOfKey(dword keyCode);
/* Forgets the previous digit (after a step). */
void edDigitsReset(EdDigits *digits);
/* Types the digit of keyCode (RKEY_0..RKEY_9) into text (size bytes): it
 * extends the number shown when it comes within ED_DIGIT_TICKS of the
 * previous one, else starts a new one. The number, or 0 when it is above max. */
int edTypeDigit(EdDigits *digits, char *text, size_t size, dword keyCode, int max);
/* A key handler that hands its key to the kit's menu (Up, Down move the
 * selection); always 0. */
dword edMenuKey(dword keyCode, dword state, dword keyIndex);

#endif
