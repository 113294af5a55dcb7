// The strict reader: nlohmann's lexer and grammar drive a SAX handler that
// builds our Value directly and enforces the rules nlohmann itself lets through
// (duplicate keys, depth, a byte-order mark, text after a NUL byte).
//
// nlohmann's lexer handles a string one character at a time (two appends per
// byte); a document travelling as one long base64 or text string spends most
// of its read there. Long plain strings (no escape, no control character)
// therefore skip the lexer: a fast scan finds them, nlohmann reads a copy of
// the text where each is emptied (`""`), and the handler puts the original
// bytes back when that string's turn comes. The grammar, numbers and every
// error stay nlohmann's.

#include "foundation/json/Json.hpp"

#include "foundation/Text.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace nimbra::json {
namespace {

using Code = JsonError::Code;

// Finds repeated keys in one object while it is being read. Small objects
// (the records) are scanned linearly; past `linearLimit` members an open
// addressing table of member indices takes over, so a hostile object with
// many keys costs linear time, not quadratic.
class DuplicateKeyIndex {
public:
    static constexpr std::size_t linearLimit = 16;

    // True when `key` is already one of `members`.
    bool contains(const std::vector<Object::Member>& members, std::string_view key) {
        if (members.size() <= linearLimit) {
            for (const Object::Member& m : members) {
                if (m.first == key) return true;
            }
            return false;
        }
        if (slots_.empty()) rebuild(members, 64);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hashOf(key) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return false;
            if (members[slot - 1].first == key) return true;
        }
    }

    // Records the member just appended at the end of `members`.
    void added(const std::vector<Object::Member>& members) {
        if (slots_.empty()) return; // still scanning linearly
        if (members.size() * 2 > slots_.size()) {
            rebuild(members, slots_.size() * 2);
        } else {
            insert(members, members.size() - 1);
        }
    }

private:
    static std::size_t hashOf(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

    void rebuild(const std::vector<Object::Member>& members, std::size_t capacity) {
        while (capacity < members.size() * 2) capacity *= 2;
        slots_.assign(capacity, 0);
        for (std::size_t i = 0; i < members.size(); ++i) insert(members, i);
    }

    void insert(const std::vector<Object::Member>& members, std::size_t index) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hashOf(members[index].first) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(index + 1);
    }

    std::vector<std::uint32_t> slots_; // member index + 1; 0 is empty
};

// The byte offset of the first ill-formed UTF-8 sequence, if any. JSON text is
// UTF-8 throughout, so this is checked before parsing, by our own rules
// rather than by the wording of the parser's messages.
std::optional<std::size_t> firstInvalidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        // Mostly ASCII: skipped in words.
        i += static_cast<std::int32_t>(
            nimbra::text::asciiPrefixLength(text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(length - i))));
        if (i >= length) break;
        const std::int32_t start = i;
        UChar32 codePoint = 0;
        U8_NEXT(bytes, i, length, codePoint);
        if (codePoint < 0) return static_cast<std::size_t>(start);
    }
    return std::nullopt;
}

std::optional<unsigned> hexQuad(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

// Whether a string in `text` holds, starting before byte `end` (where the
// parser stopped), a "\u" escape of a lone surrogate (a high one not
// followed by a low one, or a low one alone): escaped invalid UTF-16.
bool hasLoneSurrogateEscape(std::string_view text, std::size_t end) {
    end = std::min(end, text.size());
    bool inString = false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) continue;
        if (text[i + 1] != 'u') {
            ++i; // a two-character escape
            continue;
        }
        const auto unit = hexQuad(text, i + 2);
        if (!unit) return false; // a malformed escape: a syntax error
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return true;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const bool pairFollows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
            const auto low = pairFollows ? hexQuad(text, i + 8) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return true;
            i += 6; // the pair's low half
        }
        i += 5;
    }
    return false;
}

// Where the long plain strings of a text are, found without a full lexer.
// Strings are the only tokens that hold a quote, so outside a string the next
// '"' opens one, and inside, the first unescaped '"' closes it. Lexers agree
// on this up to the first error, and what follows an error is never read.
class LongStrings {
public:
    // Strings of at least this many bytes are lifted out: document bodies,
    // and also the ids and dates every record carries, which the lexer would
    // otherwise copy a character at a time.
    static constexpr std::size_t minimumBytes = 16;

    struct Lifted {
        std::size_t ordinal; // among all strings and keys of the text, in order
        std::size_t begin;   // the first byte after the opening quote
        std::size_t end;     // the closing quote
    };

