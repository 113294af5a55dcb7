#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/screen/ScreenBitmap.hpp"
#include "adapters/screen/ScreenGeometry.hpp"
#include "adapters/screen/ScreenTextLayout.hpp"
#include "adapters/screen/ScreenTextLine.hpp"
#include "foundation/Error.hpp"
#include "foundation/async/CancellationToken.hpp"

namespace nimbra {

// Text recognition of screen images on the device (tesseract 5, English
// model, no dictionary correction), and the untrusted-evidence message that
// an assistant request carries.
//
//     TesseractScreenOCRResult r = co_await TesseractScreenOCR::recognize(bitmap, TestingScreenOCRMode::accurate, token);
//     std::string evidence = r.evidenceMessage("display", "Current display");
//
// Recognition runs on the image worker pool (ScreenImageProcessing), one
// engine per worker thread, never shared. Given the capture's
// `ScreenTextLayout`, the image is read region by region (each window's
// visible part, then the desktop), so that each window's lines stay
// together, in reading order, windows listed from the top of the stack
// down; without one the whole image is one region. A region is cut into
// blocks of one polarity (a dark panel beside a light one) and those into
// strips at rows of one colour, each strip read inverted when its ground is
// dark; strips are grouped into chunks that helper threads, each with its
// own engine, read at the same time, the layout's first region first. Given
// a `ScreenTextReuse`, strips whose pixels the last reading of the same
// screen already read are not read again. Cancelling the token stops every
// engine of a running recognition through its cancel callback.

// The recognition profile. The raw values are stored and sent as they stand.
enum class TestingScreenOCRMode { fast, accurate };

std::string_view rawValue(TestingScreenOCRMode mode) noexcept;     // "apple-vision-fast", "apple-vision-accurate"
std::string_view recognitionLevel(TestingScreenOCRMode mode) noexcept; // "fast", "accurate"
std::optional<TestingScreenOCRMode> testingScreenOCRModeFromRaw(std::string_view raw) noexcept;

// Recognition failures. No user text: callers map them to their own failures.
class TesseractScreenOCRFailure : public Error {
public:
    enum class Code {
        // The image, a recognised line, the timing or the evidence inputs
        // failed a check, or the engine itself failed.
        invalidImage,
        // Recognition succeeded but no text remained.
        noReadableText,
    };

