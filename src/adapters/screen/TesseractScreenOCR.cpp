#include "adapters/screen/TesseractScreenOCR.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "adapters/screen/OpenMPOnCaller.hpp"
#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

extern "C" void omp_set_num_threads(int); // libgomp, which tesseract links

namespace nimbra {

// Kept readings outlive one recognition (ScreenTextReuse), so their types
// are not local to this file's unnamed namespace.
namespace screenocr {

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

} // namespace screenocr

namespace {

using namespace screenocr;

using OCRCode = TesseractScreenOCRFailure::Code;

[[noreturn]] void failOCR(OCRCode code) { throw TesseractScreenOCRFailure(code); }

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
    if (!engine.ready) failOCR(OCRCode::invalidImage);
    return engine.api;
}

// The engine asks this between words; a cancelled caller stops it there.
bool cancelRequested(void* token, int /*words*/) {
    return static_cast<const CancellationToken*>(token)->isCancelled();
}

std::vector<std::uint8_t> luma(const ScreenBitmap& bitmap) {
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
    const std::uint8_t* p = bitmap.pixels.data();
    for (std::size_t i = 0; i < grey.size(); ++i, p += 4)
        grey[i] = static_cast<std::uint8_t>((77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8);
    return grey;
}

struct Observation {
    ScreenRect box;
    ScreenTextRangeLocator::Candidate candidate;
};

std::string takeText(char* text) {
    std::string s = text ? text : "";
    delete[] text;
    return s;
}

ScreenRect normalised(const PixelBox& b, int width, int height) {
    const double w = width, h = height;
    return ScreenRect{b.left / w, 1.0 - b.bottom / h, (b.right - b.left) / w, (b.bottom - b.top) / h};
}

Observation observationOf(const LineReading& line, int width, int height) {
    Observation o;
    o.box = normalised(line.box, width, height);
    o.candidate.text = line.text;
    for (const PixelSymbol& symbol : line.symbols)
        o.candidate.symbols.push_back({symbol.begin, symbol.end, normalised(symbol.box, width, height)});
    return o;
}

double midY(const ScreenRect& r) { return r.y + r.height / 2; }

// Reading order: rows top first (row key = midpoint × 100, rounded), then
// left to right, then the higher midpoint; ties keep the engine's order.
bool readsBefore(const Observation& lhs, const Observation& rhs) {
    const auto lhsRow = std::lround(midY(lhs.box) * 100);
    const auto rhsRow = std::lround(midY(rhs.box) * 100);
    if (lhsRow != rhsRow) return lhsRow > rhsRow;
    if (lhs.box.x != rhs.box.x) return lhs.box.x < rhs.box.x;
    return midY(lhs.box) > midY(rhs.box);
}

// The lines the engine read from a chunk whose first row is `top`, in
// pixels of the whole image.
std::vector<LineReading> readLines(tesseract::TessBaseAPI& api, int top) {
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
            line.box = PixelBox{l, t + top, r, b + top};
            lines.push_back(std::move(line));
            cursor = 0;
        }
        LineReading& line = lines.back();
        const std::string symbol = takeText(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol.empty() || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
        const std::size_t at = line.text.find(symbol, cursor);
        if (at == std::string::npos) continue;
        line.symbols.push_back({at, at + symbol.size(), PixelBox{l, t + top, r, b + top}});
        cursor = at + symbol.size();
    } while (it->Next(tesseract::RIL_SYMBOL));
    return lines;
}

// ---- Strips, chunks and engines side by side -----------------------------------

// The engine's cost is almost all in reading lines (tens of milliseconds a
// line of screen text), so a full screen takes far longer than one sampling
// interval on one core. The image is cut into strips at rows of one colour,
// which no text crosses (usually one strip per line of text). Strips whose
// pixels the last reading of the same screen already read are taken from
// it; the others are grouped into chunks that separate engines read at once.
struct Strip {
    int top = 0;
    int height = 0;
    bool blank = false; // every row of one colour: nothing to read
};

struct Chunk {
    int top = 0;
    int height = 0;
    std::vector<std::size_t> strips; // the strips it covers, top first
};

// At most four engines (the caller's and three helpers), and no more than
// half the machine's cores, so that reading never takes them all.
int enginesAtMost() {
    static const int count = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
    return count;
}
constexpr int smallestChunk = 96;    // rows; below this a chunk costs more in set-up than it saves
constexpr int uniformTolerance = 16; // grey levels within which a row counts as one colour

// The helpers' threads, each with its own engine. Separate from the image
// pool: a recognition job on that pool waits for its chunks, and waiting on
// the pool it runs on could leave no thread to read them.
boost::asio::any_io_executor helperExecutor() {
    static boost::asio::thread_pool pool(static_cast<std::size_t>(std::max(enginesAtMost() - 1, 1)));
    return pool.get_executor();
}

std::vector<Strip> stripsOf(const std::vector<std::uint8_t>& grey, int width, int height) {
    std::vector<bool> uniform(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto row = grey.begin() + static_cast<std::ptrdiff_t>(y) * width;
        const auto [low, high] = std::minmax_element(row, row + width);
        uniform[static_cast<std::size_t>(y)] = *high - *low <= uniformTolerance;
    }
    // A cut in the middle of every run of uniform rows, so that each strip
    // keeps a margin around its text.
    std::vector<int> cuts{0};
    for (int y = 0; y < height;) {
        if (!uniform[static_cast<std::size_t>(y)]) {
            ++y;
            continue;
        }
        int last = y;
        while (last + 1 < height && uniform[static_cast<std::size_t>(last + 1)]) ++last;
        const int cut = (y + last + 1) / 2;
        if (y > 0 && last + 1 < height && cut > cuts.back()) cuts.push_back(cut);
        y = last + 1;
    }
    cuts.push_back(height);
    std::vector<Strip> strips;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        Strip strip{cuts[i], cuts[i + 1] - cuts[i], true};
        for (int y = strip.top; y < strip.top + strip.height && strip.blank; ++y)
            strip.blank = uniform[static_cast<std::size_t>(y)];
        if (strip.height > 0) strips.push_back(strip);
    }
    return strips;
}

