#include "adapters/screen/TesseractScreenOCR.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

extern "C" void omp_set_num_threads(int); // libgomp, which tesseract links

namespace nimbra {
namespace {

using Code = TesseractScreenOCRFailure::Code;

[[noreturn]] void fail(Code code) { throw TesseractScreenOCRFailure(code); }

// ---- The engine of one worker thread ---------------------------------------

// One initialised engine per thread, never shared: tesseract's engine is not
// safe to use from two threads, and initialising one costs ~150 ms.
struct ThreadEngine {
    tesseract::TessBaseAPI api;
    bool ready = false;

    ThreadEngine() {
        // Recognition must not fan out over OpenMP threads of its own: the
        // pool already bounds how many cores OCR may take.
        omp_set_num_threads(1);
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
    if (!engine.ready) fail(Code::invalidImage);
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

ScreenRect normalised(int left, int top, int right, int bottom, int width, int height) {
    const double w = width, h = height;
    return ScreenRect{left / w, 1.0 - bottom / h, (right - left) / w, (bottom - top) / h};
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

// The lines the engine read from a band whose first row is `top`, with boxes
// normalised to the whole `width` × `height` image.
std::vector<Observation> readLines(tesseract::TessBaseAPI& api, int width, int height, int top) {
    std::vector<Observation> observations;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_SYMBOL)) return observations;
    std::size_t cursor = 0;
    do {
        int l = 0, t = 0, r = 0, b = 0;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) || observations.empty()) {
            Observation line;
            line.candidate.text = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            while (!line.candidate.text.empty() &&
                   (line.candidate.text.back() == '\n' || line.candidate.text.back() == '\r'))
                line.candidate.text.pop_back();
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
            line.box = normalised(l, t + top, r, b + top, width, height);
            observations.push_back(std::move(line));
            cursor = 0;
        }
        ScreenTextRangeLocator::Candidate& candidate = observations.back().candidate;
        const std::string symbol = takeText(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol.empty() || !it->BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b)) continue;
        const std::size_t at = candidate.text.find(symbol, cursor);
        if (at == std::string::npos) continue;
        candidate.symbols.push_back({at, at + symbol.size(), normalised(l, t + top, r, b + top, width, height)});
        cursor = at + symbol.size();
    } while (it->Next(tesseract::RIL_SYMBOL));
    return observations;
}

// ---- Bands read side by side ---------------------------------------------------

// The engine's cost is almost all in reading lines (about 20 ms a line of
// screen text), so a full screen takes far longer than one sampling interval
// on one core. The image is cut into horizontal bands at rows of one colour,
// which no text crosses, and the bands are read by separate engines at once.
struct Band {
    int top = 0;
    int height = 0;
};

// At most four bands (the caller's engine and three helpers), and no more
// than half the machine's cores, so that reading never takes them all.
int bandsAtMost() {
    static const int count = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4);
    return count;
}
constexpr int smallestBand = 256;    // rows; below this the split costs more than it saves
constexpr int uniformTolerance = 16; // grey levels within which a row counts as one colour

// The helpers' threads, each with its own engine. Separate from the image
// pool: a recognition job on that pool waits for its bands, and waiting on
// the pool it runs on could leave no thread to read them.
boost::asio::any_io_executor bandExecutor() {
    static boost::asio::thread_pool pool(static_cast<std::size_t>(std::max(bandsAtMost() - 1, 1)));
    return pool.get_executor();
}

std::vector<Band> bandsOf(const std::vector<std::uint8_t>& grey, int width, int height) {
    const int count = std::min(bandsAtMost(), height / smallestBand);
    if (count < 2) return {Band{0, height}};
    std::vector<bool> uniform(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto row = grey.begin() + static_cast<std::ptrdiff_t>(y) * width;
        const auto [low, high] = std::minmax_element(row, row + width);
        uniform[static_cast<std::size_t>(y)] = *high - *low <= uniformTolerance;
    }
    std::vector<Band> bands;
    int top = 0;
    for (int k = 1; k < count; ++k) {
        // The uniform row nearest the even split, then the middle of its run,
        // so that each band keeps a margin around its text.
        const int target = k * height / count;
        const int reach = height / count / 2;
        int found = -1;
        for (int d = 0; d <= reach && found < 0; ++d)
            for (int y : {target - d, target + d})
                if (y > 0 && y < height && uniform[static_cast<std::size_t>(y)]) {
                    found = y;
                    break;
                }
        if (found < 0) continue;
        int first = found, last = found;
        while (first > 0 && uniform[static_cast<std::size_t>(first - 1)]) --first;
        while (last + 1 < height && uniform[static_cast<std::size_t>(last + 1)]) ++last;
        const int cut = (first + last + 1) / 2;
        if (cut - top < smallestBand / 2 || height - cut < smallestBand / 2) continue;
        bands.push_back(Band{top, cut - top});
        top = cut;
    }
    bands.push_back(Band{top, height - top});
    return bands;
}