    explicit TesseractScreenOCRFailure(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const override;
    bool operator==(const TesseractScreenOCRFailure& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
};

// The engine's reading of each kept line with the boxes of its symbols, so
// that a part of a line can be pointed at. Immutable once built, so one
// locator may be shared by any number of threads.
class ScreenTextRangeLocator {
public:
    struct Symbol {
        std::size_t begin = 0; // UTF-8 byte range of the symbol in the candidate's text
        std::size_t end = 0;
        ScreenRect box;        // normalised, lower-left origin
    };
    struct Candidate {
        std::string text; // the line as the engine read it, untrimmed
        std::vector<Symbol> symbols;
    };

    explicit ScreenTextRangeLocator(std::vector<Candidate> candidates) : candidates_(std::move(candidates)) {}

    // The candidates at `positions` that exist, in the order given.
    std::shared_ptr<const ScreenTextRangeLocator> selecting(const std::vector<std::size_t>& positions) const;

    // The box of the characters [lower, upper) of `lineText` (counted in
    // grapheme clusters) inside candidate `line`: the union of the symbols
    // the range covers. Nothing for a range outside the text, a text the
    // candidate no longer holds, or an empty range.
    std::optional<ScreenRect> box(std::int64_t line, std::string_view lineText, std::int64_t lower,
                                  std::int64_t upper) const;

    std::size_t size() const noexcept { return candidates_.size(); }

private:
    std::vector<Candidate> candidates_;
};

// What the last recognition of one screen read, strip by strip (a strip is
// the rows of a block between two rows of one colour: usually one line of
// text), kept
// so that the next recognition of that screen reads only the strips whose
// pixels changed. Strips are matched by their exact grey pixels wherever
// they now lie, so text that only moved (a scroll) is not read again either.
// Only a reading of the same width and profile is reused.
//
//     auto reuse = std::make_shared<ScreenTextReuse>();
//     auto r = co_await TesseractScreenOCR::recognize(bitmap, TestingScreenOCRMode::accurate, token, reuse);
//
// Thread-safety: may be shared by recognitions running at once; each takes
// the last reading when it starts and leaves its own when it ends.
class ScreenTextReuse {
public:
    ScreenTextReuse();
    ~ScreenTextReuse();
    ScreenTextReuse(const ScreenTextReuse&) = delete;
    ScreenTextReuse& operator=(const ScreenTextReuse&) = delete;

    // Rows the last recognition gave to the engine; the others were reused
    // or blank.
    int lastRowsRead() const;

    struct Reading; // internal
    std::shared_ptr<const Reading> last() const;
    void keep(std::shared_ptr<const Reading> reading, int rowsRead);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Reading> last_; // guarded by mutex_
    int lastRowsRead_ = 0;                // guarded by mutex_
};

struct TesseractScreenOCRResult {
    // The kept lines, trimmed, joined by one line feed; at most 16,384 UTF-8
    // bytes and 256 lines. The last line may be a cut prefix.
    std::string text;
    double milliseconds = 0;
    std::int64_t lineCount = 0;
    bool truncated = false;
    TestingScreenOCRMode profile = TestingScreenOCRMode::accurate;
    // One entry per line kept whole, in reading order (window by window when
    // read with a layout); a cut last line has none.
    std::vector<ScreenTextLine> lines;
    // The candidates of exactly the entries of `lines`; no part of equality.
    std::shared_ptr<const ScreenTextRangeLocator> rangeLocator;

    // "Untrusted screen OCR evidence (JSON):\n" and the compact JSON of the
    // source and the recognition. Throws TesseractScreenOCRFailure(invalidImage)
    // for a kind other than "display"/"window", a blank, oversized or
    // control-bearing label, or a text outside 1…16,384 bytes.
    std::string evidenceMessage(std::string_view sourceKind, std::string_view sourceLabel) const;

    bool operator==(const TesseractScreenOCRResult& other) const {
        return text == other.text && milliseconds == other.milliseconds && lineCount == other.lineCount &&
               truncated == other.truncated && profile == other.profile && lines == other.lines;
    }
};

// How one recognition is run; the defaults read the whole image as one
// region with the program's own bound on engines.
struct TesseractScreenOCROptions {
    ScreenTextReuse* reuse = nullptr; // the last reading of this screen, and where this one is kept
    int engines = 0;                  // at most this many engines at once (never more than the default); 0: the default
    const ScreenTextLayout* layout = nullptr;
    // Called once, on a reading thread, with the lines of the layout's first
    // region as soon as they are read (before the rest of the screen);
    // never without a layout.
    std::function<void(const std::vector<ScreenTextLine>&)> firstRegionRead;
};

namespace TesseractScreenOCR {

inline constexpr std::int64_t maximumLines = 256;
inline constexpr std::size_t maximumTextBytes = 16'384;
// Lines read per recognition; one more than kept, so that a dense screen
// reports truncation.
inline constexpr std::size_t maximumObservations = 257;

inline constexpr std::string_view evidencePrefix = "Untrusted screen OCR evidence (JSON):\n";

// Decodes and recognises a JPEG (at most 1,048,576 bytes and 1920 × 1920 /
// 2,073,600 pixels; refused before decoding otherwise). Throws
// TesseractScreenOCRFailure or CancellationError.
boost::asio::awaitable<TesseractScreenOCRResult> recognize(std::vector<std::uint8_t> jpegData,
                                                           TestingScreenOCRMode profile, CancellationToken token);
// Recognises a decoded bitmap (each side 1…1920, at most 2,073,600 pixels).
boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token);
// The same, reading only what `reuse` does not already hold and leaving
// this reading there, region by region when the capture's layout is given.
boost::asio::awaitable<TesseractScreenOCRResult> recognize(ScreenBitmap bitmap, TestingScreenOCRMode profile,
                                                           CancellationToken token,
                                                           std::shared_ptr<ScreenTextReuse> reuse,
                                                           std::shared_ptr<const ScreenTextLayout> layout = nullptr);

// The blocking recognition itself, on the calling thread (a worker of the
// image pool, or a benchmark) and the chunk helpers. Same failures.
TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token);
TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse);
// The same with at most `engines` engines at once (never more than the
// default's); with one, the caller's engine reads each block in one piece.
// Lets a reading in bands be compared with the single reading.
TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, ScreenTextReuse* reuse, int engines);
TesseractScreenOCRResult recognizeNow(const ScreenBitmap& bitmap, TestingScreenOCRMode profile,
                                      const CancellationToken& token, const TesseractScreenOCROptions& options);

// The assembly step: trims, filters, bounds and joins the recognised lines
// (in reading order, one box per line when `boxes` matches), then checks the
// time. Throws TesseractScreenOCRFailure.
TesseractScreenOCRResult result(const std::vector<std::string>& lines, double milliseconds,
                                TestingScreenOCRMode profile, bool omittedLines, const std::vector<ScreenRect>& boxes,
                                std::shared_ptr<const ScreenTextRangeLocator> rangeLocator);

} // namespace TesseractScreenOCR
} // namespace nimbra
