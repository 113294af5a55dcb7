// Value, Object, JsonError, ObjectReader and the strict getters.

#include "foundation/json/Json.hpp"

#include <cmath>

namespace nimbra::json {

// ---- Object and Value ----------------------------------------------------

Object& Object::add(std::string key, Value value) {
    // Appends without looking for the key, so adding "a" twice keeps two members. find then
    // returns the first, and the writer throws duplicateKey when it meets the pair.
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

// Scans in insertion order. The pointer aims into the member storage, which a later add may move,
// so it must not be held across one.
const Value* Object::find(std::string_view key) const noexcept {
    for (const Member& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    for (Member& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

// Member order counts: the same keys and values added in a different order compare unequal.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value::Value(long long i) noexcept {
    // One representation per integer value, the same one the reader picks, so
    // that Value(3) == parse("3").
    if (i >= 0) {
        storage_ = static_cast<std::uint64_t>(i);
    } else {
        storage_ = static_cast<std::int64_t>(i);
    }
}

// These are the three kinds getDouble accepts; a new numeric kind has to be added in both places.
bool Value::isNumber() const noexcept {
    const Kind k = kind();
    return k == Kind::integer || k == Kind::unsignedInteger || k == Kind::floating;
}

bool Value::operator==(const Value& other) const { return storage_ == other.storage_; }

// ---- JsonError -------------------------------------------------------------

JsonError::JsonError(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

JsonError::JsonError(Code code, std::string detail, std::string description)
    : code_(code), detail_(std::move(detail)), description_(std::move(description)) {}

// The two-argument constructor leaves description_ empty, so such errors get this general
// sentence. detail_ is not part of the text either way.
std::string JsonError::description() const {
    if (!description_.empty()) return description_;
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

// ---- Strict reading ----------------------------------------------------------

namespace {

// The phrases carry their article because throwTypeMismatch puts them after "found", as in
// "expected a boolean, found a string". The numeric kinds share one phrase.
const char* kindName(Value::Kind kind) noexcept {
    switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::integer:
    case Value::Kind::unsignedInteger:
    case Value::Kind::floating: return "a number";
    case Value::Kind::string: return "a string";
    case Value::Kind::array: return "an array";
    case Value::Kind::object: return "an object";
    }
    return "an unknown value";
}

[[noreturn]] void throwTypeMismatch(const char* expected, const Value& v) {
    throw JsonError(JsonError::Code::typeMismatch,
                    std::string("expected ") + expected + ", found " + kindName(v.kind()));
}

// The argument completes the sentence "number does not fit ...", so callers pass a noun phrase
// with its article.
[[noreturn]] void throwOutOfRange(const char* target) {
    throw JsonError(JsonError::Code::numberOutOfRange, std::string("number does not fit ") + target);
}

// The integral value of a floating number, or the reason it has none. NaN is
// not a number at all (invalidValue); an infinity overflows every width.
double integralPart(double d, const char* target) {
    if (std::isnan(d)) throw JsonError(JsonError::Code::invalidValue, "NaN where an integer is expected");
    // trunc leaves an infinity unchanged, so the fraction test below would let it through.
    if (std::isinf(d)) throwOutOfRange(target);
    // 2.5 truncates to 2 and is refused; 3.0 is unchanged and passes.
    if (std::trunc(d) != d) {
        throw JsonError(JsonError::Code::invalidValue, "fractional number where an integer is expected");
    }
    return d;
}

// From 2^53 on, neighbouring integers share one double: 9007199254740993.0
// reads as ...992 and -9223372036854775809 as the lowest int64. An integer
// field refuses such a number rather than keep a value nobody wrote.
constexpr double twoTo53 = 9007199254740992.0;

// The integral value of a floating number that an integer field can keep
// exactly.
double exactIntegralPart(double d, const char* target) {
    const double integral = integralPart(d, target);
    // Both bounds are excluded because 2^53 itself may be a rounded neighbour: 9007199254740993.0
    // arrives as exactly twoTo53 and is refused, while 9007199254740991.0 passes. The limit also
    // keeps the callers' casts to 64-bit integers in range.
    if (integral <= -twoTo53 || integral >= twoTo53) {
        throw JsonError(JsonError::Code::numberOutOfRange,
                        std::string("number too large to be exact for ") + target);
    }
    return integral;
}

} // namespace

// Throws typeMismatch unless the value is an object. Only the address is kept, so the value must
// outlive the reader.
ObjectReader::ObjectReader(const Value& value) : object_(&getObject(value)) {}

const Value& ObjectReader::required(std::string_view key) const {
    const Value* v = object_->find(key);
    // An explicit null counts as absent, so {"id":null} fails here just as {} does.
    if (v == nullptr || v->isNull()) {
        throw JsonError(JsonError::Code::missingKey, "missing required key \"" + std::string(key) + "\"");
    }
    return *v;
}

// Treats null as absent, like required, but reports it with nullptr. A value of the wrong kind is
// still returned, and the getter applied to it does the type check.
const Value* ObjectReader::optional(std::string_view key) const noexcept {
    const Value* v = object_->find(key);
    if (v == nullptr || v->isNull()) return nullptr;
    return v;
}

// Unlike required and optional, this is true for a key whose value is null, so it can tell
// {"id":null} from {}.
bool ObjectReader::contains(std::string_view key) const noexcept { return object_->find(key) != nullptr; }

// Nothing is converted: 0, 1 and "true" are type mismatches.
bool getBool(const Value& v) {
    if (!v.isBool()) throwTypeMismatch("a boolean", v);
    return v.asBool();
}

std::int64_t getInt64(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::integer: return v.asInt64();
    case Value::Kind::unsignedInteger:
        // The comparison is made unsigned, before the cast. 9223372036854775807 passes;
        // 9223372036854775808 would turn negative if cast first.
        if (v.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwOutOfRange("a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(v.asUInt64());
    case Value::Kind::floating: {
        // (-2^53, 2^53) lies well inside the signed range.
        return static_cast<std::int64_t>(exactIntegralPart(v.asDouble(), "a signed 64-bit integer"));
    }
    default: throwTypeMismatch("an integer", v);
    }
}

// A negative number is reported as out of range, not as a type mismatch, whether it is stored as
// an integer or as a double such as -3.0.
std::uint64_t getUInt64(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::unsignedInteger: return v.asUInt64();
    case Value::Kind::integer:
        // Signed storage only ever holds negative values.
        if (v.asInt64() < 0) throwOutOfRange("an unsigned integer");
        return static_cast<std::uint64_t>(v.asInt64());
    case Value::Kind::floating: {
        const double d = exactIntegralPart(v.asDouble(), "an unsigned 64-bit integer");
        // -0.0 compares equal to 0 and reads as 0.
        if (d < 0) throwOutOfRange("an unsigned 64-bit integer");
        return static_cast<std::uint64_t>(d);
    }
    default: throwTypeMismatch("an integer", v);
    }
}

// Going through getInt64 keeps its rules for kinds and fractions, so 5.0 reads as 5. Only the
// narrower range is checked here: 2147483647 fits, 2147483648 throws.
std::int32_t getInt32(const Value& v) {
    const std::int64_t i = getInt64(v);
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
        throwOutOfRange("a signed 32-bit integer");
    }
    return static_cast<std::int32_t>(i);
}

std::uint32_t getUInt32(const Value& v) {
    const std::uint64_t u = getUInt64(v);
    // One comparison is enough, since getUInt64 has already refused negative numbers.
    if (u > std::numeric_limits<std::uint32_t>::max()) throwOutOfRange("an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(u);
}

// Integers beyond 2^53 are rounded rather than refused, unlike doubles in the integer getters:
// 9007199254740993 becomes 9007199254740992.0.
double getDouble(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::integer: return static_cast<double>(v.asInt64());
    case Value::Kind::unsignedInteger: return static_cast<double>(v.asUInt64());
    case Value::Kind::floating: {
        const double d = v.asDouble();
        if (std::isnan(d)) throw JsonError(JsonError::Code::invalidValue, "NaN where a number is expected");
        if (std::isinf(d)) throwOutOfRange("a finite double");
        return d;
    }
    default: throwTypeMismatch("a number", v);
    }
}

// The reference points into v, so it is valid only while v lives unchanged; the same goes for
// getArray and getObject.
const std::string& getString(const Value& v) {
    if (!v.isString()) throwTypeMismatch("a string", v);
    return v.asString();
}

const Array& getArray(const Value& v) {
    if (!v.isArray()) throwTypeMismatch("an array", v);
    return v.asArray();
}

const Object& getObject(const Value& v) {
    if (!v.isObject()) throwTypeMismatch("an object", v);
    return v.asObject();
}

} // namespace nimbra::json
