// The OSD: regions of ARGB pixels drawn by the plug-ins and composed, in
// creation order and alpha blended, over a black 720 x 576 screen. Drawing
// goes to a region's pending pixels; TAP_Osd_Sync copies them to what the
// screen shows, while deleting a region takes it off the screen at once.
#include <algorithm>
#include <cstring>

#include "firmware.hpp"
#include "font.hpp"

namespace vorn::fw {

namespace {

constexpr size_t kMaxRegions = 32;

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

}  // namespace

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

word Firmware::osdCreate(dword x, dword y, dword w, dword h) {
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
        return -1;
    }
    regions_.erase(it);
    ++displayGeneration_;   // the region vanishes from the screen at once
    return 0;
}

int Firmware::osdFillBox(word rgn, dword x, dword y, dword w, dword h, dword colour) {
    Region *r = region(rgn);
    if (!r) {
        return -1;
    }
    dword x1 = std::min<dword>(static_cast<dword>(r->w), x + w);
    dword y1 = std::min<dword>(static_cast<dword>(r->h), y + h);
    for (dword yy = y; yy < y1; ++yy) {
        for (dword xx = x; xx < x1; ++xx) {
            r->pixels[yy * static_cast<dword>(r->w) + xx] = colour;
        }
    }
    return 0;
}

int Firmware::osdDrawPixmap(word rgn, dword x, dword y, dword w, dword h, const void *pixels,
                            bool sprite) {
    Region *r = region(rgn);
    if (!r || !pixels) {
        return -1;
    }
    const auto *p = static_cast<const uint8_t *>(pixels);
    for (dword yy = 0; yy < h; ++yy) {
        for (dword xx = 0; xx < w; ++xx) {
            const uint8_t *px = p + (static_cast<size_t>(yy) * w + xx) * 4;
            dword tx = x + xx;
            dword ty = y + yy;
            if (tx >= static_cast<dword>(r->w) || ty >= static_cast<dword>(r->h)) {
                continue;
            }
            // Pixel bytes: blue, green, red, alpha.
            uint32_t argb = (uint32_t(px[3]) << 24) | (uint32_t(px[2]) << 16) |
                            (uint32_t(px[1]) << 8) | px[0];
            uint32_t &dst = r->pixels[ty * static_cast<dword>(r->w) + tx];
            dst = sprite ? osdBlend(dst, argb) : argb;
        }
    }
    return 0;
}

void Firmware::osdSync() {
    for (auto &r : regions_) {
        r.shown = r.pixels;
    }
    ++displayGeneration_;
}

int Firmware::osdPutString(word rgn, dword x, dword y, dword maxX, const char *text, dword fg,
                           dword bg, byte fontSize) {
    Region *r = region(rgn);
    if (!r || !text) {
        return 0;
    }
    int limit = std::min<int>(static_cast<int>(std::min<dword>(maxX, 0x7FFF)), r->w);
    std::string s(text);
    if (bg != 0) {
        int w = std::min(font().width(s, fontSize), limit - static_cast<int>(x));
        int lineHeight = fontSize + fontSize / 4 + 1;
        if (w > 0) {
            osdFillBox(rgn, x, y, static_cast<dword>(w), static_cast<dword>(lineHeight), bg);
        }
    }
    return font().draw(s, fontSize, static_cast<int>(x), static_cast<int>(y), limit,
                       [&](int px, int py, uint8_t cov) {
                           if (px < 0 || py < 0 || px >= r->w || py >= r->h) {
                               return;
                           }
                           uint32_t a = ((fg >> 24) * cov) / 255;
                           uint32_t src = (a << 24) | (fg & 0xFFFFFF);
                           uint32_t &dst = r->pixels[static_cast<size_t>(py) * r->w + px];
                           dst = osdBlend(dst, src);
                       });
}

dword Firmware::osdStringWidth(const char *text, byte fontSize) {
    return text ? static_cast<dword>(font().width(text, fontSize)) : 0;
}

std::vector<uint8_t> Firmware::screenRgba() const {
    std::vector<uint32_t> screen(static_cast<size_t>(kScreenWidth) * kScreenHeight, 0xFF000000u);
    for (const auto &r : regions_) {
        if (r.shown.empty()) {
            continue;
        }
        int rows = std::min(r.h, kScreenHeight - r.y);
        int cols = std::min(r.w, kScreenWidth - r.x);
        for (int yy = 0; yy < rows; ++yy) {
            for (int xx = 0; xx < cols; ++xx) {
                uint32_t &dst = screen[static_cast<size_t>(r.y + yy) * kScreenWidth + r.x + xx];
                dst = osdBlend(dst, r.shown[static_cast<size_t>(yy) * r.w + xx]);
            }
        }
    }
    std::vector<uint8_t> rgba(screen.size() * 4);
    for (size_t i = 0; i < screen.size(); ++i) {
        rgba[i * 4 + 0] = static_cast<uint8_t>(screen[i] >> 16);
        rgba[i * 4 + 1] = static_cast<uint8_t>(screen[i] >> 8);
        rgba[i * 4 + 2] = static_cast<uint8_t>(screen[i]);
        rgba[i * 4 + 3] = static_cast<uint8_t>(screen[i] >> 24);
    }
    return rgba;
}

}  // namespace vorn::fw
