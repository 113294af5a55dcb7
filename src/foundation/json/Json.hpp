#pragma once

// Nimbra's JSON value, strict reader and profiled writer.
//
// Reading goes through `json::parse`, which refuses duplicate keys, nesting
// deeper than 128, invalid UTF-8, lone surrogates and numbers that overflow a
// double, and keeps 64-bit integers exact. Records read their fields through
// `ObjectReader` and the strict getters below, which refuse what a lenient
// parser would silently convert (-1 into an unsigned, 1.9 into an integer).
//
// Writing builds a `Value` whose objects keep their members in declared order;
// `json::write` then lays the text out in one of three profiles. A non-finite
// double anywhere makes the whole write fail and write nothing.
//
//     json::Object o;
//     o.add("title", "Weekly sync");
//     o.add("revision", std::uint64_t{3});
//     std::string text = json::write(json::Value(std::move(o)));   // canonical
//
//     json::Value v = json::parse(text);
//     json::ObjectReader r(v);
//     std::uint64_t revision = json::getUInt64(r.required("revision"));
//
// Thread-safety: values are plain data; the free functions are reentrant.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Error.hpp"

namespace nimbra::json {

class Value;

using Array = std::vector<Value>;

// An object's members in insertion (declared) order. Keys are unique when the
// object came from `parse`; a writer that adds a key twice gets an error from
// `write`.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;

    // Appends a member. Returns *this so records can chain their fields.
    Object& add(std::string key, Value value);

    // The member's value, or nullptr when the key is absent.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;

    const std::vector<Member>& members() const noexcept { return members_; }
    std::vector<Member>& members() noexcept { return members_; }
    // Defined after Value, which must be complete first.
    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void reserve(std::size_t n);

    bool operator==(const Object&) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind { null, boolean, integer, unsignedInteger, floating, string, array, object };

    Value() noexcept = default; // null
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : storage_(b) {}
    // Integers keep their exact 64-bit value. A non-negative signed value is
    // stored as unsigned, as the reader does, so equal numbers compare equal.
    // (std::int64_t is `long` here, so these delegate to the `long long` form.)
    Value(int i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long long i) noexcept;
    Value(unsigned i) noexcept : storage_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long i) noexcept : storage_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long long i) noexcept : storage_(static_cast<std::uint64_t>(i)) {}
    Value(double d) noexcept : storage_(d) {}
    Value(std::string s) noexcept : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(char* s) : storage_(std::string(s)) {}
    // Any other pointer would silently become `true`.
    template <class T>
    Value(T*) = delete;
    Value(Array a) noexcept : storage_(std::move(a)) {}
    Value(Object o) noexcept : storage_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    // Any number: integer, unsigned or floating.
    bool isNumber() const noexcept;
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }

    // Unchecked access; the caller has tested the kind. Prefer the strict
    // getters below when reading untrusted input.
    bool asBool() const { return std::get<bool>(storage_); }
    std::int64_t asInt64() const { return std::get<std::int64_t>(storage_); }
    std::uint64_t asUInt64() const { return std::get<std::uint64_t>(storage_); }
    double asDouble() const { return std::get<double>(storage_); }
    const std::string& asString() const { return std::get<std::string>(storage_); }
    std::string& asString() { return std::get<std::string>(storage_); }
    const Array& asArray() const { return std::get<Array>(storage_); }
    Array& asArray() { return std::get<Array>(storage_); }
    const Object& asObject() const { return std::get<Object>(storage_); }
    Object& asObject() { return std::get<Object>(storage_); }

    // Structural equality: same kind and value; objects compare members in
    // order; 1 (integer) and 1.0 (floating) are different values.
    bool operator==(const Value&) const;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> storage_;
};

// The JSON layer's failure. It carries no user text of its own: the component
// that reads or writes a whole document maps it to its own error type.
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

