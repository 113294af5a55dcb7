#pragma once

// The inside of screen text recognition (TesseractScreenOCR): how a screen
// image is cut into regions, blocks and strips, and how the engines read
// them. Not for use elsewhere.
//
// A region is a window's visible part or the desktop's (or the whole image
// when nobody said where the windows are); the pixels of the region's box
// that belong to something else are painted in the region's own ground, so
// that neither a neighbour's text nor a blacked-out area of ours is read
// with it. A block is a run of the region's columns of one polarity (a dark
// side panel beside a light page); a strip is the rows of a block between
// two rows of one colour, usually one line of text, with its own polarity.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra::screenocr {

// A box in pixels of the whole image (top-left origin), and a read line
// with the boxes of its symbols, before normalisation.
struct PixelBox {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct PixelSymbol {
    std::size_t begin = 0, end = 0;
    PixelBox box;
};

struct LineReading {
    PixelBox box;
    std::string text; // untrimmed, as the engine read it
    std::vector<PixelSymbol> symbols;
};

void shift(LineReading& line, int dx, int dy);

struct RegionImage {
    int left = 0, top = 0, width = 0, height = 0; // in the image
    std::vector<std::uint8_t> grey;               // width × height, foreign pixels painted in the ground
};

struct Block {
    std::size_t region = 0;
    int left = 0, width = 0; // columns of the region image
};

struct Strip {
    std::size_t block = 0;
    int top = 0, height = 0; // rows of the region image
    bool blank = false;      // every row of one colour: nothing to read
    bool inverted = false;   // light text on dark ground: read inverted
};

struct Page {
    std::vector<RegionImage> regions; // in the layout's order
    std::vector<Block> blocks;        // by region, then left to right
    std::vector<Strip> strips;        // by block, then top to bottom
};

// The page of a grey image; without a layout, the whole image is one region.
Page pageOf(const std::vector<std::uint8_t>& grey, int width, int height, const ScreenTextLayout* layout);

// The strip's pixels with its width: what a reading of it is kept under.
std::string stripKey(const Page& page, const Strip& strip);
// Where the strip's top-left pixel lies in the image.
int stripLeft(const Page& page, const Strip& strip);
int stripTop(const Page& page, const Strip& strip);

struct Chunk {
    std::size_t block = 0;
    int top = 0, height = 0;         // rows of the region image
    bool inverted = false;
    std::vector<std::size_t> strips; // the strips it covers, top first
};

// Consecutive strips to read of one block and polarity, grouped into
// chunks of about `target(region)` rows; a strip not to read ends a chunk.
std::vector<Chunk> chunksOf(const Page& page, const std::vector<bool>& toRead,
                            const std::function<int(std::size_t region)>& target);

// At most four engines (the caller's and three helpers), and no more than
// half the machine's cores, so that reading never takes them all.
int enginesAtMost();
inline constexpr int smallestChunk = 96; // rows; below this a chunk costs more in set-up than it saves

// Reads every chunk, on this thread and the helpers, each engine taking the
// next chunk left, in order; the lines of chunk i (in image pixels) go to
// `read[i]` (sized by the caller), and then `done(i)` is called on the
// thread that read it. Waits for every helper before it returns or throws.
void readChunks(const Page& page, const std::vector<Chunk>& chunks, TestingScreenOCRMode profile,
                const CancellationToken& token, int engines, const std::function<void(std::size_t)>& done,
                std::vector<std::vector<LineReading>>& read);

} // namespace nimbra::screenocr
