// The profiled writer. `write` and `encodedSize` run the same code over two
// sinks, one that keeps the bytes and one that only counts them, so the size
// used to enforce byte limits always agrees with the text that is written.

#include "foundation/json/Json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/utf8.h>

namespace nimbra::json {
namespace {

using Code = JsonError::Code;

class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void put(char c) { out_.push_back(c); }
    void append(const char* p, std::size_t n) { out_.append(p, n); }

private:
    std::string& out_;
};

class CountingSink {
public:
    void put(char) { ++count_; }
    void append(const char*, std::size_t n) { count_ += n; }
    std::size_t count() const noexcept { return count_; }

private:
    std::size_t count_ = 0;
};

// How the string writer treats each byte.
enum ByteClass : std::uint8_t {
    plain,    // printable ASCII written as is
    escaped,  // '"', '\\' and the C0 controls
    slash,    // '/': escaped in the escaped profiles only
    nonASCII, // start (or stray part) of a multi-byte UTF-8 sequence
};

constexpr std::array<ByteClass, 256> byteClasses = [] {
    std::array<ByteClass, 256> table{};
    for (int b = 0; b < 256; ++b) {
        if (b < 0x20 || b == '"' || b == '\\') {
            table[b] = escaped;
        } else if (b == '/') {
            table[b] = slash;
        } else if (b >= 0x80) {
            table[b] = nonASCII;
        } else {
            table[b] = plain;
        }
    }
    return table;
}();

// Keys are ordered by their UTF-8 bytes, compared unsigned (which is also
// code point order).
int compareKeys(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

template <class Sink>
class Writer {
public:
    Writer(Sink& sink, Profile profile)
        : out_(sink), sorted_(profile != Profile::declaredOrderEscaped), escapeSlash_(profile != Profile::canonical) {}

    void value(const Value& v) {
        switch (v.kind()) {
        case Value::Kind::null: out_.append("null", 4); return;
        case Value::Kind::boolean:
            if (v.asBool()) {
                out_.append("true", 4);
            } else {
                out_.append("false", 5);
            }
            return;
        case Value::Kind::integer: integer(v.asInt64()); return;
        case Value::Kind::unsignedInteger: integer(v.asUInt64()); return;
        case Value::Kind::floating: floating(v.asDouble()); return;
        case Value::Kind::string: string(v.asString()); return;
        case Value::Kind::array: array(v.asArray()); return;
        case Value::Kind::object: object(v.asObject()); return;
        }
    }

private:
    template <class Int>
    void integer(Int i) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
        out_.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    }

    void floating(double d) {
        if (!std::isfinite(d)) throw JsonError(Code::nonFinite, "cannot write a NaN or an infinity");
        // Negative zero would come out "-0", which reads back as the integer
        // 0 and writes "0" next time: equal values must write equal text.
        if (d == 0) d = 0.0;
        // Shortest text that reads back as the same double; an integral value
        // has no fraction ("2"), large and tiny ones use an exponent ("1e+300").
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        out_.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
    }

    void string(std::string_view s) {
        out_.put('"');
        const auto* const begin = reinterpret_cast<const std::uint8_t*>(s.data());
        const auto* const end = begin + s.size();
        const std::uint8_t* run = begin; // start of the bytes not yet written
        const std::uint8_t* p = begin;
        while (p != end) {
            const ByteClass cls = byteClasses[*p];
            if (cls == plain || (cls == slash && !escapeSlash_)) {
                ++p;
                continue;
            }
            if (cls == nonASCII) {
                // Non-ASCII is written raw, after checking it is well-formed.
                const std::int32_t available = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - p, 4));
                std::int32_t length = 0;
                UChar32 codePoint = 0;
                U8_NEXT(p, length, available, codePoint);
                if (codePoint < 0) {
                    throw JsonError(Code::invalidUTF8,
                                    "ill-formed UTF-8 at byte " + std::to_string(p - begin) + " of a string");
                }
                p += length;
                continue;
            }
            flush(run, p);
            escape(*p);
            run = ++p;
        }
        flush(run, p);
        out_.put('"');
    }

    void flush(const std::uint8_t* from, const std::uint8_t* to) {
        if (from != to) out_.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
    }

    void escape(std::uint8_t c) {
        switch (c) {
        case '"': out_.append("\\\"", 2); return;
        case '\\': out_.append("\\\\", 2); return;
        case '/': out_.append("\\/", 2); return;
        case '\b': out_.append("\\b", 2); return;
        case '\f': out_.append("\\f", 2); return;
        case '\n': out_.append("\\n", 2); return;
        case '\r': out_.append("\\r", 2); return;
        case '\t': out_.append("\\t", 2); return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char text[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out_.append(text, sizeof text);
            return;
        }
        }
    }

    void array(const Array& a) {
        out_.put('[');
        bool first = true;
        for (const Value& element : a) {
            if (!first) out_.put(',');
            first = false;
            value(element);
        }
        out_.put(']');
    }

    void object(const Object& o) {
        const auto& members = o.members();
        const std::size_t n = members.size();
        out_.put('{');
        if (sorted_ && !strictlyAscending(members)) {
            // Sort member indices, not members. The indices live in one scratch
            // stack shared by the nested objects, addressed by offset because a
            // nested object may grow (and move) it.
            const std::size_t base = pushIndices(n);
            std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          return compareKeys(members[a].first, members[b].first) < 0;
                      });
            for (std::size_t k = base + 1; k < base + n; ++k) {
                if (members[order_[k - 1]].first == members[order_[k]].first) {
                    throwDuplicate(members[order_[k]].first);
                }
            }
            for (std::size_t k = 0; k < n; ++k) member(members[order_[base + k]], k == 0);
            order_.resize(base);
        } else {
            if (!sorted_) checkUnique(members);
            for (std::size_t k = 0; k < n; ++k) member(members[k], k == 0);
        }
        out_.put('}');
    }

    void member(const Object::Member& m, bool first) {
        if (!first) out_.put(',');
        string(m.first);
        out_.put(':');
        value(m.second);
    }

    // Records usually arrive sorted already (they were read from canonical
    // text); then there is nothing to sort and no key can repeat.
    static bool strictlyAscending(const std::vector<Object::Member>& members) noexcept {
        for (std::size_t i = 1; i < members.size(); ++i) {
            if (compareKeys(members[i - 1].first, members[i].first) >= 0) return false;
        }
        return true;
    }

    void checkUnique(const std::vector<Object::Member>& members) {
        const std::size_t n = members.size();
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (members[i].first == members[j].first) throwDuplicate(members[i].first);
                }
            }
            return;
        }
        const std::size_t base = pushIndices(n);
        const auto first = order_.begin() + static_cast<std::ptrdiff_t>(base);
        std::sort(first, order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return compareKeys(members[a].first, members[b].first) < 0;
        });
        const auto repeated = std::adjacent_find(first, order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return members[a].first == members[b].first;
        });
        if (repeated != order_.end()) throwDuplicate(members[*repeated].first);
        order_.resize(base);
    }

    std::size_t pushIndices(std::size_t n) {
        const std::size_t base = order_.size();
        order_.resize(base + n);
        for (std::size_t i = 0; i < n; ++i) order_[base + i] = static_cast<std::uint32_t>(i);
        return base;
    }

    [[noreturn]] static void throwDuplicate(const std::string& key) {
        throw JsonError(Code::duplicateKey, "object has the key \"" + key + "\" twice");
    }

    Sink& out_;
    const bool sorted_;
    const bool escapeSlash_;
    std::vector<std::uint32_t> order_; // scratch stack of member indices
};

} // namespace

