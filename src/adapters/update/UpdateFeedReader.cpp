/*
 * Reads the feed's XML with expat, either into the full list of items or into the single offer
 * with the highest build. Both readers hang their own closures on a FeedParse, which drives the
 * parser and hands over each element's start, end and text. The closures carry the state of the
 * item being read from one callback to the next and store it when the item closes. Results count
 * only if the whole document parses, so a late error discards the items before it.
 */
#include "adapters/update/UpdateFeedReader.hpp"

#include <functional>
#include <limits>
#include <map>

#include <expat.h>

#include "foundation/Text.hpp"

namespace nimbra {

namespace {

// One pass of expat over the bytes with element callbacks; false when the
// document does not parse or declares a document type.
struct FeedParse {
    // The attributes are expat's null-ended array of alternating names and values. They are valid
    // only during the call, so a reader must copy what it keeps.
    std::function<void(std::string_view name, const char** attributes)> onStart;
    std::function<void(std::string_view name, std::string_view text)> onEnd;
    // Text since the last tag, appended because expat may deliver one run in several pieces. Every
    // tag clears it: for <a>x<b>y</b>z</a>, b ends with "y" and a with "z".
    std::string text;
    bool refused = false;
    XML_Parser parser = nullptr;

    bool run(std::string_view bytes) {
        parser = XML_ParserCreate(nullptr);
        if (!parser) return false;
        // The handlers are plain C callbacks without captures and find this object through the
        // user data, so it must stay in place while parsing.
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser,
            [](void* data, const XML_Char* name, const XML_Char** attributes) {
                auto* self = static_cast<FeedParse*>(data);
                self->text.clear();
                if (self->onStart) self->onStart(name, attributes);
            },
            [](void* data, const XML_Char* name) {
                auto* self = static_cast<FeedParse*>(data);
                if (self->onEnd) self->onEnd(name, nimbra::text::trimmedWhitespace(self->text));
                self->text.clear();
            });
        XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* characters, int length) {
            static_cast<FeedParse*>(data)->text.append(characters, static_cast<std::size_t>(length));
        });
        // A feed has no business declaring a document type or entities.
        XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
            auto* self = static_cast<FeedParse*>(data);
            self->refused = true;
            XML_StopParser(self->parser, XML_FALSE);
        });
        XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                            const XML_Char*, const XML_Char*, const XML_Char*) {
            auto* self = static_cast<FeedParse*>(data);
            self->refused = true;
            XML_StopParser(self->parser, XML_FALSE);
        });
        // XML_Parse takes an int length, so the size is checked before the cast. XML_TRUE marks
        // the bytes as the whole document, which makes a truncated feed fail.
        bool parsed = bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                      XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
        XML_ParserFree(parser);
        parser = nullptr;
        return parsed && !refused;
    }
};

} // namespace

// Accepts decimal digits after an optional single plus: "+12" gives 12, while "", "+", "-1" and
// "1.2" give none.
std::optional<std::uint64_t> parseFeedBuildNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. At 1844674407370955161 a further 5 still fits,
        // giving the largest 64-bit value, and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// None means the document was refused; an empty list means it parsed but held no item with an
// enclosure. No signature is checked here, so feedSignatureVerified stays false in the returned
// items.
std::optional<std::vector<UpdateFeedItem>> readUpdateFeed(std::string_view bytes, std::uint64_t installedBuild) {
    std::vector<UpdateFeedItem> items;
    bool inItem = false;
    bool hasEnclosure = false;
    UpdateFeedItem current;
    std::optional<std::uint64_t> minimumUpdate;
    FeedParse parse;
    parse.onStart = [&](std::string_view name, const char** attributes) {
        if (name == "item") {
            inItem = true;
            hasEnclosure = false;
            // Starts from a fresh item, since the previous one may have been moved into the list
            // or dropped without an enclosure.
            current = UpdateFeedItem{};
            minimumUpdate.reset();
            return;
        }
        if (!inItem || name != "enclosure") return;
        hasEnclosure = true;
        for (const char** attribute = attributes; attribute[0]; attribute += 2) {
            const std::string_view key = attribute[0];
            const std::string_view value = attribute[1];
            // The prefix keeps an attribute apart from a child element of the same name, as in
            // "enclosure@url" and "url".
            current.properties["enclosure@" + std::string(key)] = std::string(value);
            if (key == "url") current.download = URL::parse(value);
            // An unreadable length becomes 0, the same as a missing one.
            if (key == "length") current.contentLength = parseFeedBuildNumber(value).value_or(0);
            if (key == UpdateFeedNames::signature) current.archiveSignature = std::string(value);
            if (key == UpdateFeedNames::deltaFrom) current.deltaUpdate = true;
        }
    };
    parse.onEnd = [&](std::string_view name, std::string_view text) {
        if (!inItem) return;
        if (name == "item") {
            // Decided only when the item closes, because the minimum may stand anywhere inside it.
            current.minimumUpdatableSatisfied = !minimumUpdate || installedBuild >= *minimumUpdate;
            if (hasEnclosure) items.push_back(std::move(current));
            inItem = false;
            return;
        }
        if (name == "enclosure") return;
        // Kept under the bare element name, so a repeated element overwrites the earlier value.
        current.properties[std::string(name)] = std::string(text);
        if (name == UpdateFeedNames::version) current.versionText = std::string(text);
        if (name == UpdateFeedNames::shortVersion) current.displayVersion = std::string(text);
        if (name == UpdateFeedNames::channel) current.channel = std::string(text);
        // The element's presence is enough; its text is not looked at.
        if (name == UpdateFeedNames::informationalUpdate) current.informationOnly = true;
        if (name == UpdateFeedNames::installationType) current.installationType = std::string(text);
        // An unreadable minimum is no promise that this build may update.
        if (name == UpdateFeedNames::minimumUpdateVersion) {
            // The largest value serves as a minimum that no lower installed build can meet.
            minimumUpdate = parseFeedBuildNumber(text).value_or(std::numeric_limits<std::uint64_t>::max());
        }
    };
    if (!parse.run(bytes)) return std::nullopt;
    return items;
}

// Looks only at build and version. Unlike readUpdateFeed it asks for no enclosure, so an offer
// does not promise a download.
std::optional<UpdateFeedOffer> newestUpdateOffer(std::string_view bytes) {
    std::vector<UpdateFeedOffer> offers;
    bool inItem = false;
    std::optional<std::uint64_t> build;
    std::optional<std::string> version;
    FeedParse parse;
    parse.onStart = [&](std::string_view name, const char**) {
        if (name != "item") return;
        inItem = true;
        build.reset();
        version.reset();
    };
    parse.onEnd = [&](std::string_view name, std::string_view text) {
        if (!inItem) return;
        if (name == UpdateFeedNames::version) build = parseFeedBuildNumber(text);
        if (name == UpdateFeedNames::shortVersion) version = std::string(text);
        if (name == "item") {
            // Items with a missing, unreadable or zero build are skipped. Without a short version,
            // the build number is shown instead.
            if (build && *build != 0) offers.push_back({version.value_or(std::to_string(*build)), *build});
            inItem = false;
        }
    };
    if (!parse.run(bytes) || offers.empty()) return std::nullopt;
    const UpdateFeedOffer* newest = &offers.front();
    for (const UpdateFeedOffer& offer : offers) {
        // The strict comparison keeps the first of equal builds: for 7, 9, 9 the second item wins.
        if (offer.build > newest->build) newest = &offer;
    }
    return *newest;
}

} // namespace nimbra
