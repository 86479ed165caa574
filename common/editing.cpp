/* Value editing: stepping and digit entry for the settings screens and the
 * table walks of number settings. Holds no state of its own; each screen
 * owns its EdDigits, each settings module its tables. */
#include "editing.h"

#include "kit.h"
#include "logging.h"

#include <stdio.h>

#include <stdlib.h>
#include <string.h>

// The overshoot is dropped: with 1..60, stepping 55 by 10 gives 1, not 5. A value already below
// min also wraps, so a typed 0 stepped by -1 becomes 60.
int edStep(int value, int step, int min, int max)
{
    value += step;
    if (value > max) {
        return min;
    }
    if (value < min) {
        return max;
    }
    return value;
}

int edStepOfKey(dword keyCode)
{
    return (keyCode == RKEY_Left || keyCode == RKEY_Rewind) ? -1 : 1;
}

void edDigitsReset(EdDigits *digits)
{
    // Zero makes edTypeDigit overwrite the text with its next digit, however soon that comes.
    digits->lastTick = 0;
}

int edTypeDigit(EdDigits *digits, char *text, size_t size, dword keyCode, int max)
{
    char digit = (char)('0' + (keyCode - RKEY_0));
    dword now = TAP_GetTick();
    size_t length = strlen(text);

    // The unsigned difference stays right when the tick counter wraps. A text with no room for
    // another digit and its terminator starts over.
    if (digits->lastTick != 0 && now - digits->lastTick < ED_DIGIT_TICKS && length < size - 1) {
        text[length] = digit;
        text[length + 1] = '\0';
    } else {
        text[0] = digit;
        text[1] = '\0';
    }
    /* Tick 0 stands for "no digit yet". */
    digits->lastTick = now != 0 ? now : 1;
    // With max 60, typing 6 then 1 returns 0 while text still reads "61", until edShowAll rebuilds
    // it. A number too long for strtoul comes back as its largest value, so it ends as 0 too.
    unsigned long value = strtoul(text, NULL, 10);
    return value > (unsigned long)max ? 0 : (int)value;
}

dword edMenuKey(dword keyCode, dword state, dword keyIndex)
{
    word event = EVT_KEY;
    dword param1 = keyCode;
    dword param2 = 0;

    (void)state;
    (void)keyIndex;
    (void)OSDMenuEvent(&event, &param1, &param2);
    return 0;
}

void edPresetAll(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        *rows[i].value = rows[i].preset;
    }
}

void edReadAll(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        *rows[i].value =
            INIGetInt(rows[i].key, rows[i].defaultValue, rows[i].minValue, rows[i].maxValue);
    }
}

void edWriteAll(const EdSetting *rows, int count)
{
    // This changes the open INI data only; the caller still has to save the file.
    for (int i = 0; i < count; i++) {
        INISetInt(rows[i].key, *rows[i].value);
    }
}

void edShowAll(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        if (rows[i].show != NULL) {
            rows[i].show(*rows[i].value, rows[i].text, ED_TEXT_SIZE);
        } else {
            snprintf(rows[i].text, ED_TEXT_SIZE, "%d", *rows[i].value);
        }
    }
}

void edLogAll(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        // The text is logged, not the value, so edShowAll must run first after a change.
        LOG(2, "  %s = %s.", rows[i].logName, rows[i].text);
    }
}

void edAddLines(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        OSDMenuItemAdd(LangGetStringDefault(rows[i].labelId, rows[i].label), rows[i].text, NULL,
                       NULL, 1, rows[i].arrows != 0, (dword)rows[i].line);
    }
}

void edModifyAll(const EdSetting *rows, int count)
{
    for (int i = 0; i < count; i++) {
        OSDMenuItemModifyValue(rows[i].line, rows[i].text);
    }
    OSDMenuUpdate(0);
}

static const EdSetting *edRowOfLine(const EdSetting *rows, int count, int line)
{
    for (int i = 0; i < count; i++) {
        if (rows[i].line == line) {
            return &rows[i];
        }
    }
    // Lines without a number setting end here, such as the password line of the options screen,
    // and the callers then do nothing.
    return NULL;
}

// The lower end is stepMin, not minValue, so a value that can be read or typed may be out of the
// arrows' reach. The display text is left stale for edShowAll.
void edStepLine(const EdSetting *rows, int count, int line, int step)
{
    const EdSetting *row = edRowOfLine(rows, count, line);
    if (row != NULL) {
        *row->value = edStep(*row->value, step, row->stepMin, row->maxValue);
    }
}

// The row's display text doubles as the digit buffer, so rebuilding it between digits changes what
// the next one extends.
void edTypeLine(EdDigits *digits, const EdSetting *rows, int count, int line, dword keyCode)
{
    const EdSetting *row = edRowOfLine(rows, count, line);
    if (row != NULL && row->typed) {
        *row->value = edTypeDigit(digits, row->text, ED_TEXT_SIZE, keyCode, row->maxValue);
    }
}

void edShowSaveFailed(int *shown, dword textId)
{
    if (!*shown) {
        // The item count taken before adding is the new line's tag: after three settings it is 3.
        OSDMenuItemAdd(LangGetStringDefault(textId, ED_SAVE_FAILED_TEXT), "", NULL, NULL, 0, 0,
                       (dword)OSDMenuGetItemCount());
        *shown = 1;
    }
    OSDMenuUpdate(0);
}