class JsonError : public Error {
public:
    enum class Code {
        syntax,           // not JSON text (includes trailing data and comments)
        invalidUTF8,      // ill-formed UTF-8 or a lone surrogate escape
        duplicateKey,     // an object names the same key twice
        tooDeep,          // nesting deeper than `maximumDepth`
        numberOutOfRange, // a number that overflows a double, or an integer field's width
        typeMismatch,     // a value of the wrong JSON type
        missingKey,       // a required key is missing or null
        invalidValue,     // right type, value not allowed (unknown enum string, fraction, bad UUID...)
        unsupportedKeys,  // a strict record met a key outside its set (see the domain's key check)
        nonFinite,        // writing a NaN or an infinity
    };

    JsonError(Code code, std::string detail);
    // With a fixed description, for the few decoding failures whose sentence
    // is part of a record's contract (the domain's strict key check).
    JsonError(Code code, std::string detail, std::string description);

    Code code() const noexcept { return code_; }
    // Developer detail: the key or position involved. Never shown to users.
    const std::string& detail() const noexcept { return detail_; }
    // The fixed description when one was given, else the ordinary decoding
    // sentence "The data couldn’t be read because it isn’t in the correct format."
    std::string description() const override;

    bool operator==(const JsonError& other) const noexcept { return code_ == other.code_; }

private:
    Code code_;
    std::string detail_;
    std::string description_; // empty: the ordinary sentence
};

inline constexpr std::size_t maximumDepth = 128;

// Parses one JSON text (an optional UTF-8 byte-order mark is not accepted).
// Nesting of `maximumDepth` itself is allowed: 128 nested arrays read, 129 are
// refused (tooDeep). Throws JsonError.
Value parse(std::string_view text);

enum class Profile {
    canonical,            // keys sorted by UTF-8 bytes, "/" unescaped, no whitespace (the default)
    sortedEscaped,        // keys sorted by UTF-8 bytes, "/" written "\/"
    declaredOrderEscaped, // keys in declared order, "/" written "\/"
};

// Writes `value` in `profile`. Doubles take their shortest round-trip form; an
// integral double has no fraction ("2") and so reads back as an integer, which
// the strict getters accept either way. Throws JsonError (nonFinite for NaN or an
// infinity, invalidUTF8 for a string or key that is not UTF-8, duplicateKey for
// an object with a repeated key) and then produces nothing.
std::string write(const Value& value, Profile profile = Profile::canonical);

// The number of bytes `write(value, profile)` would produce (same failures).
std::size_t encodedSize(const Value& value, Profile profile = Profile::canonical);

// The bytes the escaped profiles write for `text` inside a string, quotes
// not counted (canonical writes at most as many); none when `text` is not
// UTF-8, which every profile refuses. One cheap pass, for a size check that
// need not build and write a long string.
std::optional<std::size_t> escapedLength(std::string_view text) noexcept;

// ---- Strict reading ----------------------------------------------------

// Read access to one object's members. Throws JsonError(typeMismatch) when the
// value is not an object.
class ObjectReader {
public:
    explicit ObjectReader(const Value& value);

    // The value of a required key. Missing or null: JsonError(missingKey).
    const Value& required(std::string_view key) const;
    // The value of an optional key; nullptr when missing or null.
    const Value* optional(std::string_view key) const noexcept;
    // True when the key is present (even with null).
    bool contains(std::string_view key) const noexcept;

    const Object& object() const noexcept { return *object_; }

private:
    const Object* object_;
};

// Strict getters. Each throws JsonError(typeMismatch) for the wrong JSON type,
// JsonError(invalidValue) for a fraction where an integer is expected and
// JsonError(numberOutOfRange) for a value outside the target's width. An
// integral floating value that fits (2.0) reads as an integer.
bool getBool(const Value& v);
std::int64_t getInt64(const Value& v);
std::uint64_t getUInt64(const Value& v);
std::int32_t getInt32(const Value& v);
std::uint32_t getUInt32(const Value& v);
// Any finite number; integers are converted (exactly where they fit in 53 bits).
double getDouble(const Value& v);
const std::string& getString(const Value& v);
const Array& getArray(const Value& v);
const Object& getObject(const Value& v);

// Convenience for the common record pattern.
inline std::optional<std::string> optionalString(const ObjectReader& r, std::string_view key) {
    if (const Value* v = r.optional(key)) return getString(*v);
    return std::nullopt;
}

} // namespace nimbra::json
