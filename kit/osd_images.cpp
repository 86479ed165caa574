/* Button images of the kit (gButtonImages, drawn once on first use) and
 * the drawing of images and legend buttons for the menu and the keyboard.
 * Images are blended over a known background before they are handed to the
 * firmware, so icons look the same whatever the firmware does with alpha,
 * and pixels are packed byte by byte (blue, green, red, alpha). */
#include "kit_internal.h"
#include "kit_layout.h"

#include <string.h>

#define BUTTON_PIXELS (KIT_BUTTON_SIZE * KIT_BUTTON_SIZE)
#define IMAGE_STRIP_PIXELS 1024  /* pixels handed to the firmware at once */

typedef struct {
    int index;               /* BI_* */
    dword pixels[BUTTON_PIXELS];
    TYPE_GrData image;
} ButtonImage;

static ButtonImage gButtonImages[11];  /* the kit's own button images */
static bool gButtonImagesReady = false;

/* ---- Shapes, in image coordinates 0..24 (pixel centres at +0.5). */

typedef bool (*ShapeFn)(float x, float y, int index);

/* Squared distances keep the shapes free of the maths library. */
static float imgDist2(float x, float y)
{
    return x * x + y * y;
}

static bool imgWithin(float x, float y, float r)
{
    return imgDist2(x, y) <= r * r;
}

/* Within a ring of radius r and half width w around (cx, cy). */
static bool imgRing(float x, float y, float cx, float cy, float r, float w)
{
    float d2 = imgDist2(x - cx, y - cy);
    return d2 >= (r - w) * (r - w) && d2 <= (r + w) * (r + w);
}

static bool imgRoundRect(float x, float y, float x0, float y0, float x1, float y1, float r)
{
    float cx = x < x0 + r ? x0 + r : (x > x1 - r ? x1 - r : x);
    float cy = y < y0 + r ? y0 + r : (y > y1 - r ? y1 - r : y);
    return x >= x0 && x <= x1 && y >= y0 && y <= y1 && imgWithin(x - cx, y - cy, r);
}

static bool imgSegment(float x, float y, float ax, float ay, float bx, float by, float half)
{
    float dx = bx - ax;
    float dy = by - ay;
    float t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return imgWithin(x - (ax + t * dx), y - (ay + t * dy), half);
}

static float imgSide(float x, float y, float ax, float ay, float bx, float by)
{
    return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
}

static bool imgTriangle(float x, float y, float ax, float ay, float bx, float by, float cx,
                        float cy)
{
    float d1 = imgSide(x, y, ax, ay, bx, by);
    float d2 = imgSide(x, y, bx, by, cx, cy);
    float d3 = imgSide(x, y, cx, cy, ax, ay);
    return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
}

/* The white symbol on a grey key. */
static bool imgSymbol(float x, float y, int index)
{
    switch (index) {
    case BI_Exit: /* an X */
        return imgSegment(x, y, 7, 7, 17, 17, 1.6f) || imgSegment(x, y, 17, 7, 7, 17, 1.6f);
    case BI_Ok: /* the letters O and K */
        return imgRing(x, y, 8, 12, 3.6f, 1.2f) ||
               imgSegment(x, y, 14, 7.5f, 14, 16.5f, 1.1f) ||
               imgSegment(x, y, 14.5f, 12, 19, 7.5f, 1.1f) ||
               imgSegment(x, y, 15.5f, 11.5f, 19, 16.5f, 1.1f);
    case BI_Pause: /* two bars */
        return (x >= 7 && x <= 10.5f && y >= 6 && y <= 18) ||
               (x >= 13.5f && x <= 17 && y >= 6 && y <= 18);
    case BI_Play: /* a triangle pointing right */
        return imgTriangle(x, y, 8, 5.5f, 8, 18.5f, 18.5f, 12);
    case BI_Stop: /* a square */
        return x >= 7 && x <= 17 && y >= 7 && y <= 17;
    case BI_Recall: { /* a circular arrow, open at the top right */
        bool gap = x > 12 && y < 12.5f && (x - 12) > (12.5f - y) * 0.3f;
        return (imgRing(x, y, 12, 12.5f, 5.5f, 1.3f) && !gap) ||
               imgTriangle(x, y, 12, 3.5f, 12, 10.5f, 17, 7);
    }
    default:
        return false;
    }
}

static dword imgSymbolColour(int index)
{
    return index == BI_Record ? 0xFFE02828u : 0xFFFFFFFFu;
}

static dword imgKeyColour(int index)
{
    switch (index) {
    case BI_Red:
        return 0xFFD82020u;
    case BI_Blue:
        return 0xFF2050E0u;
    case BI_Yellow:
        return 0xFFE8D020u;
    case BI_White:
        return 0xFFF4F4F4u;
    default:
        return 0xFF5A6478u; /* the grey of the function keys */
    }
}

static bool imgIsColourKey(int index)
{
    return index == BI_Red || index == BI_Blue || index == BI_Yellow || index == BI_White;
}

