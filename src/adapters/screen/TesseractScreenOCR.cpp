/*
 * Turns a bitmap of a screen into recognised lines of text with normalised boxes, and assembles
 * them into a bounded result that can be written out as an evidence message. The synchronous
 * recognizeNow overloads all end in the one that takes options: it cuts the grey image into
 * strips, takes over those whose pixels match the last reading, reads the rest in chunks, and
 * passes the lines in reading order to result. The recognize coroutines wrap the same work in a
 * job for ScreenImageProcessing. State shared between readings is held in ScreenTextReuse behind a
 * mutex. Its stored reading is replaced as a whole, once the new one is complete.
 */
#include "adapters/screen/TesseractScreenOCR.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/ScreenImageProcessing.hpp"
#include "adapters/screen/ScreenTextReading.hpp"
#include "domain/ScreenContext.hpp"
#include "foundation/Text.hpp"
#include "foundation/json/Json.hpp"

namespace nimbra {
namespace {

using namespace screenocr;

using OCRCode = TesseractScreenOCRFailure::Code;

[[noreturn]] void failOCR(OCRCode code) { throw TesseractScreenOCRFailure(code); }

// Needs four bytes for each pixel with no padding between rows, so recognizeNow calls it after its
// validity and size checks. The weights 77, 150 and 29 add up to 256, so the shift by 8 divides by
// their sum and the result fits a byte: 255 in all three channels gives 65280 >> 8 = 255.
std::vector<std::uint8_t> luma(const ScreenBitmap& bitmap) {
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
    const std::uint8_t* p = bitmap.pixels.data();
    for (std::size_t i = 0; i < grey.size(); ++i, p += 4)
        grey[i] = static_cast<std::uint8_t>((77u * p[2] + 150u * p[1] + 29u * p[0]) >> 8);
    return grey;
}

// One line ready for output: its box in normalised coordinates, and the candidate from which the
// range locator later finds parts of that line.
struct Observation {
    ScreenRect box;
    ScreenTextRangeLocator::Candidate candidate;
};

// Flips the vertical axis: pixel rows count down from the top, while the result's y is the
// distance of the box's lower edge from the bottom of the image. In a 1000 × 500 image, left 100,
// top 50, right 300, bottom 100 becomes x 0.1, y 1 − 100/500 = 0.8, width 0.2, height 0.1.
ScreenRect normalised(const PixelBox& b, int width, int height) {
    const double w = width, h = height;
    return ScreenRect{b.left / w, 1.0 - b.bottom / h, (b.right - b.left) / w, (b.bottom - b.top) / h};
}

// The text stays untrimmed here because the symbols' begin and end are offsets into exactly this
// string; trimming it would shift them all.
Observation observationOf(const LineReading& line, int width, int height) {
    Observation o;
    o.box = normalised(line.box, width, height);
    o.candidate.text = line.text;
    for (const PixelSymbol& symbol : line.symbols)
        o.candidate.symbols.push_back({symbol.begin, symbol.end, normalised(symbol.box, width, height)});
    return o;
}

double midY(const ScreenRect& r) { return r.y + r.height / 2; }

// Reading order inside one block: rows top first (row key = midpoint × 100,
// rounded), then left to right, then the higher midpoint; ties keep the
// engine's order.
bool readsBefore(const Observation& lhs, const Observation& rhs) {
    // Rounding to a whole key keeps the order consistent for the sort, which comparing pairs
    // within a tolerance would not. Midpoints 0.874 and 0.871 both give 87 and are ordered by x;
    // 0.876 gives 88 and comes first, since y grows upwards.
    const auto lhsRow = std::lround(midY(lhs.box) * 100);
    const auto rhsRow = std::lround(midY(rhs.box) * 100);
    if (lhsRow != rhsRow) return lhsRow > rhsRow;
    if (lhs.box.x != rhs.box.x) return lhs.box.x < rhs.box.x;
    return midY(lhs.box) > midY(rhs.box);
}

// The lines of each block in reading order, the blocks one after another
// (regions in the layout's order, each region's blocks left to right).
std::vector<Observation> inReadingOrder(const std::vector<std::vector<LineReading>>& byBlock, int width, int height) {
    std::vector<Observation> observations;
    for (const std::vector<LineReading>& block : byBlock) {
        // Sorting starts at this block's first line, so lines of two blocks side by side are not
        // interleaved even when they stand at the same height.
        const std::size_t from = observations.size();
        for (const LineReading& line : block) observations.push_back(observationOf(line, width, height));
        std::stable_sort(observations.begin() + static_cast<std::ptrdiff_t>(from), observations.end(), readsBefore);
    }
    return observations;
}

} // namespace

// ---- Reuse of the last reading ---------------------------------------------------

struct ScreenTextReuse::Reading {
    using Map = std::unordered_map<std::string, std::vector<screenocr::LineReading>>;
    // Compared with the new image before anything is reused, as is the profile. The height is not
    // compared, so an image that only grew taller can still take over its strips.
    int width = 0;
    TestingScreenOCRMode profile = TestingScreenOCRMode::accurate;
    // The key holds the pixels themselves, not just a hash of them, so two different strips cannot
    // be taken for one another. An empty list is a valid entry: the strip was read and gave no
    // line.
    Map strips; // by the strip's width and grey pixels; boxes relative to its top-left pixel
};

ScreenTextReuse::ScreenTextReuse() = default;
ScreenTextReuse::~ScreenTextReuse() = default;

// The caller gets its own share of the reading, so it can go on using it without the lock even if
// keep replaces it meanwhile. The reading is const because several callers may hold it at once.
std::shared_ptr<const ScreenTextReuse::Reading> ScreenTextReuse::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// Both values change under one lock. A caller that asks for last and then lastRowsRead takes the
// lock twice, though, and may get values from two different readings.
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

// The inverse of rawValue, so the two must change together. The match is exact, and anything else
// gives no mode instead of a default.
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
    // Order and duplicates in the positions are kept, and positions out of range are dropped. The
    // new index of a candidate is its place among those kept, which is how result makes locator
    // indices match its own lines.
    std::vector<Candidate> kept;
    for (std::size_t position : positions)
        if (position < candidates_.size()) kept.push_back(candidates_[position]);
    return std::make_shared<const ScreenTextRangeLocator>(std::move(kept));
}