// Reads one band with the calling thread's engine.
std::vector<Observation> readBand(const std::vector<std::uint8_t>& grey, int width, int height, Band band,
                                  TestingScreenOCRMode profile, const CancellationToken& token) {
    // The profile's settings. The accurate profile analyses the page's
    // layout (columns, panels) and also reads light text on dark ground (the
    // engine retries such lines inverted); the fast one takes the band as
    // one block of dark text on light.
    tesseract::TessBaseAPI& api = threadEngine();
    api.SetPageSegMode(profile == TestingScreenOCRMode::accurate ? tesseract::PSM_AUTO : tesseract::PSM_SINGLE_BLOCK);
    api.SetVariable("tessedit_do_invert", profile == TestingScreenOCRMode::accurate ? "1" : "0");
    api.SetImage(grey.data() + static_cast<std::size_t>(band.top) * static_cast<std::size_t>(width), width,
                 band.height, 1, width);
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
        fail(Code::invalidImage);
    }
    std::vector<Observation> observations = readLines(api, width, height, band.top);
    api.Clear();
    return observations;
}

// Reads every band, the first on this thread and the others on the helpers,
// and gives their lines in band order. Waits for every helper before it
// returns or throws: they read `grey`.
std::vector<Observation> readBands(const std::vector<std::uint8_t>& grey, int width, int height,
                                   TestingScreenOCRMode profile, const CancellationToken& token) {
    const std::vector<Band> bands = bandsOf(grey, width, height);
    std::vector<std::future<std::vector<Observation>>> helpers;
    for (std::size_t i = 1; i < bands.size(); ++i) {
        auto task = std::make_shared<std::packaged_task<std::vector<Observation>()>>(
            [&grey, width, height, band = bands[i], profile, &token] {
                return readBand(grey, width, height, band, profile, token);
            });
        helpers.push_back(task->get_future());
        boost::asio::post(bandExecutor(), [task] { (*task)(); });
    }
    std::vector<Observation> observations;
    std::exception_ptr failure;
    try {
        observations = readBand(grey, width, height, bands.front(), profile, token);
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto& helper : helpers) {
        try {
            std::vector<Observation> more = helper.get();
            std::move(more.begin(), more.end(), std::back_inserter(observations));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return observations;
}

} // namespace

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
        fail(Code::invalidImage);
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
            fail(Code::invalidImage);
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
    if (text::trimmedWhitespace(out.text).empty()) fail(Code::noReadableText);
    // 4.
    if (!std::isfinite(milliseconds) || milliseconds < 0) fail(Code::invalidImage);
    out.milliseconds = milliseconds;
    // 5.
    if (boxed && rangeLocator) out.rangeLocator = rangeLocator->selecting(kept);
    // 6.
    return out;
}

// ---- Recognition ---------------------------------------------------------------

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token) {
    // 1.
    const auto start = std::chrono::steady_clock::now();
    // 2.
    token.throwIfCancelled();
    // 3.
    if (!bitmap.isValid() || bitmap.width > ScreenContextLimits::maximumPixelDimension ||
        bitmap.height > ScreenContextLimits::maximumPixelDimension ||
        static_cast<std::int64_t>(bitmap.width) * bitmap.height > ScreenContextLimits::maximumPixelCount)
        fail(Code::invalidImage);

    // 4.–9. Read in bands; a cancelled caller stops every engine.
    const std::vector<std::uint8_t> grey = luma(bitmap);
    std::vector<Observation> observations = readBands(grey, bitmap.width, bitmap.height, profile, token);
    if (token.isCancelled()) throw CancellationError();

    // 10.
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
    auto job = [bitmap = std::move(bitmap), profile](const CancellationToken& jobToken) {
        return recognizeNow(bitmap, profile, jobToken);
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
            fail(Code::invalidImage);
        std::optional<ScreenBitmap> bitmap = ScreenImageCodec::decodeBounded(jpeg);
        if (!bitmap) fail(Code::invalidImage);
        return recognizeNow(*bitmap, profile, jobToken);
    };
    co_return co_await ScreenImageProcessing::run(std::move(job), std::move(token));
}

} // namespace TesseractScreenOCR
} // namespace nimbra