std::string_view rowsOf(const std::vector<std::uint8_t>& grey, int width, int top, int height) {
    return std::string_view(reinterpret_cast<const char*>(grey.data()) + static_cast<std::size_t>(top) * width,
                            static_cast<std::size_t>(height) * width);
}

// Consecutive strips to read are grouped into chunks of about `target`
// rows; a strip read before, or blank, ends a chunk.
std::vector<Chunk> chunksOf(const std::vector<Strip>& strips, const std::vector<bool>& toRead, int target) {
    std::vector<Chunk> chunks;
    std::optional<Chunk> open;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (!toRead[i]) {
            if (open) chunks.push_back(std::move(*open));
            open.reset();
            continue;
        }
        if (!open) open = Chunk{strips[i].top, 0, {}};
        open->height += strips[i].height;
        open->strips.push_back(i);
        if (open->height >= target) {
            chunks.push_back(std::move(*open));
            open.reset();
        }
    }
    if (open) chunks.push_back(std::move(*open));
    return chunks;
}

// Reads one chunk with the calling thread's engine.
std::vector<LineReading> readChunk(const std::vector<std::uint8_t>& grey, int width, Chunk chunk,
                                   TestingScreenOCRMode profile, const CancellationToken& token) {
    // The profile's settings. The accurate profile analyses the page's
    // layout (columns, panels) and also reads light text on dark ground (the
    // engine retries such lines inverted); the fast one takes the chunk as
    // one block of dark text on light.
    tesseract::TessBaseAPI& api = threadEngine();
    api.SetPageSegMode(profile == TestingScreenOCRMode::accurate ? tesseract::PSM_AUTO : tesseract::PSM_SINGLE_BLOCK);
    api.SetVariable("tessedit_do_invert", profile == TestingScreenOCRMode::accurate ? "1" : "0");
    // A chunk on a dark ground (a dark theme) is read inverted: the engine
    // reads dark text on light, and retrying every line of light text
    // inverted cost the accurate profile about 1.7 times the work.
    const std::string_view rows = rowsOf(grey, width, chunk.top, chunk.height);
    std::uint64_t sum = 0;
    for (char c : rows) sum += static_cast<unsigned char>(c);
    std::vector<std::uint8_t> inverted;
    const std::uint8_t* pixels = reinterpret_cast<const std::uint8_t*>(rows.data());
    if (sum < 128 * static_cast<std::uint64_t>(rows.size())) {
        inverted.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) inverted[i] = static_cast<std::uint8_t>(255 - pixels[i]);
        pixels = inverted.data();
    }
    api.SetImage(pixels, width, chunk.height, 1, width);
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
        failOCR(OCRCode::invalidImage);
    }
    std::vector<LineReading> lines = readLines(api, chunk.top);
    api.Clear();
    return lines;
}

