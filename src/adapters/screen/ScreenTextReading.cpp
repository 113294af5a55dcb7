#include "adapters/screen/ScreenTextReading.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "adapters/screen/OpenMPOnCaller.hpp"

extern "C" void omp_set_num_threads(int); // libgomp, which tesseract links

namespace nimbra::screenocr {
namespace {

[[noreturn]] void failReading() { throw TesseractScreenOCRFailure(TesseractScreenOCRFailure::Code::invalidImage); }

constexpr int uniformTolerance = 16; // grey levels within which a row counts as one colour
// A ground darker than this holds light text: the engine reads dark text on
// light, so such a strip is inverted before it is read. The median, not the
// mean: a light window on a dark wallpaper must not tip a whole band.
constexpr int darkGround = 128;
// Columns whose ground is this dark start a dark block. Lower than
// `darkGround`, so that a mid-grey desktop (#808080) is not cut into
// slivers by the noise of its encoding.
constexpr int darkColumn = 110;
// Blocks narrower than this join their neighbour: a dark button or icon is
// no side panel.
constexpr int narrowestBlock = 64;

// ---- The engine of one worker thread ---------------------------------------

// One initialised engine per thread, never shared: tesseract's engine is not
// safe to use from two threads, and initialising one costs ~150 ms.
struct ThreadEngine {
    tesseract::TessBaseAPI api;
    bool ready = false;

    ThreadEngine() {
        // Recognition must not fan out over OpenMP threads of its own: the
        // pool already bounds how many cores OCR may take. The engine's
        // regions run on this thread (OpenMPOnCaller); should libgomp serve
        // them after all, this at least bounds the regions that do not name
        // a thread count of their own.
        if (!OpenMPOnCaller::inEffect()) omp_set_num_threads(1);
        // Plain reading, no language correction: screen text is full of
        // names, numbers and code that a dictionary would "fix".
        const std::vector<std::string> names{"load_system_dawg", "load_freq_dawg", "debug_file"};
        const std::vector<std::string> values{"0", "0", "/dev/null"};
        ready = api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) == 0;
    }
    ~ThreadEngine() { api.End(); }
};

tesseract::TessBaseAPI& threadEngine() {
    thread_local ThreadEngine engine;
    if (!engine.ready) failReading();
    return engine.api;
}

// The engine asks this between words; a cancelled caller stops it there.
bool cancelRequested(void* token, int /*words*/) {
    return static_cast<const CancellationToken*>(token)->isCancelled();
}

std::string takeText(char* text) {
    std::string s = text ? text : "";
    delete[] text;
    return s;
}

// The lines the engine read from a chunk whose top-left pixel lies at
// (`left`, `top`) of the whole image, in pixels of the whole image.
std::vector<LineReading> readLines(tesseract::TessBaseAPI& api, int left, int top) {
    std::vector<LineReading> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_SYMBOL)) return lines;
    std::size_t cursor = 0;
    do {
        int l = 0, t = 0, r = 0, b = 0;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || lines.empty()) {
            LineReading line;
            line.text = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r')) line.text.pop_back();
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
            line.box = PixelBox{l + left, t + top, r + left, b + top};
            lines.push_back(std::move(line));
            cursor = 0;
        }
        LineReading& line = lines.back();
        const std::string symbol = takeText(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol.empty() || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
        const std::size_t at = line.text.find(symbol, cursor);
        if (at == std::string::npos) continue;
        line.symbols.push_back({at, at + symbol.size(), PixelBox{l + left, t + top, r + left, b + top}});
        cursor = at + symbol.size();
    } while (it->Next(tesseract::RIL_SYMBOL));
    return lines;
}

// ---- Regions, blocks and strips ----------------------------------------------

int medianOf(const std::array<int, 256>& histogram, int count) {
    int seen = 0;
    for (int g = 0; g < 256; ++g) {
        seen += histogram[static_cast<std::size_t>(g)];
        if (2 * seen > count) return g;
    }
    return 255;
}