    explicit LongStrings(std::string_view text) {
        std::size_t ordinal = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
            if (quote == nullptr) return;
            const std::size_t begin = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data()) + 1;
            std::size_t end = plainRunEnd(text, begin);
            if (end >= text.size()) return; // unterminated: the lexer fails there
            const unsigned char stop = static_cast<unsigned char>(text[end]);
            if (stop == '"') {
                if (end - begin >= minimumBytes) lifted_.push_back(Lifted{ordinal, begin, end});
            } else if (stop < 0x20) {
                return; // a raw control character: the lexer fails there
            } else {
                // An escape: not lifted; find its closing quote the slow way.
                end = escapedStringEnd(text, end);
                if (end >= text.size()) return;
            }
            ++ordinal;
            at = end + 1;
        }
    }

    bool empty() const noexcept { return lifted_.empty(); }
    const std::vector<Lifted>& lifted() const noexcept { return lifted_; }

    // `text` with every lifted string emptied.
    std::string shortened(std::string_view text) const {
        std::size_t removed = 0;
        for (const Lifted& l : lifted_) removed += l.end - l.begin;
        std::string out;
        out.reserve(text.size() - removed);
        std::size_t from = 0;
        for (const Lifted& l : lifted_) {
            out.append(text.data() + from, l.begin - from);
            from = l.end;
        }
        out.append(text.data() + from, text.size() - from);
        return out;
    }

    // The offset in the original text of byte `position` of `shortened`.
    std::size_t originalOffset(std::size_t position) const noexcept {
        std::size_t removed = 0;
        for (const Lifted& l : lifted_) {
            if (l.begin - removed > position) break;
            removed += l.end - l.begin;
        }
        return position + removed;
    }

private:
    // The first byte from `at` that is a quote, a backslash or a control
    // character (or text.size()); sixteen bytes at a time where the
    // processor has SSE2, eight elsewhere.
    static std::size_t plainRunEnd(std::string_view text, std::size_t at) noexcept {
#if defined(__SSE2__)
        // Sixteen bytes at a time where the processor has SSE2 (every x86-64).
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i lastControl = _mm_set1_epi8(0x1F);
        while (at + 16 <= text.size()) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
            const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
            const int found = _mm_movemask_epi8(special);
            if (found != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
            at += 16;
        }
#endif
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto hasZero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
        while (at + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + at, 8);
            const std::uint64_t special =
                hasZero(word ^ (ones * '"')) | hasZero(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word & highs);
            if (special != 0) break;
            at += 8;
        }
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"' || c == '\\' || c < 0x20) return at;
            ++at;
        }
        return at;
    }

    // The closing quote of a string that holds an escape at `at`, or
    // text.size() when it has none (or a control character comes first).
    static std::size_t escapedStringEnd(std::string_view text, std::size_t at) noexcept {
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') return at;
            if (c < 0x20) return text.size();
            at += c == '\\' ? 2 : 1;
        }
        return text.size();
    }

    std::vector<Lifted> lifted_;
};

// Builds a Value from nlohmann's SAX events. Containers are filled in place:
// the stack holds pointers to the open containers, which stay valid because a
// parent gains no member while its child is open.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    ValueBuilder(Value& root, std::string_view original, const LongStrings& longStrings)
        : root_(root), original_(original), longStrings_(longStrings), lifted_(longStrings.lifted()) {
        stack_.reserve(maximumDepth);
    }

    bool null() override { return put(Value()); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t i) override { return put(Value(static_cast<long long>(i))); }
    bool number_unsigned(number_unsigned_t u) override { return put(Value(static_cast<unsigned long long>(u))); }
    bool number_float(number_float_t d, const string_t&) override {
        // nlohmann reports an overflowing number as an error before it gets
        // here, so `d` is finite.
        return put(Value(d));
    }
    // Copy rather than move: the lexer's buffer keeps its capacity for the
    // next token, and each copy is one exact allocation.
    bool string(string_t& s) override {
        if (const auto original = nextString()) return put(Value(std::string(*original)));
        return put(Value(std::string(s)));
    }
    bool binary(binary_t&) override { return fail(Code::syntax, "binary value"); }

    bool start_object(std::size_t) override { return open(Value(Object())); }
    bool start_array(std::size_t) override { return open(Value(Array())); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& lexed) override {
        const auto original = nextString();
        const std::string_view k = original ? *original : std::string_view(lexed);
        Frame& top = stack_.back();
        auto& members = top.container->asObject().members();
        if (top.keys.contains(members, k)) {
            return fail(Code::duplicateKey, "duplicate key \"" + std::string(k) + "\"");
        }
        members.emplace_back(std::string(k), Value());
        top.keys.added(members);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The detail counts bytes of the caller's text (nlohmann's own
        // message counts columns of the text it lexed).
        error_ = translate(longStrings_.originalOffset(position), ex);
        lexerFailure_ = true;
        failurePosition_ = position;
        return false;
    }

    // Whether the parser (not one of our own rules) stopped the parse, and
    // the byte it had reached.
    bool failedInLexer() const noexcept { return lexerFailure_; }
    std::size_t failurePosition() const noexcept { return failurePosition_; }

    // The failure that stopped the parse.
    JsonError takeError() {
        if (error_) return std::move(*error_);
        return JsonError(Code::syntax, "parse stopped without a reason");
    }