// Reads every chunk, on this thread and the helpers, each engine taking the
// next chunk left; answers the lines of each chunk in chunk order. Waits for
// every helper before it returns or throws: they read `grey`.
std::vector<std::vector<LineReading>> readChunks(const std::vector<std::uint8_t>& grey, int width,
                                                 const std::vector<Chunk>& chunks, TestingScreenOCRMode profile,
                                                 const CancellationToken& token, int engines) {
    std::vector<std::vector<LineReading>> read(chunks.size());
    if (chunks.empty()) return read;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < chunks.size() && !failed; i = next++) {
            try {
                read[i] = readChunk(grey, width, chunks[i], profile, token);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    };
    const std::size_t helpers =
        std::min(chunks.size() - 1, static_cast<std::size_t>(std::max(engines - 1, 0)));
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
    return read;
}

} // namespace

// ---- Reuse of the last reading ---------------------------------------------------

struct ScreenTextReuse::Reading {
    using Map = std::unordered_map<std::string, std::vector<screenocr::LineReading>>;
    int width = 0;
    TestingScreenOCRMode profile = TestingScreenOCRMode::accurate;
    Map strips; // by the strip's grey pixels; boxes relative to the strip's top row
};

ScreenTextReuse::ScreenTextReuse() = default;
ScreenTextReuse::~ScreenTextReuse() = default;

std::shared_ptr<const ScreenTextReuse::Reading> ScreenTextReuse::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void ScreenTextReuse::keep(std::shared_ptr<const Reading> reading, int rowsRead) {
    std::lock_guard lock(mutex_);
    last_ = std::move(reading);
    lastRowsRead_ = rowsRead;
}

int ScreenTextReuse::lastRowsRead() const {
    std::lock_guard lock(mutex_);
    return lastRowsRead_;
}

// ---- Names -------------------------------------------------------------------

std::string_view rawValue(TestingScreenOCRMode mode) noexcept {
    return mode == TestingScreenOCRMode::fast ? "apple-vision-fast" : "apple-vision-accurate";
}

std::string_view recognitionLevel(TestingScreenOCRMode mode) noexcept {
    return mode == TestingScreenOCRMode::fast ? "fast" : "accurate";
}

std::optional<TestingScreenOCRMode> testingScreenOCRModeFromRaw(std::string_view raw) noexcept {
    if (raw == "apple-vision-fast") return TestingScreenOCRMode::fast;
    if (raw == "apple-vision-accurate") return TestingScreenOCRMode::accurate;
    return std::nullopt;
}

std::string TesseractScreenOCRFailure::description() const {
    return code_ == Code::noReadableText ? "No readable text was recognised." : "The screen image could not be read.";
}

// ---- Range locator -------------------------------------------------------------

std::shared_ptr<const ScreenTextRangeLocator>
ScreenTextRangeLocator::selecting(const std::vector<std::size_t>& positions) const {
    std::vector<Candidate> kept;
    for (std::size_t position : positions)
        if (position < candidates_.size()) kept.push_back(candidates_[position]);
    return std::make_shared<const ScreenTextRangeLocator>(std::move(kept));
}

