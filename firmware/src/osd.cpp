// The OSD: regions of ARGB pixels drawn by the plug-ins and composed, in
// creation order and alpha blended, over a black 720 x 576 screen. Drawing
// goes to a region's pending pixels; TAP_Osd_Sync copies them to what the
// screen shows, while deleting a region takes it off the screen at once.
// Each region notes the box it was drawn in since the last sync, so a sync
// copies only that and the firmware keeps, for the latest pictures, where
// the screen changed (what a viewer of the screen needs to look at again).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "firmware.hpp"
#include "font.hpp"

namespace vorn::fw {

namespace {

constexpr size_t kMaxRegions = 32;
constexpr byte kPixmapFormatBgra = 1;   // 4 bytes a pixel: blue, green, red, alpha

// What a misuse of a handle that is no region says.
std::string osdNoRegion(word rgn) {
    return "region " + std::to_string(rgn) + " is not a region of the OSD";
}

// Source over destination, both ARGB with straight alpha.
uint32_t osdBlend(uint32_t dst, uint32_t src) {
    unsigned sa = src >> 24;
    if (sa == 255) {
        return src;
    }
    if (sa == 0) {
        return dst;
    }
    unsigned da = dst >> 24;
    unsigned outA = sa + da * (255 - sa) / 255;
    if (outA == 0) {
        return 0;
    }
    auto channel = [&](int shift) {
        unsigned s = (src >> shift) & 0xFF;
        unsigned d = (dst >> shift) & 0xFF;
        return (s * sa + d * da * (255 - sa) / 255) / outA;
    };
    return (outA << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
}

constexpr size_t kDamageKept = 64;   // pictures whose changed box is known

// The smallest box holding both.
ScreenRect unite(const ScreenRect &a, const ScreenRect &b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    int x0 = std::min(a.x, b.x);
    int y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.w, b.x + b.w);
    int y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The part of a box inside 0..w x 0..h.
ScreenRect clip(const ScreenRect &a, int w, int h) {
    int x0 = std::max(a.x, 0);
    int y0 = std::max(a.y, 0);
    int x1 = std::min(a.x + a.w, w);
    int y1 = std::min(a.y + a.h, h);
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// A region's box on the screen.
ScreenRect onScreen(const Region &r, const ScreenRect &inRegion) {
    return clip({r.x + inRegion.x, r.y + inRegion.y, inRegion.w, inRegion.h}, kScreenWidth,
                kScreenHeight);
}

}  // namespace

void Firmware::noteDrawn(Region *r, int x, int y, int w, int h) {
    r->drawn = unite(r->drawn, clip({x, y, w, h}, r->w, r->h));
}

void Firmware::noteDamage(const ScreenRect &screenBox) {
    if (screenBox.empty()) {
        return;
    }
    if (damage_.size() == kDamageKept) {
        damageKnownFrom_ = damage_.front().generation;
        damage_.erase(damage_.begin());
    }
    damage_.push_back({displayGeneration_, screenBox});
}

bool Firmware::screenDamage(uint64_t since, ScreenRect *box) const {
    *box = {};
    if (since < damageKnownFrom_ || since > displayGeneration_) {
        return false;
    }
    for (const Damage &d : damage_) {
        if (d.generation > since) {
            *box = unite(*box, d.box);
        }
    }
    return true;
}

Font &Firmware::font() {
    if (!font_) {
        font_ = std::make_unique<Font>();
    }
    return *font_;
}

std::string Firmware::fontDescription() { return font().description(); }

Region *Firmware::region(word rgn) {
    for (auto &r : regions_) {
        if (r.handle == rgn) {
            return &r;
        }
    }
    return nullptr;
}

Region *Firmware::drawingRegion(const char *call, word rgn, dword x, dword y, dword w,
                                dword h) {
    Region *r = region(rgn);
    if (!r) {
        misuse(call, osdNoRegion(rgn));
        return nullptr;
    }
    char what[128];
    if (w == 0 || h == 0) {
        std::snprintf(what, sizeof what, "empty rectangle %ux%u", w, h);
        misuse(call, what);
    } else if (uint64_t(x) + w > uint64_t(r->w) || uint64_t(y) + h > uint64_t(r->h)) {
        std::snprintf(what, sizeof what, "rectangle %u,%u %ux%u reaches out of the %dx%d region",
                      x, y, w, h, r->w, r->h);
        misuse(call, what);
    }
    return r;
}

word Firmware::osdCreate(dword x, dword y, dword w, dword h, byte lutIdx, int flag) {
    // The interface's one region is the whole screen, lut and flag 0; one
    // that reaches past the edge is created and clipped, but is a misuse.
    char what[128];
    if (lutIdx != 0 || flag != 0) {
        std::snprintf(what, sizeof what, "lut %u and flag %d: both must be 0", lutIdx, flag);
        misuse("TAP_Osd_Create", what);
    }
    if (w == 0 || h == 0 || uint64_t(x) + w > kScreenWidth || uint64_t(y) + h > kScreenHeight) {
        std::snprintf(what, sizeof what, "region %u,%u %ux%u is not inside the %dx%d screen", x, y,
                      w, h, kScreenWidth, kScreenHeight);
        misuse("TAP_Osd_Create", what);
    }
    // A region may reach past the screen's edge; composition clips it.
    if (regions_.size() >= kMaxRegions || w == 0 || h == 0 || w > kScreenWidth ||
        h > kScreenHeight || x >= kScreenWidth || y >= kScreenHeight) {
        return 0xFFFF;
    }
    while (nextRegion_ == 0 || nextRegion_ == 0xFFFF || region(nextRegion_)) {
        ++nextRegion_;
    }
    Region r;
    r.handle = nextRegion_++;
    r.x = static_cast<int>(x);
    r.y = static_cast<int>(y);
    r.w = static_cast<int>(w);
    r.h = static_cast<int>(h);
    r.pixels.assign(static_cast<size_t>(w) * h, 0);
    regions_.push_back(std::move(r));
    return regions_.back().handle;
}

int Firmware::osdDelete(word rgn) {
    auto it = std::find_if(regions_.begin(), regions_.end(),
                           [rgn](const Region &r) { return r.handle == rgn; });
    if (it == regions_.end()) {
        misuse("TAP_Osd_Delete", osdNoRegion(rgn));
        return -1;
    }
    ScreenRect was = it->shown.empty() ? ScreenRect{} : onScreen(*it, {0, 0, it->w, it->h});
    regions_.erase(it);
    ++displayGeneration_;   // the region vanishes from the screen at once
    noteDamage(was);
    return 0;
}

int Firmware::osdFillBox(word rgn, dword x, dword y, dword w, dword h, dword colour) {
    Region *r = drawingRegion("TAP_Osd_FillBox", rgn, x, y, w, h);
    if (!r) {
        return -1;
    }
    fillBox(r, x, y, w, h, colour);
    return 0;
}

// The part of the box inside the region, filled.
void Firmware::fillBox(Region *r, dword x, dword y, dword w, dword h, dword colour) {
    dword x1 = std::min<dword>(static_cast<dword>(r->w), x + w);
    dword y1 = std::min<dword>(static_cast<dword>(r->h), y + h);
    if (x >= x1 || y >= y1) {
        return;
    }
    for (dword yy = y; yy < y1; ++yy) {
        uint32_t *row = &r->pixels[yy * static_cast<dword>(r->w)];
        std::fill(row + x, row + x1, colour);
    }
    noteDrawn(r, static_cast<int>(x), static_cast<int>(y), static_cast<int>(x1 - x),
              static_cast<int>(y1 - y));
}

int Firmware::osdDrawPixmap(word rgn, dword x, dword y, dword w, dword h, const void *pixels,
                            bool sprite, byte format) {
    Region *r = drawingRegion("TAP_Osd_DrawPixmap", rgn, x, y, w, h);
    if (!pixels) {
        misuse("TAP_Osd_DrawPixmap", "pixels null");
    }
    // Format 1 is the one the interface defines; the firmware cannot tell
    // what any other would mean, so it draws nothing.
    if (format != kPixmapFormatBgra) {
        misuse("TAP_Osd_DrawPixmap", "pixel format " + std::to_string(format) +
                                         ", not 1 (blue, green, red, alpha)");
    }
    if (!r || !pixels || format != kPixmapFormatBgra) {
        return -1;
    }
    if (x >= static_cast<dword>(r->w) || y >= static_cast<dword>(r->h)) {
        return 0;
    }
    // The part inside the region, row by row; pixel bytes are blue, green,
    // red, alpha, which is an ARGB word in a little-endian host's memory.
    dword cols = std::min<dword>(w, static_cast<dword>(r->w) - x);
    dword rows = std::min<dword>(h, static_cast<dword>(r->h) - y);
    const auto *p = static_cast<const uint8_t *>(pixels);
    for (dword yy = 0; yy < rows; ++yy) {
        const uint8_t *src = p + static_cast<size_t>(yy) * w * 4;
        uint32_t *dst = &r->pixels[(y + yy) * static_cast<dword>(r->w) + x];
        if (!sprite && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            // In pieces of 16 pixels (a remote-screen tile's row), which
            // the compiler copies inline, without a call per row.
            size_t bytes = static_cast<size_t>(cols) * 4;
            auto *to = reinterpret_cast<uint8_t *>(dst);
            for (; bytes >= 64; bytes -= 64, src += 64, to += 64) {
                std::memcpy(to, src, 64);
            }
            std::memcpy(to, src, bytes);
            continue;
        }
        for (dword xx = 0; xx < cols; ++xx) {
            const uint8_t *px = src + static_cast<size_t>(xx) * 4;
            uint32_t argb = (uint32_t(px[3]) << 24) | (uint32_t(px[2]) << 16) |
                            (uint32_t(px[1]) << 8) | px[0];
            dst[xx] = sprite ? osdBlend(dst[xx], argb) : argb;
        }
    }
    noteDrawn(r, static_cast<int>(x), static_cast<int>(y), static_cast<int>(cols),
              static_cast<int>(rows));
    return 0;
}

void Firmware::osdSync() {
    ++displayGeneration_;
    ScreenRect changed;
    for (auto &r : regions_) {
        if (r.shown.empty()) {
            r.shown = r.pixels;   // the region comes onto the screen
            changed = unite(changed, onScreen(r, {0, 0, r.w, r.h}));
        } else if (!r.drawn.empty()) {
            for (int yy = r.drawn.y; yy < r.drawn.y + r.drawn.h; ++yy) {
                size_t at = static_cast<size_t>(yy) * r.w + r.drawn.x;
                std::memcpy(&r.shown[at], &r.pixels[at], static_cast<size_t>(r.drawn.w) * 4);
            }
            changed = unite(changed, onScreen(r, r.drawn));
        }
        r.drawn = {};
    }
    noteDamage(changed);
}

int Firmware::osdPutString(word rgn, dword x, dword y, dword maxX, const char *text, dword fg,
                           dword bg, byte fontSize) {
    Region *r = region(rgn);
    if (!r) {
        misuse("TAP_Osd_PutString", osdNoRegion(rgn));
    } else if (x >= static_cast<dword>(r->w) || y >= static_cast<dword>(r->h)) {
        char what[96];
        std::snprintf(what, sizeof what, "start %u,%u is not inside the %dx%d region", x, y, r->w,
                      r->h);
        misuse("TAP_Osd_PutString", what);
    }
    if (!text) {
        misuse("TAP_Osd_PutString", "text null");
    }
    if (fontSize == 0) {
        misuse("TAP_Osd_PutString", "font size 0");
    }
    if (!r || !text) {
        return 0;
    }
    int limit = std::min<int>(static_cast<int>(std::min<dword>(maxX, 0x7FFF)), r->w);
    std::string s(text);
    if (bg != 0) {
        int w = std::min(font().width(s, fontSize), limit - static_cast<int>(x));
        int lineHeight = fontSize + fontSize / 4 + 1;
        if (w > 0) {
            fillBox(r, x, y, static_cast<dword>(w), static_cast<dword>(lineHeight), bg);
        }
    }
    int x0 = r->w, y0 = r->h, x1 = 0, y1 = 0;   // the box of the ink drawn
    int advance = font().draw(s, fontSize, static_cast<int>(x), static_cast<int>(y), limit,
                       [&](int px, int py, uint8_t cov) {
                           if (px < 0 || py < 0 || px >= r->w || py >= r->h) {
                               return;
                           }
                           x0 = std::min(x0, px);
                           y0 = std::min(y0, py);
                           x1 = std::max(x1, px + 1);
                           y1 = std::max(y1, py + 1);
                           uint32_t a = ((fg >> 24) * cov) / 255;
                           uint32_t src = (a << 24) | (fg & 0xFFFFFF);
                           uint32_t &dst = r->pixels[static_cast<size_t>(py) * r->w + px];
                           dst = osdBlend(dst, src);
                       });
    if (x1 > x0 && y1 > y0) {
        noteDrawn(r, x0, y0, x1 - x0, y1 - y0);
    }
    return advance;
}

dword Firmware::osdStringWidth(const char *text, byte fontSize) {
    if (!text) {
        misuse("TAP_Osd_GetStringWidth", "text null");
    }
    if (fontSize == 0) {
        misuse("TAP_Osd_GetStringWidth", "font size 0");
    }
    return text ? static_cast<dword>(font().width(text, fontSize)) : 0;
}

void Firmware::composeRgb(const ScreenRect &rect, uint32_t *rgb) const {
    ScreenRect box = clip(rect, kScreenWidth, kScreenHeight);
    if (box.empty()) {
        return;
    }
    for (int yy = box.y; yy < box.y + box.h; ++yy) {
        std::fill(rgb + static_cast<size_t>(yy) * kScreenWidth + box.x,
                  rgb + static_cast<size_t>(yy) * kScreenWidth + box.x + box.w, 0u);
    }
    for (const auto &r : regions_) {
        ScreenRect part = clip({r.x, r.y, r.w, r.h}, kScreenWidth, kScreenHeight);
        part = clip({part.x - box.x, part.y - box.y, part.w, part.h}, box.w, box.h);
        if (r.shown.empty() || part.empty()) {
            continue;
        }
        // part is relative to box from here on.
        for (int yy = part.y; yy < part.y + part.h; ++yy) {
            int sy = box.y + yy;
            uint32_t *dst = rgb + static_cast<size_t>(sy) * kScreenWidth + box.x + part.x;
            const uint32_t *src =
                &r.shown[static_cast<size_t>(sy - r.y) * r.w + (box.x + part.x - r.x)];
            // The screen below is opaque: blending onto it keeps it so, and
            // the alpha is dropped as each pixel is stored.
            for (int xx = 0; xx < part.w; ++xx) {
                dst[xx] = osdBlend(dst[xx] | 0xFF000000u, src[xx]) & 0x00FFFFFFu;
            }
        }
    }
}

std::vector<uint8_t> Firmware::screenRgba() const {
    std::vector<uint32_t> screen(static_cast<size_t>(kScreenWidth) * kScreenHeight);
    composeRgb({0, 0, kScreenWidth, kScreenHeight}, screen.data());
    std::vector<uint8_t> rgba(screen.size() * 4);
    for (size_t i = 0; i < screen.size(); ++i) {
        rgba[i * 4 + 0] = static_cast<uint8_t>(screen[i] >> 16);
        rgba[i * 4 + 1] = static_cast<uint8_t>(screen[i] >> 8);
        rgba[i * 4 + 2] = static_cast<uint8_t>(screen[i]);
        rgba[i * 4 + 3] = 0xFF;
    }
    return rgba;
}

}  // namespace vorn::fw
