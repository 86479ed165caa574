/* Status icons: a green or red lamp, and the same lamp crossed by a white
 * bar for a service excluded from the automatic start. Drawn by code into
 * static pixel arrays on first use (getIcon calls icnInitialise), so the
 * plug-in carries no image files; the corners stay transparent. */
#include "icons.h"

#define ICN_PIXELS (ICN_SIZE * ICN_SIZE)
#define ICN_CLEAR 0x00000000u
#define ICN_RIM 0xFF202020u
#define ICN_BAR 0xFFF0F0F0u

static dword icnGreen[ICN_PIXELS];
static dword icnRed[ICN_PIXELS];
static dword icnForbiddenGreen[ICN_PIXELS];
static dword icnForbiddenRed[ICN_PIXELS];
static int icnReady = 0;

TYPE_GrData _greenGd = {ICN_SIZE, ICN_SIZE, icnGreen};
TYPE_GrData _redGd = {ICN_SIZE, ICN_SIZE, icnRed};
TYPE_GrData _forbidden_greenGd = {ICN_SIZE, ICN_SIZE, icnForbiddenGreen};
TYPE_GrData _forbidden_redGd = {ICN_SIZE, ICN_SIZE, icnForbiddenRed};

/* A lit lamp: a dark rim, the colour, and a lighter spot up left. */
static void icnLamp(dword *pixels, dword colour, dword light)
{
    for (int y = 0; y < ICN_SIZE; y++) {
        for (int x = 0; x < ICN_SIZE; x++) {
            int dx = 2 * x - (ICN_SIZE - 1);
            int dy = 2 * y - (ICN_SIZE - 1);
            int distance = dx * dx + dy * dy;          /* in half pixels, squared */
            int sx = 2 * x - 17;
            int sy = 2 * y - 17;
            dword pixel = ICN_CLEAR;
            if (distance <= 26 * 26) {
                pixel = ICN_RIM;
            }
            if (distance <= 22 * 22) {
                pixel = colour;
            }
            if (sx * sx + sy * sy <= 6 * 6) {
                pixel = light;
            }
            pixels[y * ICN_SIZE + x] = pixel;
        }
    }
}

/* The exclusion mark: a white bar across the lamp, rimmed in dark. */
static void icnBar(dword *pixels)
{
    for (int y = 11; y <= 16; y++) {
        for (int x = 3; x <= 24; x++) {
            int edge = y == 11 || y == 16 || x == 3 || x == 24;
            pixels[y * ICN_SIZE + x] = edge ? ICN_RIM : ICN_BAR;
        }
    }
}

void icnInitialise(void)
{
    if (icnReady) {
        return;
    }
    icnLamp(icnGreen, 0xFF10C020u, 0xFF90F0A0u);
    icnLamp(icnRed, 0xFFD01818u, 0xFFF09090u);
    icnLamp(icnForbiddenGreen, 0xFF10C020u, 0xFF90F0A0u);
    icnLamp(icnForbiddenRed, 0xFFD01818u, 0xFFF09090u);
    icnBar(icnForbiddenGreen);
    icnBar(icnForbiddenRed);
    icnReady = 1;
}