std::optional<ScreenRect> ScreenTextRangeLocator::box(std::int64_t line, std::string_view lineText,
                                                      std::int64_t lower, std::int64_t upper) const {
    // 1.
    if (line < 0 || static_cast<std::size_t>(line) >= candidates_.size() || lower < 0 || upper < lower ||
        static_cast<std::size_t>(upper) > text::graphemeClusterCount(lineText))
        return std::nullopt;
    // 2.
    const Candidate& candidate = candidates_[static_cast<std::size_t>(line)];
    const std::size_t found = candidate.text.find(lineText);
    if (found == std::string::npos) return std::nullopt;
    // 3. Character offsets become byte offsets through whole grapheme clusters.
    const std::size_t start = found + text::prefixGraphemeClusters(lineText, static_cast<std::size_t>(lower)).size();
    const std::size_t end = found + text::prefixGraphemeClusters(lineText, static_cast<std::size_t>(upper)).size();
    // 4. The union of the symbols the range touches.
    std::optional<ScreenRect> united;
    for (const Symbol& symbol : candidate.symbols) {
        if (symbol.end <= start || symbol.begin >= end) continue;
        if (!united) {
            united = symbol.box;
            continue;
        }
        const double x0 = std::min(united->minX(), symbol.box.minX());
        const double y0 = std::min(united->minY(), symbol.box.minY());
        const double x1 = std::max(united->maxX(), symbol.box.maxX());
        const double y1 = std::max(united->maxY(), symbol.box.maxY());
        united = ScreenRect{x0, y0, x1 - x0, y1 - y0};
    }
    // 5.
    if (!united || !(united->width > 0) || !(united->height > 0)) return std::nullopt;
    return united;
}

// ---- Evidence ------------------------------------------------------------------

std::string TesseractScreenOCRResult::evidenceMessage(std::string_view sourceKind, std::string_view sourceLabel) const {
    // 1.
    if ((sourceKind != "display" && sourceKind != "window") || text::trimmedWhitespace(sourceLabel).empty() ||
        sourceLabel.size() > ScreenContextLimits::maximumLabelBytes || !text::isValidUTF8(sourceLabel) ||
        text::containsControlCharacter(sourceLabel) || text::containsFormatCharacter(sourceLabel) || text.empty() ||
        text.size() > TesseractScreenOCR::maximumTextBytes)
        failOCR(OCRCode::invalidImage);
    // 2. and 3. Written compactly, keys sorted, "/" plain.
    json::Object recognition;
    recognition.add("engine", "appleVision")
        .add("level", std::string(recognitionLevel(profile)))
        .add("language", "en-US")
        .add("text", text)
        .add("truncated", truncated);
    json::Object source;
    source.add("kind", std::string(sourceKind)).add("label", std::string(sourceLabel));
    json::Object message;
    message.add("version", 1).add("source", std::move(source)).add("recognition", std::move(recognition));
    // 4.
    return std::string(TesseractScreenOCR::evidencePrefix) + json::write(json::Value(std::move(message)));
}

