/* Value editing shared by every screen of both plug-ins: the arrow keys'
 * stepping with wrap-around, the typed digits of a number, the menu's own
 * keys, and the tables of number settings that drive reading, saving and
 * the settings screens. Called by the settings modules and the screens'
 * key handlers on the event thread. A digit typed within ED_DIGIT_TICKS
 * of the previous one extends the number; a step or a pause starts a new
 * one. The INI calls act on the file the caller has open. */
#ifndef VORN_EDITING_H
#define VORN_EDITING_H

#include <stddef.h>

#include "tap.h"

#define ED_DIGIT_TICKS 500           /* 5 s */
#define ED_TEXT_SIZE 64              /* display text of a setting */
#define ED_SAVE_FAILED_TEXT "Save failed - settings not written"

/* Time of the last digit of one screen; 0 when a new number starts. */
typedef struct {
    dword lastTick;                  /* tick of the last digit, 0 = none since a step */
} EdDigits;

/* Display text of a value (size bytes). */
typedef void (*EdShow)(int value, char *text, size_t size);

/* One number setting: its INI key, the range a read takes, its screen line
 * and the stepping there, and where its edit copy and display text live. */
typedef struct {
    const char *key;          /* INI key */
    int preset;               /* edit copy before a file is read */
    int defaultValue;         /* read when the file lacks the key */
    int minValue;             /* range a read clamps to, */
    int maxValue;             /* also the upper end of stepping and typing */
    int stepMin;              /* lower end of the arrows' stepping */
    int typed;                /* 1 when digits may be typed */
    int line;                 /* screen line (the menu tag) */
    dword labelId;            /* language id of the line's name */
    const char *label;        /* its English text */
    int arrows;               /* 1 when the line shows value arrows */
    const char *logName;      /* name in the log lines */
    EdShow show;              /* display text; NULL for the decimal number */
    int *value;               /* the edit copy */
    char *text;               /* its display text, ED_TEXT_SIZE bytes */
} EdSetting;

/* Every edit copy set to its preset. */
void edPresetAll(const EdSetting *rows, int count);
/* Every edit copy read from the open INI file, within its range. */
void edReadAll(const EdSetting *rows, int count);
/* Every edit copy set into the open INI file, in table order. */
void edWriteAll(const EdSetting *rows, int count);
/* Every display text rebuilt from its edit copy. */
void edShowAll(const EdSetting *rows, int count);
/* Logs "  NAME = TEXT." for every row at level 2. */
void edLogAll(const EdSetting *rows, int count);
/* Adds each row as a menu line (selectable, with its label). */
void edAddLines(const EdSetting *rows, int count);
/* Puts every display text into the menu's value column and redraws. */
void edModifyAll(const EdSetting *rows, int count);
/* Steps the setting on the menu line by step (wrapping); nothing when no
 * row has that line. */
void edStepLine(const EdSetting *rows, int count, int line, int step);
/* Types a digit into the setting on the menu line when it takes digits. */
void edTypeLine(EdDigits *digits, const EdSetting *rows, int count, int line, dword keyCode);
/* Adds, once per screen (*shown), the disabled line with language text
 * textId ("Save failed - settings not written") below the settings and
 * redraws. */
void edShowSaveFailed(int *shown, dword textId);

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