// Finds the box of the characters from lower up to, but not including, upper, both counted in
// grapheme clusters of lineText. A bad line index or range, or a lineText that does not occur in
// the recognised line, gives no box.
std::optional<ScreenRect> ScreenTextRangeLocator::box(std::int64_t line, std::string_view lineText,
                                                      std::int64_t lower, std::int64_t upper) const {
    if (line < 0 || static_cast<std::size_t>(line) >= candidates_.size() || lower < 0 || upper < lower ||
        static_cast<std::size_t>(upper) > text::graphemeClusterCount(lineText))
        return std::nullopt;
    // The line as recognised.
    const Candidate& candidate = candidates_[static_cast<std::size_t>(line)];
    // lineText is usually the trimmed line and the candidate the untrimmed one, so the place where
    // it is found must be added to both offsets. For candidate "  ab cd", lineText "ab cd" and
    // range 3 to 5, found is 2 and the bytes are 5 to 7, which are the symbols c and d.
    const std::size_t found = candidate.text.find(lineText);
    if (found == std::string::npos) return std::nullopt;
    // Character offsets become byte offsets through whole grapheme clusters.
    const std::size_t start = found + text::prefixGraphemeClusters(lineText, static_cast<std::size_t>(lower)).size();
    const std::size_t end = found + text::prefixGraphemeClusters(lineText, static_cast<std::size_t>(upper)).size();
    // The union of the symbols the range touches.
    std::optional<ScreenRect> united;
    for (const Symbol& symbol : candidate.symbols) {
        // Both ranges are half-open, so a symbol that merely ends where the range starts, or
        // starts where it ends, is left out. An empty range between two symbols therefore touches
        // neither and gives no box.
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
    // An empty box is no box.
    if (!united || !(united->width > 0) || !(united->height > 0)) return std::nullopt;
    return united;
}

// ---- Evidence ------------------------------------------------------------------

std::string TesseractScreenOCRResult::evidenceMessage(std::string_view sourceKind, std::string_view sourceLabel) const {
    // Only a well-formed source and a bounded text become evidence.
    if ((sourceKind != "display" && sourceKind != "window") || text::trimmedWhitespace(sourceLabel).empty() ||
        sourceLabel.size() > ScreenContextLimits::maximumLabelBytes || !text::isValidUTF8(sourceLabel) ||
        text::containsControlCharacter(sourceLabel) || text::containsFormatCharacter(sourceLabel) || text.empty() ||
        text.size() > TesseractScreenOCR::maximumTextBytes)
        failOCR(OCRCode::invalidImage);
    // Written compactly, keys sorted, "/" plain.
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
    return std::string(TesseractScreenOCR::evidencePrefix) + json::write(json::Value(std::move(message)));
}

namespace TesseractScreenOCR {

// ---- Assembly ------------------------------------------------------------------

TesseractScreenOCRResult result(const std::vector<std::string>& lines, double milliseconds,
                                TestingScreenOCRMode profile, bool omittedLines, const std::vector<ScreenRect>& boxes,
                                std::shared_ptr<const ScreenTextRangeLocator> rangeLocator) {
    // Builds the bounded text line by line. Lines that are blank after trimming are skipped, so a
    // line's index in the output can differ from its index in the input; kept records the input
    // index for every entry of out.lines.
    TesseractScreenOCRResult out;
    out.profile = profile;
    out.truncated = omittedLines;
    std::vector<std::size_t> kept;
    // Boxes are used only when there is one for each line. Otherwise the result has its text and
    // line count, but neither line entries nor a range locator.
    const bool boxed = boxes.size() == lines.size();
    // The lines in order, as many as fit the limits.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = text::trimmedWhitespace(lines[i]);
        if (line.empty()) continue;
        // A control or format character other than tab and line feed
        // could smuggle layout or hidden text into the evidence.
        if (!text::isValidUTF8(line) || text::containsControlCharacter(line, U"\t\n") ||
            text::containsFormatCharacter(line))
            failOCR(OCRCode::invalidImage);
        if (out.lineCount == maximumLines) {
            out.truncated = true;
            break;
        }
        const std::size_t separator = out.text.empty() ? 0 : 1;
        // Stopping here when not even one byte would fit after the separator also keeps the
        // unsigned subtraction below from wrapping. With a limit of 10 and 8 bytes written, 8 + 1
        // is below 10 and the room is 1; with 9 written the loop ends.
        if (out.text.size() + separator >= maximumTextBytes) {
            out.truncated = true;
            break;
        }
        const std::size_t room = maximumTextBytes - out.text.size() - separator;
        // A line too long for the room left is cut at a grapheme boundary.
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
        // Cut at a scalar boundary; the cut line gets no entry.
        const std::string_view prefix = text::prefixWithinBytes(line, room);
        // The prefix is empty when the first character needs more bytes than the room left, such
        // as a two-byte letter with room for one. Then no separator is written either, so the text
        // does not end in a stray line feed.
        if (!prefix.empty()) {
            if (separator) out.text.push_back('\n');
            out.text.append(prefix);
            ++out.lineCount;
        }
        out.truncated = true;
        break;
    }
    if (text::trimmedWhitespace(out.text).empty()) failOCR(OCRCode::noReadableText);
    if (!std::isfinite(milliseconds) || milliseconds < 0) failOCR(OCRCode::invalidImage);
    out.milliseconds = milliseconds;
    // The range locator covers only the lines kept.
    if (boxed && rangeLocator) out.rangeLocator = rangeLocator->selecting(kept);
    return out;
}

// ---- Recognition ---------------------------------------------------------------

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token) {
    return recognizeNow(bitmap, profile, token, TesseractScreenOCROptions{});
}

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse) {
    TesseractScreenOCROptions options;
    options.reuse = reuse;
    return recognizeNow(bitmap, profile, token, options);
}

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse, int engines) {
    TesseractScreenOCROptions options;
    options.reuse = reuse;
    options.engines = engines;
    return recognizeNow(bitmap, profile, token, options);
}

TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, const TesseractScreenOCROptions& options) {
    // Zero or a negative count means the default, and a larger request is cut down to
    // enginesAtMost.
    const int engines = std::clamp(options.engines > 0 ? options.engines : enginesAtMost(), 1, enginesAtMost());
    ScreenTextReuse* const reuse = options.reuse;
    const auto start = std::chrono::steady_clock::now();
    token.throwIfCancelled();
    // Checked before luma allocates a buffer from these sizes. The product is taken in 64 bits so
    // that it cannot overflow an int before the comparison.
    if (!bitmap.isValid() || bitmap.width > ScreenContextLimits::maximumPixelDimension ||
        bitmap.height > ScreenContextLimits::maximumPixelDimension ||
        static_cast<std::int64_t>(bitmap.width) * bitmap.height > ScreenContextLimits::maximumPixelCount)
        failOCR(OCRCode::invalidImage);

    // Read region by region, block by block, strip by strip: what the
    // last reading of this screen read from the very same pixels is taken
    // over (moved to where those pixels now are), the rest is read in
    // chunks by several engines, the first region's chunks first; a
    // cancelled caller stops every engine.
    const int width = bitmap.width, height = bitmap.height;
    const Page page = pageOf(luma(bitmap), width, height, options.layout);
    // Set only when the layout names regions and its index exists on the page, since the index is
    // used directly on page.regions below. Unset, no chunk is preferred and no early hand-over
    // takes place.
    std::optional<std::size_t> firstRegion;
    if (options.layout && !options.layout->regions.empty() && options.layout->first &&
        *options.layout->first < page.regions.size())
        firstRegion = options.layout->first;
    std::shared_ptr<const ScreenTextReuse::Reading> last = reuse ? reuse->last() : nullptr;
    if (last && (last->width != width || last->profile != profile)) last.reset();
    // Filled with the strips of this page alone, whether reused or newly read, so what has left
    // the screen is forgotten after one reading and the store does not grow from image to image.
    auto next = std::make_shared<ScreenTextReuse::Reading>();
    next->width = width;
    next->profile = profile;

    std::vector<std::vector<LineReading>> byBlock(page.blocks.size());
    std::vector<bool> toRead(page.strips.size(), false);
    std::vector<int> rowsToRead(page.regions.size(), 0);
    int allRowsToRead = 0;
    for (std::size_t i = 0; i < page.strips.size(); ++i) {
        const Strip& strip = page.strips[i];
        if (strip.blank) continue;
        std::string key = stripKey(page, strip);
        // Without a last reading the iterator is a mere placeholder; the test below checks last
        // first and so does not compare it.
        const auto found = last ? last->strips.find(key) : ScreenTextReuse::Reading::Map::const_iterator{};
        if (!last || found == last->strips.end()) {
            toRead[i] = true;
            rowsToRead[page.blocks[strip.block].region] += strip.height;
            allRowsToRead += strip.height;
            continue;
        }
        // Copied by value, because the stored lines are shared and must stay relative to their
        // strip. The copy is moved to where the strip lies now, while the unmoved lines go into
        // the next reading.
        for (LineReading line : found->second) {
            shift(line, stripLeft(page, strip), stripTop(page, strip));
            byBlock[strip.block].push_back(std::move(line));
        }
        next->strips.emplace(std::move(key), found->second);
    }

    // Chunks of at least `smallestChunk` rows, about two per engine; one
    // engine reads each run of strips whole. The first region is cut finer,
    // about one chunk per engine, and read before the rest by all of them.
    const auto isFirst = [&](std::size_t block) { return firstRegion && page.blocks[block].region == *firstRegion; };
    // With 4 engines, 2400 rows to read and 800 of them in the first region, that region gets
    // chunks of about 800 / 4 = 200 rows and the others 2400 / 8 = 300. With 400 rows in all, 400
    // / 8 = 50 is raised to 96. A single engine gets all rows as its target, at least 1.
    const auto target = [&](std::size_t region) {
        if (engines == 1) return std::max(allRowsToRead, 1);
        if (firstRegion && region == *firstRegion) return std::max(smallestChunk, rowsToRead[region] / engines);
        return std::max(smallestChunk, allRowsToRead / (2 * engines));
    };
    std::vector<Chunk> chunks = chunksOf(page, toRead, target);
    // Puts the first region's chunks at indices below firstChunks, which chunkDone and handFirst
    // rely on. The stable form keeps the order from top to bottom within both groups.
    std::stable_partition(chunks.begin(), chunks.end(), [&](const Chunk& c) { return isFirst(c.block); });
    const auto firstChunks = static_cast<std::size_t>(
        std::count_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return isFirst(c.block); }));

    // The first region's lines are handed over as soon as its last chunk is
    // read (by whichever engine reads it), while the others go on.
    std::vector<std::vector<LineReading>> read(chunks.size());
    // Joins the first region's reused lines with those just read. It may run on a helper thread,
    // so it copies from byBlock and read, and byBlock must not be changed until readChunks has
    // returned. The lines go straight to the callback, not through result, so the limits there do
    // not shorten them.
    const auto handFirst = [&] {
        if (!options.firstRegionRead || !firstRegion) return;
        std::vector<std::vector<LineReading>> blocks;
        for (std::size_t b = 0; b < page.blocks.size(); ++b) {
            if (!isFirst(b)) continue;
            blocks.push_back(byBlock[b]);
            for (std::size_t c = 0; c < firstChunks; ++c)
                if (chunks[c].block == b) blocks.back().insert(blocks.back().end(), read[c].begin(), read[c].end());
        }
        std::vector<ScreenTextLine> lines;
        for (const Observation& o : inReadingOrder(blocks, width, height)) {
            // The local text does not get in the way of the namespace: a name before :: is looked
            // up among namespaces and types only.
            const std::string_view text = text::trimmedWhitespace(o.candidate.text);
            if (!text.empty()) lines.push_back(ScreenTextLine{std::string(text), o.box});
        }
        options.firstRegionRead(lines);
    };
    // Counts the first region's chunks still unread. fetch_sub returns the value before the
    // subtraction, so for three chunks the threads see 3, 2 and 1, and just the one that sees 1
    // hands over. The acquire-release order makes the lines written by the other threads visible
    // to it.
    std::atomic<std::size_t> firstLeft{firstChunks};
    const auto chunkDone = [&](std::size_t i) {
        if (i < firstChunks && firstLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) handFirst();
    };
    // With nothing left to read in the first region, no chunk would trigger the hand-over, so it
    // is done here, before the other regions are read. The list may then be empty.
    if (firstChunks == 0) handFirst();
    readChunks(page, chunks, profile, token, engines, chunkDone, read);
    // Must come before the reading is kept, so that a cancelled run does not replace the last
    // complete one.
    if (token.isCancelled()) throw CancellationError();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        // Each line is remembered with the strip that holds its middle.
        const Chunk& chunk = chunks[c];
        std::vector<std::vector<LineReading>> byStrip(chunk.strips.size());
        for (LineReading& line : read[c]) {
            // Moves on while the next strip starts at or above the line's middle. With strips at
            // rows 100, 120 and 140, a line from 118 to 134 has its middle at 126 and goes to the
            // second; its relative top is then −2, which the shift back restores. A middle outside
            // the chunk falls to its first or last strip.
            const int middle = (line.box.top + line.box.bottom) / 2;
            std::size_t k = 0;
            while (k + 1 < chunk.strips.size() && stripTop(page, page.strips[chunk.strips[k + 1]]) <= middle) ++k;
            const Strip& strip = page.strips[chunk.strips[k]];
            LineReading relative = line;
            shift(relative, -stripLeft(page, strip), -stripTop(page, strip));
            byStrip[k].push_back(std::move(relative));
            byBlock[chunk.block].push_back(std::move(line));
        }
        // Strips that got no line are stored too, with an empty list, so the same pixels are not
        // read again next time. Where two strips have identical pixels, emplace keeps the first
        // entry.
        for (std::size_t k = 0; k < chunk.strips.size(); ++k)
            next->strips.emplace(stripKey(page, page.strips[chunk.strips[k]]), std::move(byStrip[k]));
    }
    // Done before result, which throws when there is no readable text; even then the next call can
    // reuse this reading. The row count is 0 when every strip was taken over or blank.
    if (reuse) reuse->keep(std::move(next), allRowsToRead);

    // The observations in reading order, at most the maximum.
    std::vector<Observation> observations = inReadingOrder(byBlock, width, height);
    // Cut after sorting, so what is dropped is the end of the reading order. The flag reaches
    // result as omittedLines and marks the text as truncated.
    const bool omitted = observations.size() > maximumObservations;
    if (omitted) observations.resize(maximumObservations);
    std::vector<std::string> texts;
    std::vector<ScreenRect> boxes;
    std::vector<ScreenTextRangeLocator::Candidate> candidates;
    // The three lists must stay parallel, so an empty line is left out of all of them. The text is
    // copied before the candidate that owns it is moved away.
    for (Observation& observation : observations) {
        if (observation.candidate.text.empty()) continue; // no candidate
        texts.push_back(observation.candidate.text);
        boxes.push_back(observation.box);
        candidates.push_back(std::move(observation.candidate));
    }
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return result(texts, milliseconds, profile, omitted, boxes,
                  std::make_shared<const ScreenTextRangeLocator>(std::move(candidates)));
}

boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token) {
    return recognize(std::move(bitmap), profile, std::move(token), nullptr);
}

boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token,
                                                           std::shared_ptr<ScreenTextReuse> reuse,
                                                           std::shared_ptr<const ScreenTextLayout> layout) {
    // The job owns the bitmap and a share of both the reuse store and the layout, because the
    // options hold plain pointers that must stay valid while recognizeNow runs. A null pointer
    // simply means no reuse or no layout.
    auto job = [bitmap = std::move(bitmap), profile, reuse = std::move(reuse),
                layout = std::move(layout)](const CancellationToken& jobToken) {
        TesseractScreenOCROptions options;
        options.reuse = reuse.get();
        options.layout = layout.get();
        return recognizeNow(bitmap, profile, jobToken, options);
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
