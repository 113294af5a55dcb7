/*
 * Converts screen image metadata and its display or window source to and from JSON, and checks the
 * metadata against fixed limits. Two stored shapes are supported: the current one carries a
 * version and an owner, while the older one carries only a session ID and therefore always belongs
 * to a meeting. Writing picks the shape from the version and owner kind held in the value; reading
 * picks it from whether the version key is present. Decoding checks shape and types but not sizes,
 * labels or the digest's form, so a caller that needs those bounds must also run the limits check.
 * That check answers true or false and changes nothing.
 */
#include "domain/ScreenContext.hpp"

#include <cmath>
#include <utility>

#include "domain/DomainJson.hpp"
#include "domain/TextEquality.hpp"
#include "foundation/Text.hpp"

namespace nimbra {

namespace {

constexpr std::string_view unsupportedWriteText = "Unsupported image metadata ownership/version.";
constexpr std::string_view unsupportedVersionText = "Unsupported image metadata version.";

using domainjson::encodeInt64;

// Accepts exactly 64 characters from 0-9 and a-f, the text form of a 32-byte digest at two
// characters per byte. Uppercase is refused, so a digest has a single accepted spelling. This
// tests form only; no hash is computed or compared with image bytes.
bool isLowercaseHexDigest(std::string_view s) noexcept {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace

// These strings also begin a source's id: a window with sourceID 42 gets "window:42". Changing one
// therefore changes ids, and screenContextSourceKindFromRaw must change with it.
std::string_view rawValue(ScreenContextSourceKind kind) noexcept {
    switch (kind) {
    case ScreenContextSourceKind::display: return "display";
    case ScreenContextSourceKind::window: return "window";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer;
    // the function still has to return something.
    return "display";
}

// The match is exact, so "Window" or an empty string gives nothing rather than a default kind.
std::optional<ScreenContextSourceKind> screenContextSourceKindFromRaw(std::string_view raw) noexcept {
    if (raw == "display") return ScreenContextSourceKind::display;
    if (raw == "window") return ScreenContextSourceKind::window;
    return std::nullopt;
}

// ---- ScreenContextSource -----------------------------------------------

std::string ScreenContextSource::id() const { return std::string(rawValue(kind)) + ":" + std::to_string(sourceID); }

json::Value ScreenContextSource::toJSON() const {
    json::Object o;
    o.reserve(3);
    o.add("kind", domainjson::encodeEnum(kind));
    o.add("sourceID", sourceID);
    o.add("label", label);
    return json::Value(std::move(o));
}

// A sourceID of 0 or a blank label is not refused here; ScreenContextLimits::accepts turns both
// away.
ScreenContextSource ScreenContextSource::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    ScreenContextSource s;
    s.kind = domainjson::decodeEnum<ScreenContextSourceKind>(r.required("kind"), screenContextSourceKindFromRaw);
    s.sourceID = json::getUInt32(r.required("sourceID"));
    s.label = json::getString(r.required("label"));
    return s;
}

// The label goes through domaintext::same instead of a plain string comparison, and only once kind
// and sourceID already match.
bool ScreenContextSource::operator==(const ScreenContextSource& other) const {
    return kind == other.kind && sourceID == other.sourceID && domaintext::same(label, other.label);
}

// ---- ScreenContextImageMetadata ----------------------------------------

ScreenContextImageMetadata::ScreenContextImageMetadata(std::int64_t schemaVersion, UUID id, AssistantOwner owner,
                                                       Date capturedAt, ScreenContextSource source,
                                                       std::int64_t pixelWidth, std::int64_t pixelHeight,
                                                       std::int64_t byteCount, std::string sha256)
    : schemaVersion(schemaVersion), id(id), owner(owner), capturedAt(capturedAt), source(std::move(source)),
      pixelWidth(pixelWidth), pixelHeight(pixelHeight), byteCount(byteCount), sha256(std::move(sha256)) {}

// Builds the older shape: the legacy version paired with a meeting owner, which is the one legacy
// pairing toJSON can write.
ScreenContextImageMetadata::ScreenContextImageMetadata(UUID id, SessionID sessionID, Date capturedAt,
                                                       ScreenContextSource source, std::int64_t pixelWidth,
                                                       std::int64_t pixelHeight, std::int64_t byteCount,
                                                       std::string sha256)
    : ScreenContextImageMetadata(legacySchemaVersion, id, AssistantOwner::meeting(sessionID), capturedAt,
                                 std::move(source), pixelWidth, pixelHeight, byteCount, std::move(sha256)) {}

json::Value ScreenContextImageMetadata::toJSON() const {
    json::Object o;
    // The current shape fills all nine places, two keys of its own plus seven shared ones; the
    // older shape uses eight.
    o.reserve(9);
    if (schemaVersion == currentSchemaVersion) {
        o.add("schemaVersion", encodeInt64(schemaVersion));
        o.add("owner", owner.toJSON());
    } else if (schemaVersion == legacySchemaVersion && owner.kind() == AssistantOwnerKind::meeting) {
        // Only the owner's UUID is stored. Its kind is implied by the shape, and fromJSON restores
        // it through AssistantOwner::meeting.
        o.add("sessionID", domainjson::encodeUUID(owner.rawValue()));
    } else {
        // The older shape can only name a meeting; any other pairing has no
        // stored form that a reader would give back unchanged.
        throw json::JsonError(json::JsonError::Code::invalidValue, "image metadata version " +
                                                                       std::to_string(schemaVersion),
                              std::string(unsupportedWriteText));
    }
    o.add("id", domainjson::encodeUUID(id));
    o.add("capturedAt", domainjson::encodeDate(capturedAt));
    o.add("source", source.toJSON());
    o.add("pixelWidth", encodeInt64(pixelWidth));
    o.add("pixelHeight", encodeInt64(pixelHeight));
    o.add("byteCount", encodeInt64(byteCount));
    o.add("sha256", sha256);
    return json::Value(std::move(o));
}

// The version is settled first because it decides which keys are expected and where the owner
// comes from. Any failure throws before a value is built, so no partial metadata is returned.
ScreenContextImageMetadata ScreenContextImageMetadata::fromJSON(const json::Value& value) {
    json::ObjectReader r(value);
    std::int64_t version = legacySchemaVersion;
    // Empty only until the shape is known: both branches below either set it or throw, so the
    // dereference at the return has a value.
    std::optional<AssistantOwner> owner;
    if (r.contains("schemaVersion")) {
        // A version key means the current shape and nothing else: a 1 written
        // there is not the older shape, which never carried the key.
        version = json::getInt64(r.required("schemaVersion"));
        if (version != currentSchemaVersion) {
            throw json::JsonError(json::JsonError::Code::invalidValue,
                                  "image metadata version " + std::to_string(version),
                                  std::string(unsupportedVersionText));
        }
        // These are the nine keys toJSON writes for the current shape. A new field has to be added
        // to both lists here, to the older shape's lists if it is shared, and to toJSON.
        assistantRequireKeys(value,
                             {"id", "capturedAt", "source", "pixelWidth", "pixelHeight", "byteCount", "sha256",
                              "schemaVersion", "owner"},
                             {"id", "capturedAt", "source", "pixelWidth", "pixelHeight", "byteCount", "sha256",
                              "schemaVersion", "owner"});
        owner = AssistantOwner::fromJSON(r.required("owner"));
    } else {
        // Here sessionID stands in place of schemaVersion and owner, leaving eight keys.
        assistantRequireKeys(
            value, {"id", "capturedAt", "source", "pixelWidth", "pixelHeight", "byteCount", "sha256", "sessionID"},
            {"id", "capturedAt", "source", "pixelWidth", "pixelHeight", "byteCount", "sha256", "sessionID"});
        owner = AssistantOwner::meeting(domainjson::decodeID<SessionKind>(r.required("sessionID")));
    }
    UUID id = domainjson::decodeUUID(r.required("id"));
    Date capturedAt = domainjson::decodeDate(r.required("capturedAt"));
    ScreenContextSource source = ScreenContextSource::fromJSON(r.required("source"));
    std::int64_t pixelWidth = json::getInt64(r.required("pixelWidth"));
    std::int64_t pixelHeight = json::getInt64(r.required("pixelHeight"));
    std::int64_t byteCount = json::getInt64(r.required("byteCount"));
    std::string sha256 = json::getString(r.required("sha256"));
    return ScreenContextImageMetadata(version, id, *owner, capturedAt, std::move(source), pixelWidth, pixelHeight,
                                      byteCount, std::move(sha256));
}

// The version takes part, so the same image described in the older and the current shape compares
// unequal.
bool ScreenContextImageMetadata::operator==(const ScreenContextImageMetadata& other) const {
    return schemaVersion == other.schemaVersion && id == other.id && owner == other.owner &&
           capturedAt == other.capturedAt && source == other.source && pixelWidth == other.pixelWidth &&
           pixelHeight == other.pixelHeight && byteCount == other.byteCount && domaintext::same(sha256, other.sha256);
}

// ---- ScreenContextLimits -----------------------------------------------

bool ScreenContextLimits::accepts(const ScreenContextImageMetadata& m) {
    using M = ScreenContextImageMetadata;
    // 1. A version and owner that have a stored form.
    const bool versionOK = m.schemaVersion == M::currentSchemaVersion ||
                           (m.schemaVersion == M::legacySchemaVersion && m.owner.kind() == AssistantOwnerKind::meeting);
    // The two allowed pairings mirror the branches of toJSON, so metadata that passes does not
    // reach the throw there. Keep both in step when adding a version.
    if (!versionOK) return false;
    // 2. A real capture time.
    if (!std::isfinite(m.capturedAt.secondsSinceReferenceDate)) return false;
    // 3. A real display or window.
    if (m.source.sourceID == 0) return false;
    // 4. A label the user can see, bounded before trimming.
    if (text::trimmedWhitespace(m.source.label).empty() || m.source.label.size() > maximumLabelBytes) return false;
    // 5. Pixel bounds; each side is at most 1920, so the product cannot overflow.
    if (m.pixelWidth < 1 || m.pixelWidth > maximumPixelDimension) return false;
    if (m.pixelHeight < 1 || m.pixelHeight > maximumPixelDimension) return false;
    // Must follow both side checks: they cap the product at 1920 × 1920 = 3,686,400 and stop two
    // negative sides, such as -2 and -3, from giving a plausible positive area.
    if (m.pixelWidth * m.pixelHeight > maximumPixelCount) return false;
    // 6. Byte count.
    if (m.byteCount < 1 || m.byteCount > maximumImageBytes) return false;
    // 7. The digest's text form.
    return isLowercaseHexDigest(m.sha256);
}

} // namespace nimbra
