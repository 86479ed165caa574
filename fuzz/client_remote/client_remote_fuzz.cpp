// The remote screen's block reader fed in random chunk sizes: the input is
// the byte stream from VornRemote (its end bytes choose the receive
// buffer's size in words and the sizes of the receives). The stream goes
// through the reader twice, once in the chosen chunks and once a byte at a
// time, each receive no larger than the room the reader offers; both must
// hand on exactly the blocks that reading the whole stream at once gives:
// tile blocks (0..1619, or 3000 + n) with their run words, message blocks
// (2000) with their id, a word of any other number skipped, a block too
// long for the buffer skipped whole. Each tile decodes to the pixels its
// runs say.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_box.h"
#include "remote.h"
#include "wire.h"

namespace {

struct Block {
    bool tile;
    dword number;               // tile number or message id
    std::vector<dword> runs;
    bool operator==(const Block &o) const
    {
        return tile == o.tile && number == o.number && runs == o.runs;
    }
};

std::vector<Block> gBlocks;

void onTile(dword tile, const byte *runs, dword count)
{
    FUZZ_CHECK(tile < RMT_TILE_COUNT, "a tile number is on the screen");
    Block b{true, tile, {}};
    for (dword i = 0; i < count; i++) {
        b.runs.push_back(wireGetLe32(runs + 4 * i));
    }
    // The decoded pixels: each run's colour repeated (top byte + 1) times.
    static dword pixels[RMT_TILE_SIZE * RMT_TILE_SIZE];
    static byte expected[sizeof pixels];
    std::memset(pixels, 0x77, sizeof pixels);
    rmtDecodeTile(runs, count, pixels);
    std::memset(expected, 0, sizeof expected);
    size_t pixel = 0;
    for (dword run : b.runs) {
        for (dword n = (run >> 24) + 1; n > 0 && pixel < RMT_TILE_SIZE * RMT_TILE_SIZE; n--, pixel++) {
            byte *at = expected + pixel * 4;
            at[0] = static_cast<byte>(run);
            at[1] = static_cast<byte>(run >> 8);
            at[2] = static_cast<byte>(run >> 16);
            at[3] = 0xFF;
        }
    }
    FUZZ_CHECK(std::memcmp(pixels, expected, sizeof pixels) == 0, "a tile decodes to its runs");
    gBlocks.push_back(std::move(b));
}

void onMessage(dword id) { gBlocks.push_back({false, id, {}}); }

// The blocks of the whole stream, read at once with a buffer of capacity words.
std::vector<Block> blocksOf(const std::string &stream, dword capacity)
{
    std::vector<dword> words;
    for (size_t i = 0; i + 4 <= stream.size(); i += 4) {
        words.push_back(wireGetLe32(reinterpret_cast<const uint8_t *>(stream.data()) + i));
    }
    std::vector<Block> out;
    size_t p = 0;
    uint64_t skip = 0;
    while (p < words.size()) {
        size_t remaining = words.size() - p;
        if (skip > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(skip, remaining));
            p += n;
            skip -= n;
            continue;
        }
        if (remaining < 3) {
            break;
        }
        dword number = words[p];
        uint64_t length = words[p + 1];
        bool tile = number < RMT_TILE_COUNT ||
                    (number >= RMT_TILE_ALT_BASE && number < RMT_TILE_ALT_BASE + RMT_TILE_COUNT);
        if (!tile && number != RMT_BLOCK_MESSAGE) {
            p += 1;
            continue;
        }
        if (length + 2 > capacity) {
            if (tile) {
                p += 2;
                skip = length;
            } else {
                p += RMT_MESSAGE_BLOCK_WORDS;
            }
            continue;
        }
        if (remaining < length + 2) {
            break;
        }
        if (!tile) {
            out.push_back({false, words[p + 2], {}});
            p += RMT_MESSAGE_BLOCK_WORDS;
            continue;
        }
        out.push_back({true, number % RMT_TILE_ALT_BASE,
                       std::vector<dword>(words.begin() + static_cast<long>(p) + 2,
                                          words.begin() + static_cast<long>(p + 2 + length))});
        p += 2 + static_cast<size_t>(length);
    }
    return out;
}

// Feeds the stream in receives of the given sizes (the last repeated),
// each take handing on at most maxBlocks steps and the rest taken by
// further calls without new bytes, as the next idle events do.
void feed(const std::string &stream, const std::vector<size_t> &chunks,
          dword maxBlocks = 0xFFFFFFFFu)
{
    size_t at = 0;
    size_t next = 0;
    while (at < stream.size()) {
        byte *into = nullptr;
        dword room = rmtReceiveRoom(&into);
        FUZZ_CHECK(room > 0 && into != nullptr, "the reader always has room for more");
        size_t want = chunks[std::min(next++, chunks.size() - 1)];
        size_t n = std::min({want, static_cast<size_t>(room), stream.size() - at});
        std::memcpy(into, stream.data() + at, n);
        at += n;
        dword steps = rmtTakeReceived(static_cast<dword>(n), maxBlocks, onTile, onMessage);
        while (steps == maxBlocks) {
            steps = rmtTakeReceived(0, maxBlocks, onTile, onMessage);
        }
    }
}

std::string show(const std::vector<Block> &blocks)
{
    std::string s;
    for (const Block &b : blocks) {
        s += (b.tile ? "tile " : "message ") + std::to_string(b.number) +
             (b.tile ? "/" + std::to_string(b.runs.size()) : "") + "; ";
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzbox::Input in(data, size);
    static const dword capacities[] = {3, 4, 5, 8, 19, 64, 300, 8192};
    dword capacity = capacities[in.pick(0, 7)];
    std::vector<size_t> chunks(static_cast<size_t>(in.pick(1, 16)));
    for (size_t &c : chunks) {
        c = static_cast<size_t>(in.pick(1, 1200));
    }
    dword fewBlocks = static_cast<dword>(in.pick(1, 4));
    std::string stream = in.rest();
    std::vector<Block> expected = blocksOf(stream, capacity);

    FUZZ_CHECK(rmtAllocateBuffer(capacity), "the receive buffer");
    gBlocks.clear();
    feed(stream, chunks);
    FUZZ_CHECK(gBlocks == expected, "in chunks: " + show(gBlocks) + " at once: " + show(expected));

    FUZZ_CHECK(rmtAllocateBuffer(capacity), "the receive buffer");
    gBlocks.clear();
    feed(stream, {1});
    FUZZ_CHECK(gBlocks == expected, "byte by byte: " + show(gBlocks) + " at once: " + show(expected));

    FUZZ_CHECK(rmtAllocateBuffer(capacity), "the receive buffer");
    gBlocks.clear();
    feed(stream, chunks, fewBlocks);
    FUZZ_CHECK(gBlocks == expected, "a few a take: " + show(gBlocks) + " at once: " + show(expected));
    rmtClose();
    return 0;
}
