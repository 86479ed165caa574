// Text for the OSD: DejaVu Sans through FreeType when the build has it,
// else plain filled cells of a fixed advance (cross builds). Owned by the
// Firmware object and used only by its OSD calls. Texts are UTF-8 when they
// decode as such, else ISO 8859-1, one byte a character.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::fw {

class Font {
  public:
    Font();
    ~Font();
    Font(const Font &) = delete;
    Font &operator=(const Font &) = delete;

    using Plot = std::function<void(int x, int y, uint8_t coverage)>;
    // Draws text with its top left at (x, top), stopping before the first
    // character that would pass maxX. Returns the width drawn.
    int draw(const std::string &text, int size, int x, int top, int maxX, const Plot &plot);
    int width(const std::string &text, int size);
    std::string description() const;

    static std::vector<uint32_t> decode(const std::string &text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fw