namespace TesseractScreenOCR {

// ---- Assembly ------------------------------------------------------------------

TesseractScreenOCRResult result(const std::vector<std::string>& lines, double milliseconds,
                                TestingScreenOCRMode profile, bool omittedLines, const std::vector<ScreenRect>& boxes,
                                std::shared_ptr<const ScreenTextRangeLocator> rangeLocator) {
    // 1.
    TesseractScreenOCRResult out;
    out.profile = profile;
    out.truncated = omittedLines;
    std::vector<std::size_t> kept;
    const bool boxed = boxes.size() == lines.size();
    // 2.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // 2.1
        const std::string_view line = text::trimmedWhitespace(lines[i]);
        if (line.empty()) continue;
        // 2.2 A control or format character other than tab and line feed
        //     could smuggle layout or hidden text into the evidence.
        if (!text::isValidUTF8(line) || text::containsControlCharacter(line, U"\t\n") ||
            text::containsFormatCharacter(line))
            failOCR(OCRCode::invalidImage);
        // 2.3
        if (out.lineCount == maximumLines) {
            out.truncated = true;
            break;
        }
        // 2.4
        const std::size_t separator = out.text.empty() ? 0 : 1;
        if (out.text.size() + separator >= maximumTextBytes) {
            out.truncated = true;
            break;
        }
        const std::size_t room = maximumTextBytes - out.text.size() - separator;
        // 2.5
        if (line.size() <= room) {
            if (separator) out.text.push_back('\n');
            out.text.append(line);
            ++out.lineCount;
            if (boxed) {
                out.lines.push_back(ScreenTextLine{std::string(line), boxes[i]});
                kept.push_back(i);
            }
            continue;
        }
        // 2.6 Cut at a scalar boundary; the cut line gets no entry.
        const std::string_view prefix = text::prefixWithinBytes(line, room);
        if (!prefix.empty()) {
            if (separator) out.text.push_back('\n');
            out.text.append(prefix);
            ++out.lineCount;
        }
        out.truncated = true;
        break;
    }
    // 3.
    if (text::trimmedWhitespace(out.text).empty()) failOCR(OCRCode::noReadableText);
    // 4.
    if (!std::isfinite(milliseconds) || milliseconds < 0) failOCR(OCRCode::invalidImage);
    out.milliseconds = milliseconds;
    // 5.
    if (boxed && rangeLocator) out.rangeLocator = rangeLocator->selecting(kept);
    // 6.
    return out;
}

