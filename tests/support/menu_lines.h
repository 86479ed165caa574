// Test support: what a line of the kit's list menu shows in a snapshot,
// for the screens of both plug-ins.
#pragma once

#include <vector>

#include "box.h"
#include "kit_layout.h"

namespace vorn::test {

// True when the name column of the menu line (0 = first) has a pixel of the
// colour (0xAARRGGBB, alpha ignored): text drawn in that colour.
inline bool menuLineHasColour(const std::vector<unsigned char> &rgba, int line, unsigned argb)
{
    int top = KIT_MENU_FIRST_LINE_Y + line * KIT_MENU_LINE_H;
    for (int y = top + 1; y < top + KIT_MENU_LINE_H - 1; y++) {
        for (int x = KIT_MENU_NAME_X; x < KIT_MENU_VALUE_X; x++) {
            Rgba p = pixelAt(rgba, x, y);
            if (p.r == ((argb >> 16) & 0xFF) && p.g == ((argb >> 8) & 0xFF) &&
                p.b == (argb & 0xFF)) {
                return true;
            }
        }
    }
    return false;
}

// Makes a folder of the box's disk read-only inside the box (a read-only
// bind mount over it), so that even root cannot write there; 0 on success.
inline int makeReadOnlyInBox(Box &box, const std::string &boxPath)
{
    return box.shellInBox("mount --bind '" + boxPath + "' '" + boxPath + "' && mount -o remount,ro,bind '" +
                          boxPath + "' '" + boxPath + "'");
}

}  // namespace vorn::test