// The region's box with everything outside its visible rectangles, and our
// drawing inside them, painted in the ground it shows most.
RegionImage regionImage(const std::vector<std::uint8_t>& grey, int width, int height, const ScreenTextRegion& region,
                        const std::vector<ScreenRect>& paintedOut) {
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (const ScreenRect& r : region.visible) {
        x0 = std::min(x0, std::clamp(static_cast<int>(r.minX()), 0, width));
        y0 = std::min(y0, std::clamp(static_cast<int>(r.minY()), 0, height));
        x1 = std::max(x1, std::clamp(static_cast<int>(r.maxX()), 0, width));
        y1 = std::max(y1, std::clamp(static_cast<int>(r.maxY()), 0, height));
    }
    RegionImage image;
    if (x1 <= x0 || y1 <= y0) return image;
    image.left = x0, image.top = y0, image.width = x1 - x0, image.height = y1 - y0;
    std::vector<bool> shown(static_cast<std::size_t>(image.width) * image.height, false);
    const auto mark = [&](const ScreenRect& r, bool value) {
        const int rx0 = std::clamp(static_cast<int>(r.minX()), x0, x1);
        const int rx1 = std::clamp(static_cast<int>(r.maxX()), x0, x1);
        const int ry0 = std::clamp(static_cast<int>(r.minY()), y0, y1);
        const int ry1 = std::clamp(static_cast<int>(r.maxY()), y0, y1);
        for (int y = ry0; y < ry1; ++y)
            std::fill_n(shown.begin() + static_cast<std::ptrdiff_t>(y - y0) * image.width + (rx0 - x0),
                        std::max(rx1 - rx0, 0), value);
    };
    for (const ScreenRect& r : region.visible) mark(r, true);
    for (const ScreenRect& r : paintedOut) mark(r, false);
    std::array<int, 256> histogram{};
    std::size_t hidden = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            if (shown[static_cast<std::size_t>(y) * image.width + x])
                ++histogram[grey[static_cast<std::size_t>(y + y0) * width + x + x0]];
            else
                ++hidden;
        }
    const auto ground =
        static_cast<std::uint8_t>(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    image.grey.resize(shown.size());
    for (int y = 0; y < image.height; ++y)
        std::memcpy(image.grey.data() + static_cast<std::size_t>(y) * image.width,
                    grey.data() + static_cast<std::size_t>(y + y0) * width + x0, static_cast<std::size_t>(image.width));
    if (hidden > 0)
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (!shown[i]) image.grey[i] = ground;
    return image;
}

// Runs of columns whose ground (the median of the column) is dark or light;
// a run narrower than `narrowestBlock` joins the run before it.
std::vector<Block> blocksOf(const RegionImage& image, std::size_t region) {
    std::vector<bool> dark(static_cast<std::size_t>(image.width));
    const int step = image.height > 64 ? 2 : 1; // every other row tells the ground as well
    for (int x = 0; x < image.width; ++x) {
        std::array<int, 256> histogram{};
        int count = 0;
        for (int y = 0; y < image.height; y += step, ++count)
            ++histogram[image.grey[static_cast<std::size_t>(y) * image.width + x]];
        dark[static_cast<std::size_t>(x)] = medianOf(histogram, count) < darkColumn;
    }
    std::vector<Block> blocks;
    for (int x = 0; x < image.width;) {
        int end = x + 1;
        while (end < image.width && dark[static_cast<std::size_t>(end)] == dark[static_cast<std::size_t>(x)]) ++end;
        if (!blocks.empty() && end - x < narrowestBlock)
            blocks.back().width += end - x;
        else
            blocks.push_back(Block{region, x, end - x});
        x = end;
    }
    // A narrow first run joins the next.
    if (blocks.size() > 1 && blocks.front().width < narrowestBlock) {
        blocks[1].width += blocks[1].left - blocks.front().left;
        blocks[1].left = blocks.front().left;
        blocks.erase(blocks.begin());
    }
    return blocks;
}

