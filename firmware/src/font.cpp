// Glyph rendering for the OSD. With FreeType the face is loaded once, on the
// first text drawn, from the DejaVu Sans file found below /usr/share/fonts;
// the size in points is taken at 72 dpi, so a 19-point text is 19 pixels to
// the em. Without FreeType (or without the font file) every visible
// character is a filled cell, so layouts still measure and show. Rendered
// glyphs are kept by size and character, so a redraw of the same texts only
// plots; the cache is emptied when it holds kGlyphCacheMax glyphs.
#include "font.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_map>

#ifdef VORN_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace vorn::fw {

namespace {

constexpr size_t kGlyphCacheMax = 4096;

// One rendered character: its advance and the pixels it covers, relative to
// the pen position on the baseline.
struct Glyph {
    bool loaded = false;   // false: the face has no such character
    int advance = 0;
    struct Pixel {
        int16_t dx, dy;
        uint8_t coverage;
    };
    std::vector<Pixel> pixels;
};

}  // namespace

struct Font::Impl {
    std::string path;  // font file, "" when drawing cells
#ifdef VORN_HAVE_FREETYPE
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::unordered_map<uint64_t, Glyph> glyphs;   // by size << 32 | character
    std::unordered_map<int, int> ascenders;       // by size
    int faceSize = 0;                             // pixel size set on the face

    void setSize(int size) {
        if (faceSize != size) {
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
            faceSize = size;
        }
    }
    int ascender(int size) {
        auto it = ascenders.find(size);
        if (it != ascenders.end()) {
            return it->second;
        }
        setSize(size);
        int a = static_cast<int>(face->size->metrics.ascender >> 6);
        ascenders.emplace(size, a);
        return a;
    }
    const Glyph &glyph(int size, uint32_t cp) {
        uint64_t key = static_cast<uint64_t>(size) << 32 | cp;
        auto it = glyphs.find(key);
        if (it != glyphs.end()) {
            return it->second;
        }
        if (glyphs.size() >= kGlyphCacheMax) {
            glyphs.clear();
        }
        Glyph g;
        setSize(size);
        if (FT_Load_Char(face, cp, FT_LOAD_RENDER) == 0) {
            FT_GlyphSlot slot = face->glyph;
            g.loaded = true;
            g.advance = static_cast<int>(slot->advance.x >> 6);
            const FT_Bitmap &bm = slot->bitmap;
            for (unsigned row = 0; row < bm.rows; ++row) {
                for (unsigned col = 0; col < bm.width; ++col) {
                    uint8_t cov = bm.buffer[row * static_cast<unsigned>(bm.pitch) + col];
                    if (cov) {
                        int dx = slot->bitmap_left + static_cast<int>(col);
                        int dy = static_cast<int>(row) - slot->bitmap_top;
                        g.pixels.push_back(
                            {static_cast<int16_t>(dx), static_cast<int16_t>(dy), cov});
                    }
                }
            }
        }
        return glyphs.emplace(key, std::move(g)).first->second;
    }
#endif
};

namespace {

#ifdef VORN_HAVE_FREETYPE
std::string fontFindFile() {
    std::error_code ec;
    const char *roots[] = {"/usr/share/fonts", "/usr/local/share/fonts"};
    for (const char *root : roots) {
        std::filesystem::recursive_directory_iterator it(root, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "DejaVuSans.ttf") {
                return it->path().string();
            }
        }
        ec.clear();
    }
    return "";
}
#endif

// Cell fallback: advance and box of one character of the given size.
int fontCellAdvance(int size) { return size * 3 / 5 > 0 ? size * 3 / 5 : 1; }

}  // namespace

Font::Font() : impl_(std::make_unique<Impl>()) {
#ifdef VORN_HAVE_FREETYPE
    std::string path = fontFindFile();
    if (!path.empty() && FT_Init_FreeType(&impl_->library) == 0) {
        if (FT_New_Face(impl_->library, path.c_str(), 0, &impl_->face) == 0) {
            impl_->path = path;
        } else {
            impl_->face = nullptr;
        }
    }
#endif
}

Font::~Font() {
#ifdef VORN_HAVE_FREETYPE
    if (impl_->face) {
        FT_Done_Face(impl_->face);
    }
    if (impl_->library) {
        FT_Done_FreeType(impl_->library);
    }
#endif
}

std::string Font::description() const {
    if (!impl_->path.empty()) {
        return "FreeType, " + impl_->path;
    }
#ifdef VORN_HAVE_FREETYPE
    return "filled cells (DejaVuSans.ttf not found below /usr/share/fonts)";
#else
    return "filled cells (built without FreeType)";
#endif
}

std::vector<uint32_t> Font::decode(const std::string &text) {
    std::vector<uint32_t> out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    bool utf8 = true;
    for (size_t i = 0; i < n && utf8;) {
        unsigned c = s[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) {
            utf8 = false;
            break;
        }
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                utf8 = false;
                break;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    if (!utf8) {
        out.assign(s, s + n);
    }
    return out;
}

int Font::draw(const std::string &text, int size, int x, int top, int maxX, const Plot &plot) {
    if (size <= 0) {
        return 0;
    }
    std::vector<uint32_t> chars = decode(text);
#ifdef VORN_HAVE_FREETYPE
    if (impl_->face) {
        int baseline = top + impl_->ascender(size);
        int pen = x;
        for (uint32_t cp : chars) {
            const Glyph &g = impl_->glyph(size, cp);
            if (!g.loaded) {
                continue;
            }
            if (pen + g.advance > maxX) {
                break;
            }
            for (const Glyph::Pixel &p : g.pixels) {
                plot(pen + p.dx, baseline + p.dy, p.coverage);
            }
            pen += g.advance;
        }
        return pen - x;
    }
#endif
    int advance = fontCellAdvance(size);
    int pen = x;
    for (uint32_t cp : chars) {
        if (pen + advance > maxX) {
            break;
        }
        if (cp > ' ') {
            for (int yy = size / 5; yy < size; ++yy) {
                for (int xx = 1; xx < advance - 1; ++xx) {
                    plot(pen + xx, top + yy, 255);
                }
            }
        }
        pen += advance;
    }
    return pen - x;
}

int Font::width(const std::string &text, int size) {
    if (size <= 0) {
        return 0;
    }
    std::vector<uint32_t> chars = decode(text);
#ifdef VORN_HAVE_FREETYPE
    if (impl_->face) {
        int w = 0;
        for (uint32_t cp : chars) {
            const Glyph &g = impl_->glyph(size, cp);
            if (g.loaded) {
                w += g.advance;
            }
        }
        return w;
    }
#endif
    return static_cast<int>(chars.size()) * fontCellAdvance(size);
}

}  // namespace vorn::fw