private:
    // Counts every string and key in text order; the original bytes when
    // this one was lifted out (the lexer saw it empty).
    std::optional<std::string_view> nextString() {
        const std::size_t ordinal = strings_++;
        if (nextLifted_ == lifted_.size() || lifted_[nextLifted_].ordinal != ordinal) return std::nullopt;
        const LongStrings::Lifted& l = lifted_[nextLifted_++];
        return original_.substr(l.begin, l.end - l.begin);
    }

    struct Frame {
        Value* container;
        DuplicateKeyIndex keys; // objects only
    };

    // Where the next value goes: the root, the end of the open array, or the
    // member whose key was just read.
    Value& slot() {
        if (stack_.empty()) return root_;
        Value& top = *stack_.back().container;
        if (top.isArray()) return top.asArray().emplace_back();
        return top.asObject().members().back().second;
    }

    bool put(Value v) {
        slot() = std::move(v);
        return true;
    }

    bool open(Value container) {
        // Depth `maximumDepth` itself is allowed: 128 nested arrays read, 129
        // are refused.
        if (stack_.size() >= maximumDepth) {
            return fail(Code::tooDeep, "nesting deeper than " + std::to_string(maximumDepth));
        }
        Value& target = slot();
        target = std::move(container);
        stack_.push_back(Frame{&target, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool fail(Code code, std::string detail) {
        error_.emplace(code, std::move(detail));
        return false;
    }

    static JsonError translate(std::size_t position, const nlohmann::detail::exception& ex) {
        // nlohmann's message: "[json.exception.parse_error.101] parse error at
        // line 1, column 8: syntax error while parsing value - ...". Kept
        // after the bracket as developer detail only; the code never depends
        // on its wording.
        std::string_view message = ex.what();
        if (const auto close = message.find("] "); close != std::string_view::npos) {
            message.remove_prefix(close + 2);
        }
        std::string detail = "byte " + std::to_string(position) + ": " + std::string(message);
        if (ex.id == 406) return JsonError(Code::numberOutOfRange, std::move(detail));
        return JsonError(Code::syntax, std::move(detail));
    }

    Value& root_;
    std::string_view original_;
    const LongStrings& longStrings_;
    const std::vector<LongStrings::Lifted>& lifted_;
    std::size_t strings_ = 0;
    std::size_t nextLifted_ = 0;
    bool lexerFailure_ = false;
    std::size_t failurePosition_ = 0;
    std::vector<Frame> stack_;
    std::optional<JsonError> error_;
};

} // namespace

Value parse(std::string_view text) {
    // nlohmann skips a leading byte-order mark; JSON text exchanged between
    // systems must not carry one.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
        throw JsonError(Code::syntax, "byte 0: byte-order mark");
    }
    // nlohmann treats a NUL byte as the end of the input and would accept
    // "[1]\0garbage". A raw NUL is never valid anywhere in JSON text.
    if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
        const auto offset = static_cast<const char*>(nul) - text.data();
        throw JsonError(Code::syntax, "byte " + std::to_string(offset) + ": NUL byte");
    }

    if (const auto bad = firstInvalidUTF8(text)) {
        throw JsonError(Code::invalidUTF8, "byte " + std::to_string(*bad) + ": ill-formed UTF-8");
    }

    const LongStrings longStrings(text);
    const std::string shortened = longStrings.empty() ? std::string() : longStrings.shortened(text);
    const std::string_view lexed = longStrings.empty() ? text : std::string_view(shortened);

    Value root;
    ValueBuilder builder(root, text, longStrings);
    const bool ok = nlohmann::json::sax_parse(lexed.data(), lexed.data() + lexed.size(), &builder,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return root;
    JsonError error = builder.takeError();
    // A lone surrogate escape is the one ill-formed text nlohmann reports as
    // a plain parse error; tell it apart by looking at the text itself (the
    // lexed one: lifted strings hold no escape).
    if (error.code() == Code::syntax && builder.failedInLexer() &&
        hasLoneSurrogateEscape(lexed, builder.failurePosition())) {
        throw JsonError(Code::invalidUTF8, error.detail());
    }
    throw error;
}

} // namespace nimbra::json