/* Colour of one sample point, alpha 0 outside the key. */
static dword imgSample(float x, float y, int index)
{
    if (imgIsColourKey(index)) {
        /* colour keys: a round key with a dark rim */
        if (!imgWithin(x - 12, y - 12, 10.5f)) {
            return 0;
        }
        return imgWithin(x - 12, y - 12, 9.3f) ? imgKeyColour(index) : 0xFF202020u;
    }
    if (!imgRoundRect(x, y, 1, 2, 23, 22, 5)) {
        return 0;
    }
    if (index == BI_Record && imgWithin(x - 12, y - 12, 6)) {
        return imgSymbolColour(index);
    }
    if (imgSymbol(x, y, index)) {
        return imgSymbolColour(index);
    }
    return imgKeyColour(index);
}

/* 4 x 4 samples a pixel, averaged with their alpha. */
static dword imgPixel(int px, int py, int index)
{
    float a = 0, r = 0, g = 0, b = 0;
    for (int sy = 0; sy < 4; sy++) {
        for (int sx = 0; sx < 4; sx++) {
            dword c = imgSample(px + (sx + 0.5f) / 4, py + (sy + 0.5f) / 4, index);
            float ca = (float)(c >> 24) / 255.0f;
            a += ca;
            r += ca * (float)((c >> 16) & 0xFF);
            g += ca * (float)((c >> 8) & 0xFF);
            b += ca * (float)(c & 0xFF);
        }
    }
    if (a <= 0) {
        return 0;
    }
    dword ia = (dword)(a / 16 * 255 + 0.5f);
    return (ia << 24) | ((dword)(r / a + 0.5f) << 16) | ((dword)(g / a + 0.5f) << 8) |
           (dword)(b / a + 0.5f);
}

static void imgBuildButtons(void)
{
    static const int indexes[11] = {BI_Blue, BI_Exit,   BI_Ok,  BI_Pause, BI_Play,  BI_Recall,
                                    BI_Record, BI_Red, BI_Stop, BI_White, BI_Yellow};
    for (int i = 0; i < 11; i++) {
        ButtonImage *button = &gButtonImages[i];
        button->index = indexes[i];
        for (int y = 0; y < KIT_BUTTON_SIZE; y++) {
            for (int x = 0; x < KIT_BUTTON_SIZE; x++) {
                button->pixels[y * KIT_BUTTON_SIZE + x] = imgPixel(x, y, indexes[i]);
            }
        }
        button->image.width = KIT_BUTTON_SIZE;
        button->image.height = KIT_BUTTON_SIZE;
        button->image.pixels = button->pixels;
    }
    gButtonImagesReady = true;
}

const TYPE_GrData *kitButtonImage(int index)
{
    if (!gButtonImagesReady) {
        imgBuildButtons();
    }
    for (int i = 0; i < 11; i++) {
        if (gButtonImages[i].index == index) {
            return &gButtonImages[i].image;
        }
    }
    return nullptr;
}

static byte imgBlend(dword fg, dword bg, int shift, dword alpha)
{
    dword f = (fg >> shift) & 0xFF;
    dword b = (bg >> shift) & 0xFF;
    return (byte)((f * alpha + b * (255 - alpha) + 127) / 255);
}

void kitDrawImage(word rgn, dword x, dword y, const TYPE_GrData *image, dword bg)
{
    if (image == nullptr || image->pixels == nullptr || image->width == 0) {
        return;
    }
    static byte strip[IMAGE_STRIP_PIXELS * 4];
    dword rowsPerStrip = IMAGE_STRIP_PIXELS / image->width;
    if (rowsPerStrip == 0) {
        return; /* wider than any image the kit draws */
    }
    for (dword top = 0; top < image->height; top += rowsPerStrip) {
        dword rows = image->height - top < rowsPerStrip ? image->height - top : rowsPerStrip;
        for (dword i = 0; i < rows * image->width; i++) {
            dword c = image->pixels[top * image->width + i];
            dword alpha = c >> 24;
            strip[i * 4 + 0] = imgBlend(c, bg, 0, alpha);
            strip[i * 4 + 1] = imgBlend(c, bg, 8, alpha);
            strip[i * 4 + 2] = imgBlend(c, bg, 16, alpha);
            strip[i * 4 + 3] = 0xFF;
        }
        TAP_Osd_DrawPixmap(rgn, x, y + top, image->width, rows, strip, false, 1);
    }
}

dword kitDrawButton(word rgn, dword x, dword y, int image, const TYPE_GrData *custom,
                    const char *text, dword bg)
{
    const TYPE_GrData *picture = custom != nullptr ? custom : kitButtonImage(image);
    dword advance = 0;
    if (picture != nullptr) {
        dword dy = picture->height < KIT_MENU_LEGEND_LINE_H
                       ? (KIT_MENU_LEGEND_LINE_H - picture->height) / 2
                       : 0;
        kitDrawImage(rgn, x, y + dy, picture, bg);
        advance = picture->width + 6;
    }
    if (text != nullptr && text[0] != '\0') {
        dword textY = y + (KIT_MENU_LEGEND_LINE_H - 20) / 2;
        int width = TAP_Osd_PutString(rgn, x + advance, textY, KIT_MENU_REGION_W - 8, text,
                                      KIT_COLOUR_TEXT, 0, KIT_MENU_LEGEND_FONT);
        advance += width > 0 ? (dword)width : 0;
    }
    return advance + 18;
}