void addStrips(const RegionImage& image, const Block& block, std::size_t blockIndex, std::vector<Strip>& strips) {
    std::vector<bool> uniform(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        const auto row = image.grey.begin() + static_cast<std::ptrdiff_t>(y) * image.width + block.left;
        const auto [low, high] = std::minmax_element(row, row + block.width);
        uniform[static_cast<std::size_t>(y)] = *high - *low <= uniformTolerance;
    }
    // A cut in the middle of every run of uniform rows, so that each strip
    // keeps a margin around its text.
    std::vector<int> cuts{0};
    for (int y = 0; y < image.height;) {
        if (!uniform[static_cast<std::size_t>(y)]) {
            ++y;
            continue;
        }
        int last = y;
        while (last + 1 < image.height && uniform[static_cast<std::size_t>(last + 1)]) ++last;
        const int cut = (y + last + 1) / 2;
        if (y > 0 && last + 1 < image.height && cut > cuts.back()) cuts.push_back(cut);
        y = last + 1;
    }
    cuts.push_back(image.height);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        Strip strip{blockIndex, cuts[i], cuts[i + 1] - cuts[i], true, false};
        if (strip.height <= 0) continue;
        for (int y = strip.top; y < strip.top + strip.height && strip.blank; ++y)
            strip.blank = uniform[static_cast<std::size_t>(y)];
        if (!strip.blank) {
            std::array<int, 256> histogram{};
            for (int y = strip.top; y < strip.top + strip.height; ++y) {
                const std::uint8_t* row = image.grey.data() + static_cast<std::size_t>(y) * image.width + block.left;
                for (int x = 0; x < block.width; ++x) ++histogram[row[x]];
            }
            strip.inverted = medianOf(histogram, strip.height * block.width) < darkGround;
        }
        strips.push_back(strip);
    }
}

// The helpers' threads, each with its own engine. Separate from the image
// pool: a recognition job on that pool waits for its chunks, and waiting on
// the pool it runs on could leave no thread to read them.
boost::asio::any_io_executor helperExecutor() {
    static boost::asio::thread_pool pool(static_cast<std::size_t>(std::max(enginesAtMost() - 1, 1)));
    return pool.get_executor();
}

// Reads one chunk with the calling thread's engine.
std::vector<LineReading> readChunk(const Page& page, const Chunk& chunk, TestingScreenOCRMode profile,
                                   const CancellationToken& token) {
    // The profile's settings. The accurate profile analyses the page's
    // layout (columns, panels) and also reads light text on dark ground (the
    // engine retries such lines inverted); the fast one takes the chunk as
    // one block of dark text on light.
    tesseract::TessBaseAPI& api = threadEngine();
    api.SetPageSegMode(profile == TestingScreenOCRMode::accurate ? tesseract::PSM_AUTO : tesseract::PSM_SINGLE_BLOCK);
    api.SetVariable("tessedit_do_invert", profile == TestingScreenOCRMode::accurate ? "1" : "0");
    // A chunk on a dark ground (a dark theme, a terminal) is read inverted:
    // the engine reads dark text on light, and retrying every line of light
    // text inverted cost the accurate profile about 1.7 times the work.
    const Block& block = page.blocks[chunk.block];
    const RegionImage& region = page.regions[block.region];
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(block.width) * chunk.height);
    for (int y = 0; y < chunk.height; ++y) {
        const std::uint8_t* row =
            region.grey.data() + static_cast<std::size_t>(chunk.top + y) * region.width + block.left;
        std::uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * block.width;
        if (chunk.inverted)
            for (int x = 0; x < block.width; ++x) out[x] = static_cast<std::uint8_t>(255 - row[x]);
        else
            std::memcpy(out, row, static_cast<std::size_t>(block.width));
    }
    api.SetImage(pixels.data(), block.width, chunk.height, 1, block.width);
    api.SetSourceResolution(96);

    // The engine polls the token between words.
    token.throwIfCancelled();
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &cancelRequested;
    monitor.cancel_this = const_cast<CancellationToken*>(&token);
    const int status = api.Recognize(&monitor);
    if (token.isCancelled()) {
        api.Clear();
        throw CancellationError();
    }
    if (status != 0) {
        api.Clear();
        failReading();
    }
    std::vector<LineReading> lines = readLines(api, region.left + block.left, region.top + chunk.top);
    api.Clear();
    return lines;
}

} // namespace

