/* Value editing: stepping and digit entry for the settings screens. Holds no
 * state of its own; each screen owns its EdDigits. */
#include "editing.h"

#include "kit.h"

#include <stdlib.h>
#include <string.h>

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
    digits->lastTick = 0;
}

int edTypeDigit(EdDigits *digits, char *text, size_t size, dword keyCode, int max)
{
    char digit = (char)('0' + (keyCode - RKEY_0));
    dword now = TAP_GetTick();
    size_t length = strlen(text);

    if (digits->lastTick != 0 && now - digits->lastTick < ED_DIGIT_TICKS && length < size - 1) {
        text[length] = digit;
        text[length + 1] = '\0';
    } else {
        text[0] = digit;
        text[1] = '\0';
    }
    /* Tick 0 stands for "no digit yet". */
    digits->lastTick = now != 0 ? now : 1;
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
