/*
 * Checks which JSON values the typed getters accept and which error code a refusal carries. The
 * numeric tests are tables of rows passed to check, which obtains a Value, calls the getter and
 * compares either the result or the code. The remaining tests cross the other getters with a
 * sample of each kind, look up keys through ObjectReader, and compare built values with parsed
 * ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "foundation/json/Json.hpp"
#include "JsonTestSupport.hpp"

namespace nimbra::json {
namespace {

using testing::errorOf;
using Code = JsonError::Code;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One row: a value (from JSON text, or built directly where text cannot carry
// it) and what the getter must return or throw.
template <class T>
struct Row {
    // A bare string literal selects the const char* alternative and is parsed as JSON, so a JSON
    // string needs its own quotes inside the literal, as in R"("1")".
    std::variant<const char*, Value> input;
    std::variant<T, Code> expected;
};

template <class T>
std::string describe(const Row<T>& row) {
    if (const auto* text = std::get_if<const char*>(&row.input)) return *text;
    return "built value";
}

// T is named at each call because the nested braces of a row table cannot be deduced; Getter is
// deduced from the lambda.
template <class T, class Getter>
void check(const std::vector<Row<T>>& rows, Getter get) {
    for (const Row<T>& row : rows) {
        SCOPED_TRACE(describe(row));
        const Value v = std::holds_alternative<Value>(row.input) ? std::get<Value>(row.input)
                                                                 : parse(std::get<const char*>(row.input));
        if (const T* want = std::get_if<T>(&row.expected)) {
            // Declared outside the assertion so the comparison can read it. If the getter throws,
            // ASSERT_NO_THROW returns from check, and the rows after this one are not tried.
            T got{};
            ASSERT_NO_THROW(got = get(v));
            EXPECT_EQ(got, *want);
        } else {
            // errorOf yields nullopt when nothing is thrown, so a getter that wrongly accepts the
            // value fails here too.
            EXPECT_EQ(errorOf([&] { (void)get(v); }), std::get<Code>(row.expected));
        }
    }
}

// Integer text may use the full int64 range, but a number held as a double must be whole and below
// 2^53 in magnitude: 9007199254740991.0 is 2^53 - 1 and passes, the next integer does not. A
// fraction gives invalidValue, as does NaN, while infinity counts as out of range.
TEST(JsonGettersTest, Int64) {
    check<std::int64_t>(
        {
            {"2", 2},
            {"-2", -2},
            {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
            {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
            {"9223372036854775808", Code::numberOutOfRange},
            {"2.0", 2},
            {"-2.0", -2},
            {"-0.0", 0},
            {"1e15", 1'000'000'000'000'000},
            {"9007199254740991.0", 9007199254740991},
            {"-9007199254740991.0", -9007199254740991},
            // From 2^53 on a double cannot tell neighbouring integers apart:
            // refused rather than read as a value nobody wrote.
            {"9007199254740992.0", Code::numberOutOfRange},
            {"9007199254740993.0", Code::numberOutOfRange}, // reads as ...992
            {"-9223372036854775809", Code::numberOutOfRange}, // reads as the lowest int64
            {"1e18", Code::numberOutOfRange},
            {"1e19", Code::numberOutOfRange},
            {"-1e19", Code::numberOutOfRange},
            {"-9.223372036854775808e18", Code::numberOutOfRange},
            {"9.223372036854775807e18", Code::numberOutOfRange}, // rounds to 2^63
            {"1.9", Code::invalidValue},
            {"-0.5", Code::invalidValue},
            {"1e-300", Code::invalidValue},
            {Value(inf), Code::numberOutOfRange},
            {Value(nan), Code::invalidValue},
            {R"("1")", Code::typeMismatch},
            {"true", Code::typeMismatch},
            {"null", Code::typeMismatch},
            {"[1]", Code::typeMismatch},
        },
        [](const Value& v) { return getInt64(v); });
}

// The fraction is judged before the sign: -1.0 is whole and so out of range, but -1.5 is an
// invalid value. 1e19 would fit in 64 unsigned bits, yet it is refused because it arrives as a
// double beyond 2^53. Negative zero is accepted as 0.
TEST(JsonGettersTest, UInt64) {
    check<std::uint64_t>(
        {
            {"0", 0u},
            {"-0", 0u},
            {"-0.0", 0u},
            {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
            {"18446744073709551616", Code::numberOutOfRange}, // a double of 2^64
            {"1.8446744073709552e19", Code::numberOutOfRange},
            {"1e15", 1'000'000'000'000'000u},
            {"9007199254740993.0", Code::numberOutOfRange}, // reads as ...992
            {"18446744073709551617", Code::numberOutOfRange},
            {"1e19", Code::numberOutOfRange},
            {"3.0", 3u},
            {"-1", Code::numberOutOfRange},
            {"-1.0", Code::numberOutOfRange},
            {"-9223372036854775808", Code::numberOutOfRange},
            {"1.5", Code::invalidValue},
            {"-1.5", Code::invalidValue},
            {Value(inf), Code::numberOutOfRange},
            {Value(-inf), Code::numberOutOfRange},
            {Value(nan), Code::invalidValue},
            {R"("7")", Code::typeMismatch},
            {"{}", Code::typeMismatch},
        },
        [](const Value& v) { return getUInt64(v); });
}

TEST(JsonGettersTest, NarrowIntegers) {
    // Values too wide must be refused, not truncated: the low 32 bits of 18446744073709551615
    // would read as -1.
    check<std::int32_t>(
        {
            {"2147483647", 2147483647},
            {"2147483648", Code::numberOutOfRange},
            {"-2147483648", std::numeric_limits<std::int32_t>::min()},
            {"-2147483649", Code::numberOutOfRange},
            {"18446744073709551615", Code::numberOutOfRange},
            {"-3.0", -3},
            {"2.5", Code::invalidValue},
            {"false", Code::typeMismatch},
        },
        [](const Value& v) { return getInt32(v); });
    // Plain conversion would turn 4294967296 into 0 and -1 into 4294967295, the very value the
    // first row accepts.
    check<std::uint32_t>(
        {
            {"4294967295", 4294967295u},
            {"4294967296", Code::numberOutOfRange},
            {"-1", Code::numberOutOfRange},
            {"3.0", 3u},
            {"0.5", Code::invalidValue},
            {R"("3")", Code::typeMismatch},
        },
        [](const Value& v) { return getUInt32(v); });
}

// Integers convert even when a double cannot hold them exactly: 18446744073709551615 rounds to
// 2^64, and the expected literal rounds the same way. The 2^53 limit of the integer getters does
// not apply here.
TEST(JsonGettersTest, Double) {
    check<double>(
        {
            {"1.5", 1.5},
            {"-2", -2.0},
            {"18446744073709551615", 18446744073709551615.0},
            {"1e300", 1e300},
            {Value(inf), Code::numberOutOfRange},
            {Value(-inf), Code::numberOutOfRange},
            {Value(nan), Code::invalidValue},
            {R"("1.5")", Code::typeMismatch},
            {"null", Code::typeMismatch},
        },
        [](const Value& v) { return getDouble(v); });
    // -0.0 == 0.0 holds, so a table row could not show a lost sign; the sign bit is checked
    // directly.
    EXPECT_TRUE(std::signbit(getDouble(parse("-0.0"))));
}

TEST(JsonGettersTest, OtherTypesRefuseEveryOtherKind) {
    const char* const all[] = {"null", "true", "1", "-1", "1.5", R"("s")", "[]", "{}"};
    const struct {
        // Both the trace label and the key that marks the one text this getter takes, so it must
        // be spelled exactly as in the list above.
        const char* accepted;
        std::function<void(const Value&)> get;
    } getters[] = {
        {"true", [](const Value& v) { (void)getBool(v); }},
        {R"("s")", [](const Value& v) { (void)getString(v); }},
        {"[]", [](const Value& v) { (void)getArray(v); }},
        {"{}", [](const Value& v) { (void)getObject(v); }},
    };
    for (const auto& getter : getters) {
        for (const char* text : all) {
            SCOPED_TRACE(std::string(getter.accepted) + " getter on " + text);
            const auto error = errorOf([&] { getter.get(parse(text)); });
            // Converting to std::string compares characters; two const char* would compare
            // addresses.
            if (std::string(text) == getter.accepted) {
                EXPECT_EQ(error, std::nullopt);
            } else {
                EXPECT_EQ(error, Code::typeMismatch);
            }
        }
    }
    EXPECT_FALSE(getBool(parse("false")));
    // In the raw literal the escape reaches the parser undecoded, and the parser must turn it into
    // the two UTF-8 bytes C3 A9.
    EXPECT_EQ(getString(parse(R"("caf\u00e9")")), "caf\xC3\xA9");
}

TEST(JsonGettersTest, ObjectReaderTreatsNullAsAbsent) {
    const Value v = parse(R"({"title":"Sync","note":null,"count":3})");
    const ObjectReader r(v);

    EXPECT_EQ(getString(r.required("title")), "Sync");
    EXPECT_EQ(errorOf([&] { (void)r.required("note"); }), Code::missingKey);
    EXPECT_EQ(errorOf([&] { (void)r.required("absent"); }), Code::missingKey);

    EXPECT_EQ(r.optional("note"), nullptr);
    EXPECT_EQ(r.optional("absent"), nullptr);
    ASSERT_NE(r.optional("count"), nullptr);
    EXPECT_EQ(getUInt64(*r.optional("count")), 3u);

    // Only contains tells a null member from a missing one; required and optional treat both
    // alike.
    EXPECT_TRUE(r.contains("note"));
    EXPECT_FALSE(r.contains("absent"));

    EXPECT_EQ(optionalString(r, "title"), "Sync");
    EXPECT_EQ(optionalString(r, "note"), std::nullopt);
    // Null reads as absent, but a present value of the wrong type still throws instead of becoming
    // nullopt.
    EXPECT_EQ(errorOf([&] { (void)optionalString(r, "count"); }), Code::typeMismatch);

    // The throw itself is asserted above; this block looks at the message, which has to name the
    // key.
    try {
        (void)r.required("absent");
    } catch (const JsonError& e) {
        EXPECT_NE(e.detail().find("absent"), std::string::npos) << e.detail();
    }
    EXPECT_EQ(errorOf([] { ObjectReader bad(parse("[]")); }), Code::typeMismatch);
}

TEST(JsonValueTest, EqualityIsStructural) {
    // One integer, one representation: built and parsed values agree.
    EXPECT_EQ(Value(3), parse("3"));
    // A non-negative integer is held as unsigned whatever C++ type built it, which is what makes
    // these two equal.
    EXPECT_EQ(Value(std::int64_t{3}), Value(std::uint64_t{3}));
    EXPECT_EQ(Value(3).kind(), Value::Kind::unsignedInteger);
    EXPECT_EQ(Value(-3).kind(), Value::Kind::integer);
    // long and long long are distinct types even where their widths match, so each is tried as a
    // constructor argument.
    EXPECT_EQ(Value(-3L).kind(), Value::Kind::integer);
    EXPECT_EQ(Value(-3LL), parse("-3"));

    // Equality compares kinds as well as numbers: integer 1 differs from double 1.0, although
    // getInt64 reads whole doubles too.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(), Value(false));
    EXPECT_EQ(Value(Array{Value(1), Value("a")}), parse(R"([1,"a"])"));
    EXPECT_NE(Value(Array{Value(1), Value("a")}), parse(R"(["a",1])"));
    EXPECT_EQ(Value(Object().add("a", 1).add("b", Array())), parse(R"({"a":1,"b":[]})"));
    // Member order counts: the same two members in the other order make a different object.
    EXPECT_NE(Value(Object().add("a", 1).add("b", Array())), parse(R"({"b":[],"a":1})"));
    EXPECT_NE(Value(Object().add("a", 1)), parse(R"({"a":2})"));
}

} // namespace
} // namespace nimbra::json
