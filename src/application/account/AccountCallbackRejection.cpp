/*
 * Turns a refused sign-in callback into one log entry, and keeps digests of recent states so that
 * entry can tell whether a wrong state came from an earlier attempt. begin() fills a process-wide
 * memory, and a later state mismatch consults it through isRemembered(). logLine() and record()
 * each pass a callable to withLogFields(), which gathers the fields in one place, so the formatted
 * text and the logged entry hold the same data. Text taken from the callback goes through
 * safeName() before it becomes a field.
 */
#include "application/account/AccountCallbackRejection.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "foundation/Crypto.hpp"
#include "foundation/Text.hpp"
#include "foundation/URL.hpp"
#include "foundation/log/Log.hpp"

namespace nimbra {
namespace {

// Counted in grapheme clusters, not bytes, so a cut falls between user-perceived characters.
constexpr std::size_t safeNameCharacters = 32;

constexpr log::Logger callbackLog("com.tolvane.Nimbra", "AccountCallback");
constexpr std::string_view callbackRejectedEvent = "sign_in_callback_rejected";

// The digests of the newest sign-in states, oldest first.
struct RememberedStates {
    std::mutex mutex;
    std::deque<crypto::SHA256Digest> digests; // guarded by mutex
};

// Built on the first call, which the language makes thread-safe; after that, users must hold the
// mutex to touch the digests. The memory ends with the process, so a state begun before a restart
// is not recognised.
RememberedStates& remembered() {
    static RememberedStates states;
    return states;
}

// Takes a whole cluster because a letter with a combining accent starts with an ASCII byte but is
// still not an allowed character; the size test refuses it.
bool isSafeCharacter(std::string_view cluster) {
    if (cluster.size() != 1) return false;
    const char c = cluster.front();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/';
}

// The parentheses are added after cleaning, so they are the only ones in the result: a parameter
// named "a(b" gives "unexpectedParam(a?b)".
std::string withPayload(std::string_view name, const std::string& payload) {
    return std::string(name) + "(" + AccountCallbackRejection::safeName(payload) + ")";
}

} // namespace

std::string AccountCallbackRejection::safeName(std::string_view text) {
    const std::string kept = text::prefixGraphemeClusters(text, safeNameCharacters);
    std::string safe;
    std::size_t start = 0;
    // One "?" per user-perceived character, whatever its byte length.
    for (std::size_t n = 1; start < kept.size(); ++n) {
        // The n-th cluster is what the prefix of n clusters adds to the prefix of n - 1. For "aéb"
        // with a two-byte "é" the ends are 1, 3 and 4, which gives "a?b".
        const std::size_t end = text::prefixGraphemeClusters(kept, n).size();
        // A prefix that does not grow would yield an empty or negative range, so the loop ends
        // here.
        if (end <= start) break;
        const std::string_view cluster = std::string_view(kept).substr(start, end - start);
        safe += isSafeCharacter(cluster) ? std::string(cluster) : std::string("?");
        start = end;
    }
    // Added after the filter, which would have turned it into "?". A text of exactly 32 characters
    // gets none; a longer one yields 33 characters with the mark.
    if (kept.size() < text.size()) safe += "\u2026";
    return safe;
}

std::string AccountCallbackRejection::reason() const {
    switch (kind_) {
    case Kind::unexpectedParam: return withPayload("unexpectedParam", payload_);
    case Kind::duplicateParam: return withPayload("duplicateParam", payload_);
    case Kind::paramWithoutValue: return withPayload("paramWithoutValue", payload_);
    // This kind has a payload too, but it is the received state, so it is left out.
    case Kind::stateMismatch: return "stateMismatch";
    case Kind::tooLong: return "tooLong";
    case Kind::unparsable: return "unparsable";
    case Kind::schemeMismatch: return "schemeMismatch";
    case Kind::hostMismatch: return "hostMismatch";
    case Kind::pathMismatch: return "pathMismatch";
    case Kind::hasUserOrPassword: return "hasUserOrPassword";
    case Kind::hasPort: return "hasPort";
    case Kind::hasFragment: return "hasFragment";
    case Kind::stateMissing: return "stateMissing";
    case Kind::errorWithCode: return "errorWithCode";
    case Kind::codeMissing: return "codeMissing";
    case Kind::codeInvalid: return "codeInvalid";
    }
    // Reached only when kind_ holds a value outside the enumerators.
    return "unparsable";
}

void AccountCallbackRejection::begin(std::string_view state) {
    const crypto::SHA256Digest digest = crypto::sha256(state);
    RememberedStates& states = remembered();
    std::lock_guard lock(states.mutex);
    // A state begun twice keeps its place and pushes nothing out.
    if (std::find(states.digests.begin(), states.digests.end(), digest) != states.digests.end()) return;
    // Once eight digests are held, a ninth new one drops the oldest.
    states.digests.push_back(digest);
    while (states.digests.size() > rememberedStates) states.digests.pop_front();
}

bool AccountCallbackRejection::isRemembered(std::string_view state) {
    const crypto::SHA256Digest digest = crypto::sha256(state);
    RememberedStates& states = remembered();
    std::lock_guard lock(states.mutex);
    return std::find(states.digests.begin(), states.digests.end(), digest) != states.digests.end();
}

#if defined(NIMBRA_TESTING_SEAMS)
void AccountCallbackRejection::forgetStatesForTesting() {
    RememberedStates& states = remembered();
    std::lock_guard lock(states.mutex);
    states.digests.clear();
}
#endif

// The deduced return type means this body must stay above its callers, and both return statements
// must yield the same type. The field list is a temporary, so `use` must finish with it before
// returning.
template <class Use>
auto AccountCallbackRejection::withLogFields(std::string_view callback, std::string_view expectedState,
                                             Use use) const {
    // The URL's parts, or their "missing" values when it does not split.
    std::string scheme = safeName("-");
    std::string host = safeName("-");
    std::string path = safeName("-");
    std::string params;
    // -1 means no fragment, while an empty one ("#" at the end) gives 0.
    long long fragmentLength = -1;
    if (const std::optional<URL> url = URL::parse(callback)) {
        scheme = safeName(url->scheme());
        host = safeName(url->host().value_or("-"));
        path = safeName(url->path());
        for (const URLQueryItem& item : url->queryItems()) {
            if (!params.empty()) params += ",";
            params += safeName(item.name);
        }
        if (const std::optional<std::string> fragment = url->fragment()) {
            fragmentLength = static_cast<long long>(fragment->size());
        }
    }
    params = "[" + params + "]";
    const long long length = static_cast<long long>(callback.size());

    // The reason; a state mismatch adds lengths and whether the state
    // belongs to an earlier attempt, never the values.
    if (kind_ == Kind::stateMismatch) {
        // The received state is the payload that checkedAuthorizationCode() attached. It already
        // differs from the expected one, so a remembered digest points to another attempt.
        return use({{"reason", reason()},
                    {"expectedLength", static_cast<long long>(expectedState.size())},
                    {"receivedLength", static_cast<long long>(payload_.size())},
                    {"earlierAttempt", isRemembered(payload_)},
                    {"scheme", scheme},
                    {"host", host},
                    {"path", path},
                    {"params", params},
                    {"fragmentLength", fragmentLength},
                    {"length", length}});
    }
    return use({{"reason", reason()},
                {"scheme", scheme},
                {"host", host},
                {"path", path},
                {"params", params},
                {"fragmentLength", fragmentLength},
                {"length", length}});
}

std::string AccountCallbackRejection::logLine(std::string_view callback, std::string_view expectedState) const {
    return withLogFields(callback, expectedState, [](std::initializer_list<log::Field> fields) {
        return log::formatLine(callbackRejectedEvent, fields);
    });
}

void AccountCallbackRejection::record(std::string_view callback, std::string_view expectedState) const {
    withLogFields(callback, expectedState, [](std::initializer_list<log::Field> fields) {
        callbackLog.error(callbackRejectedEvent, fields);
    });
}

} // namespace nimbra