std::string write(const Value& value, Profile profile) {
    std::string text;
    StringSink sink(text);
    Writer<StringSink>(sink, profile).value(value);
    return text;
}

std::optional<std::size_t> escapedLength(std::string_view text) noexcept {
    const auto* const begin = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* const end = begin + text.size();
    std::size_t length = 0;
    for (const std::uint8_t* p = begin; p != end;) {
        switch (byteClasses[*p]) {
        case plain: ++length; ++p; continue;
        case slash: length += 2; ++p; continue;
        case escaped:
            switch (*p) {
            case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': length += 2; break;
            default: length += 6; break; // \u00XX
            }
            ++p;
            continue;
        case nonASCII: {
            const std::int32_t available = static_cast<std::int32_t>(std::min<std::ptrdiff_t>(end - p, 4));
            std::int32_t used = 0;
            UChar32 codePoint = 0;
            U8_NEXT(p, used, available, codePoint);
            if (codePoint < 0) return std::nullopt;
            length += static_cast<std::size_t>(used);
            p += used;
            continue;
        }
        }
    }
    return length;
}

std::size_t encodedSize(const Value& value, Profile profile) {
    CountingSink sink;
    Writer<CountingSink>(sink, profile).value(value);
    return sink.count();
}

} // namespace nimbra::json