// ---- Recognition ---------------------------------------------------------------

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token) {
    return recognizeNow(bitmap, profile, token, nullptr);
}

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse) {
    return recognizeNow(bitmap, profile, token, reuse, enginesAtMost());
}

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse, int engines) {
    engines = std::clamp(engines, 1, enginesAtMost());
    // 1.
    const auto start = std::chrono::steady_clock::now();
    // 2.
    token.throwIfCancelled();
    // 3.
    if (!bitmap.isValid() || bitmap.width > ScreenContextLimits::maximumPixelDimension ||
        bitmap.height > ScreenContextLimits::maximumPixelDimension ||
        static_cast<std::int64_t>(bitmap.width) * bitmap.height > ScreenContextLimits::maximumPixelCount)
        failOCR(OCRCode::invalidImage);

    // 4.–9. Read strip by strip: what the last reading of this screen read
    //    from the very same pixels is taken over (moved to where those
    //    pixels now are), the rest is read in chunks by several engines; a
    //    cancelled caller stops every engine.
    const int width = bitmap.width, height = bitmap.height;
    const std::vector<std::uint8_t> grey = luma(bitmap);
    const std::vector<Strip> strips = stripsOf(grey, width, height);
    std::shared_ptr<const ScreenTextReuse::Reading> last = reuse ? reuse->last() : nullptr;
    if (last && (last->width != width || last->profile != profile)) last.reset();
    auto next = std::make_shared<ScreenTextReuse::Reading>();
    next->width = width;
    next->profile = profile;

    std::vector<LineReading> lines;
    std::vector<bool> toRead(strips.size(), false);
    int rowsToRead = 0;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (strips[i].blank) continue;
        std::string key(rowsOf(grey, width, strips[i].top, strips[i].height));
        const auto found = last ? last->strips.find(key) : ScreenTextReuse::Reading::Map::const_iterator{};
        if (!last || found == last->strips.end()) {
            toRead[i] = true;
            rowsToRead += strips[i].height;
            continue;
        }
        for (LineReading line : found->second) {
            const auto shift = [top = strips[i].top](PixelBox& b) {
                b.top += top;
                b.bottom += top;
            };
            shift(line.box);
            for (PixelSymbol& symbol : line.symbols) shift(symbol.box);
            lines.push_back(std::move(line));
        }
        next->strips.emplace(std::move(key), found->second);
    }

    // Chunks of at least `smallestChunk` rows, about two per engine; one
    // engine reads each run of strips whole.
    const int target = engines == 1 ? std::max(rowsToRead, 1) : std::max(smallestChunk, rowsToRead / (2 * engines));
    const std::vector<Chunk> chunks = chunksOf(strips, toRead, target);
    std::vector<std::vector<LineReading>> read = readChunks(grey, width, chunks, profile, token, engines);
    if (token.isCancelled()) throw CancellationError();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        // Each line is remembered with the strip that holds its middle.
        std::vector<std::vector<LineReading>> byStrip(chunks[c].strips.size());
        for (LineReading& line : read[c]) {
            const int middle = (line.box.top + line.box.bottom) / 2;
            std::size_t k = 0;
            while (k + 1 < chunks[c].strips.size() && strips[chunks[c].strips[k + 1]].top <= middle) ++k;
            LineReading relative = line;
            const int top = strips[chunks[c].strips[k]].top;
            relative.box.top -= top;
            relative.box.bottom -= top;
            for (PixelSymbol& symbol : relative.symbols) {
                symbol.box.top -= top;
                symbol.box.bottom -= top;
            }
            byStrip[k].push_back(std::move(relative));
            lines.push_back(std::move(line));
        }
        for (std::size_t k = 0; k < chunks[c].strips.size(); ++k) {
            const Strip& strip = strips[chunks[c].strips[k]];
            next->strips.emplace(std::string(rowsOf(grey, width, strip.top, strip.height)), std::move(byStrip[k]));
        }
    }
    if (reuse) reuse->keep(std::move(next), rowsToRead);

    // 10.
    std::vector<Observation> observations;
    observations.reserve(lines.size());
    for (const LineReading& line : lines) observations.push_back(observationOf(line, width, height));
    std::stable_sort(observations.begin(), observations.end(), readsBefore);
    const bool omitted = observations.size() > maximumObservations;
    if (omitted) observations.resize(maximumObservations);
    std::vector<std::string> texts;
    std::vector<ScreenRect> boxes;
    std::vector<ScreenTextRangeLocator::Candidate> candidates;
    for (Observation& observation : observations) {
        if (observation.candidate.text.empty()) continue; // no candidate
        texts.push_back(observation.candidate.text);
        boxes.push_back(observation.box);
        candidates.push_back(std::move(observation.candidate));
    }
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // 11.
    return result(texts, milliseconds, profile, omitted, boxes,
                  std::make_shared<const ScreenTextRangeLocator>(std::move(candidates)));
}

boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token) {
    return recognize(std::move(bitmap), profile, std::move(token), nullptr);
}

boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token,
                                                           std::shared_ptr<ScreenTextReuse> reuse) {
    auto job = [bitmap = std::move(bitmap), profile, reuse = std::move(reuse)](const CancellationToken& jobToken) {
        return recognizeNow(bitmap, profile, jobToken, reuse.get());
    };
    co_return co_await ScreenImageProcessing::run(std::move(job), std::move(token));
}

boost::asio::awaitable<TesseractScreenOCRResult> recognize(std::vector<std::uint8_t> jpegData,
                                                           TestingScreenOCRMode profile, CancellationToken token) {
    auto job = [jpeg = std::move(jpegData), profile](const CancellationToken& jobToken) {
        jobToken.throwIfCancelled();
        // Framing first, then the bounded decode (header read and sizes
        // refused before any pixel is decoded).
        if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
            jpeg[jpeg.size() - 1] != 0xD9)
            failOCR(OCRCode::invalidImage);
        std::optional<ScreenBitmap> bitmap = ScreenImageCodec::decodeBounded(jpeg);
        if (!bitmap) failOCR(OCRCode::invalidImage);
        return recognizeNow(*bitmap, profile, jobToken);
    };
    co_return co_await ScreenImageProcessing::run(std::move(job), std::move(token));
}

} // namespace TesseractScreenOCR
} // namespace nimbra