void shift(LineReading& line, int dx, int dy) {
    const auto move = [dx, dy](PixelBox& b) {
        b.left += dx, b.right += dx;
        b.top += dy, b.bottom += dy;
    };
    move(line.box);
    for (PixelSymbol& symbol : line.symbols) move(symbol.box);
}

Page pageOf(const std::vector<std::uint8_t>& grey, int width, int height, const ScreenTextLayout* layout) {
    Page page;
    static const std::vector<ScreenRect> noDrawing;
    std::vector<ScreenTextRegion> regions;
    if (layout && !layout->regions.empty())
        regions = layout->regions;
    else
        regions.push_back(
            ScreenTextRegion{0, {ScreenRect{0, 0, static_cast<double>(width), static_cast<double>(height)}}});
    for (const ScreenTextRegion& region : regions) {
        RegionImage image = regionImage(grey, width, height, region, layout ? layout->paintedOut : noDrawing);
        page.regions.push_back(std::move(image));
        const RegionImage& kept = page.regions.back();
        if (kept.width == 0 || kept.height == 0) continue;
        for (const Block& block : blocksOf(kept, page.regions.size() - 1)) {
            page.blocks.push_back(block);
            addStrips(kept, block, page.blocks.size() - 1, page.strips);
        }
    }
    return page;
}

std::string stripKey(const Page& page, const Strip& strip) {
    const Block& block = page.blocks[strip.block];
    const RegionImage& region = page.regions[block.region];
    std::string key(sizeof(int), '\0');
    std::memcpy(key.data(), &block.width, sizeof(int));
    key.reserve(key.size() + static_cast<std::size_t>(block.width) * strip.height);
    for (int y = strip.top; y < strip.top + strip.height; ++y)
        key.append(reinterpret_cast<const char*>(region.grey.data()) + static_cast<std::size_t>(y) * region.width +
                       block.left,
                   static_cast<std::size_t>(block.width));
    return key;
}

int stripLeft(const Page& page, const Strip& strip) {
    const Block& block = page.blocks[strip.block];
    return page.regions[block.region].left + block.left;
}

int stripTop(const Page& page, const Strip& strip) {
    return page.regions[page.blocks[strip.block].region].top + strip.top;
}

std::vector<Chunk> chunksOf(const Page& page, const std::vector<bool>& toRead,
                            const std::function<int(std::size_t region)>& target) {
    std::vector<Chunk> chunks;
    std::optional<Chunk> open;
    const auto close = [&] {
        if (open) chunks.push_back(std::move(*open));
        open.reset();
    };
    for (std::size_t i = 0; i < page.strips.size(); ++i) {
        const Strip& strip = page.strips[i];
        if (!toRead[i]) {
            close();
            continue;
        }
        if (open && (open->block != strip.block || open->inverted != strip.inverted)) close();
        if (!open) open = Chunk{strip.block, strip.top, 0, strip.inverted, {}};
        open->height += strip.height;
        open->strips.push_back(i);
        if (open->height >= target(page.blocks[strip.block].region)) close();
    }
    close();
    return chunks;
}

int enginesAtMost() {
    static const int count = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
    return count;
}

void readChunks(const Page& page, const std::vector<Chunk>& chunks, TestingScreenOCRMode profile,
                const CancellationToken& token, int engines, const std::function<void(std::size_t)>& done,
                std::vector<std::vector<LineReading>>& read) {
    if (chunks.empty()) return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < chunks.size() && !failed; i = next++) {
            try {
                read[i] = readChunk(page, chunks[i], profile, token);
                if (done) done(i);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    };
    const std::size_t helpers = std::min(chunks.size() - 1, static_cast<std::size_t>(std::max(engines - 1, 0)));
    std::vector<std::future<void>> waits;
    for (std::size_t i = 0; i < helpers; ++i) {
        auto task = std::make_shared<std::packaged_task<void()>>(work);
        waits.push_back(task->get_future());
        boost::asio::post(helperExecutor(), [task] { (*task)(); });
    }
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& wait : waits) {
        try {
            wait.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace nimbra::screenocr
