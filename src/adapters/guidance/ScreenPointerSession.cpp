/*
 * Turns pointer tags parsed from a streamed reply into boxes on the screenshot, by matching their
 * text against recognised screen lines or by converting a written pixel location. Text goes in
 * through the public filter; resolveNewTags then walks the tags it has not handled yet, and each
 * one ends either in the targets list or in the unresolved count with a reason. The diagram is
 * handled by a separate call that belongs after the last tags, because its step number follows the
 * largest one placed so far. The resolving helpers are const and hand their results back, so only
 * the two public resolve calls change the lists, and update copies the state out.
 */
#include "adapters/guidance/ScreenPointerSession.hpp"

#include <algorithm>

#include "adapters/guidance/GuidanceText.hpp"

namespace nimbra {

namespace {

using Kind = ScreenPointerActionKind;

// Where a scroll without a usable location points: the screen's centre.
constexpr ScreenRect centreBox{0.499, 0.499, 0.002, 0.002};
// Where a diagram without a usable region goes.
constexpr ScreenRect defaultDiagramBox{0.25, 0.25, 0.5, 0.5};

// Tries three sources in order: the given hint, the default instruction built from the kind and
// label, then the raw label. The first two count only if cleanHint leaves something of them.
std::string targetHint(const std::optional<std::string>& hint, Kind kind, const std::string& label) {
    if (auto cleaned = ScreenPointerActionKinds::cleanHint(hint)) return *cleaned;
    if (auto fallback = ScreenPointerActionKinds::cleanHint(ScreenPointerActionKinds::defaultHint(kind, label)))
        return *fallback;
    // Nothing readable is left of the label either: show it as written.
    return label;
}

} // namespace

ScreenPointerTarget ScreenPointerTarget::make(int step, std::string label, ScreenRect box, bool approximate,
                                              const std::optional<std::string>& hint,
                                              std::optional<ScreenPointerActionKind> kind,
                                              std::optional<ScreenPointerScrollDirection> direction,
                                              std::optional<ScreenRect> destination,
                                              std::optional<ScreenDrawingShape> shape, std::vector<ScreenPoint> points,
                                              std::vector<std::string> anchorTexts,
                                              std::optional<ScreenDiagramSpec> diagram) {
    const Kind resolved = kind ? *kind : ScreenPointerActionKinds::kind(hint);
    // Must run before the return below, which moves the label away while the fallback hint still
    // needs to read it.
    std::string h = targetHint(hint, resolved, label);
    return ScreenPointerTarget{step,        std::move(label),      box,         approximate,           std::move(h),
                               resolved,    direction,             destination, shape,                 std::move(points),
                               std::move(anchorTexts), std::move(diagram), {}};
}

// With markers at steps 1 and 2 and a highest step of 3, this is true. Without targets the largest
// stays 0, so a highest step of 1 is enough.
bool ScreenPointerUpdate::hasStepsAfterMarkers() const noexcept {
    int largest = 0;
    for (const ScreenPointerTarget& t : targets) largest = std::max(largest, t.step);
    return largest < highestStep;
}

ScreenPointerSession::ScreenPointerSession(RequestID requestID, std::uint32_t displayID,
                                           std::vector<ScreenTextLine> lines, ScreenSubrangeBox subrangeBox,
                                           std::optional<ScreenSize> imageSize)
    : requestID(requestID), displayID(displayID), lines(std::move(lines)), subrangeBox(std::move(subrangeBox)),
      imageSize(imageSize) {
    // The parameter of the same name has already been moved from, hence the explicit member
    // access. Entry i here belongs to lines[i], and the matcher relies on that pairing, so the
    // lines must not be changed after construction.
    normalizedLines_.reserve(this->lines.size());
    for (const ScreenTextLine& line : this->lines) normalizedLines_.push_back(ScreenPointerMatcher::normalized(line.text));
}

// resolvedTags is a cursor into the filter's tag list, which works as long as tags are only
// appended there. The result is true even when every new tag failed, since the unresolved count
// and reasons have then changed and are worth publishing.
bool ScreenPointerSession::resolveNewTags() {
    const auto& tags = filter.tags();
    if (resolvedTags >= tags.size()) return false;
    for (std::size_t i = resolvedTags; i < tags.size(); ++i) {
        if (auto target = resolve(tags[i])) {
            targets.push_back(std::move(*target));
        } else {
            ++unresolved;
            unresolvedReasons.push_back(failure(tags[i]));
        }
    }
    resolvedTags = tags.size();
    return true;
}

bool ScreenPointerSession::resolveDiagram() {
    // A missing diagram or one without nodes returns before the flag is set, so a later call can
    // still add it once nodes have arrived.
    if (diagramResolved || !filter.diagram() || filter.diagram()->nodes.empty()) return false;
    diagramResolved = true;
    ScreenDiagramSpec diagram = *filter.diagram();
    std::optional<ScreenRect> region;
    if (diagram.region) {
        // The region arrives as pixels with y running down, so its two opposite corners are
        // converted one by one and their small boxes united. If either corner yields nothing, the
        // whole region is dropped and the default box is used, marked approximate.
        const auto a = ScreenPointerGeometry::normalizedPoint({diagram.region->minX(), diagram.region->minY()}, imageSize);
        const auto b = ScreenPointerGeometry::normalizedPoint({diagram.region->maxX(), diagram.region->maxY()}, imageSize);
        if (a && b) region = a->united(*b);
    }
    // Replaces the pixel region in the copied spec with the normalised one, or clears it, so that
    // the spec never carries pixel coordinates into the target.
    diagram.region = region;
    diagram.textBoxes.clear();
    // Takes boxes from the whole screen in line order, up to the limit, whereas other drawings
    // collect only the lines near them.
    const std::size_t boxes = std::min(lines.size(), maximumDiagramTextBoxes);
    for (std::size_t i = 0; i < boxes; ++i) diagram.textBoxes.push_back(lines[i].box);
    int largest = 0;
    // The diagram comes after every placed marker: targets at steps 1, 2 and 5 give it step 6, and
    // no targets give it step 1.
    for (const ScreenPointerTarget& t : targets) largest = std::max(largest, t.step);
    std::string label = diagram.title ? *diagram.title : std::string("Diagram");
    std::optional<std::string> hint = ScreenPointerActionKinds::cleanHint(diagram.title);
    if (!hint) hint = ScreenPointerActionKinds::cleanHint(label);
    targets.push_back(ScreenPointerTarget::make(largest + 1, std::move(label), region ? *region : defaultDiagramBox,
                                                !region, hint, Kind::draw, std::nullopt, std::nullopt,
                                                ScreenDrawingShape::diagram, {}, {}, std::move(diagram)));
    return true;
}

// Copies the full lists rather than what changed, so a receiver can replace its earlier state with
// this one.
ScreenPointerUpdate ScreenPointerSession::update(bool finished) const {
    return ScreenPointerUpdate{requestID, displayID, targets, unresolved, finished, filter.highestStep(),
                               unresolvedReasons};
}

std::optional<ScreenRect> ScreenPointerSession::matched(const std::string& text) const {
    const auto found = ScreenPointerMatcher::match(text, lines, normalizedLines_, subrangeBox);
    if (!found) return std::nullopt;
    return found->box;
}

// Strict placement, where text is tried only if no location was written. A written location gives
// an approximate box, a text match an exact one.
std::optional<ScreenPointerSession::Placed> ScreenPointerSession::anchor(const std::optional<std::string>& text,
                                                                         std::optional<ScreenPoint> location) const {
    if (location) {
        // A written location decides alone, even when it falls outside.
        const auto box = ScreenPointerGeometry::normalizedPoint(*location, imageSize);
        // No fallback to the text here: a location that cannot be converted fails the anchor even
        // if the text is on the screen.
        if (!box) return std::nullopt;
        return Placed{*box, true};
    }
    if (text) {
        if (const auto box = matched(*text)) return Placed{*box, false};
    }
    return std::nullopt;
}

// Lenient counterpart of anchor: the text goes first, and the location is a fallback for when the
// text is not found.
std::optional<ScreenPointerSession::Placed> ScreenPointerSession::place(const std::optional<std::string>& text,
                                                                        std::optional<ScreenPoint> location) const {
    if (text) {
        if (const auto box = matched(*text)) return Placed{*box, false};
    }
    if (location) {
        if (const auto box = ScreenPointerGeometry::normalizedPoint(*location, imageSize)) return Placed{*box, true};
    }
    return std::nullopt;
}

std::optional<ScreenPointerTarget> ScreenPointerSession::resolve(const ScreenPointerTag& tag) const {
    // Only the displayed label is cut to 40 characters; matching below uses the full tag text.
    const std::string label = guidancetext::prefixCharacters(tag.text, labelCharacters);
    const std::string hint = targetHint(tag.hint, tag.kind, label);
    auto target = [&](ScreenRect box, bool approximate) {
        return ScreenPointerTarget::make(tag.step, label, box, approximate, hint, tag.kind);
    };
    const std::optional<std::string> textUnlessLocated = tag.location ? std::nullopt : std::optional(tag.text);
    switch (tag.kind) {
    case Kind::click:
    case Kind::doubleClick:
    case Kind::rightClick:
    case Kind::type: {
        const auto placed = anchor(textUnlessLocated, tag.location);
        if (!placed) return std::nullopt;
        return target(placed->box, placed->approximate);
    }
    case Kind::scroll: {
        std::optional<ScreenRect> box;
        if (tag.location) box = ScreenPointerGeometry::normalizedPoint(*tag.location, imageSize);
        // A scroll always gets a target: a missing or unusable location becomes the screen's
        // centre, and the box counts as approximate either way.
        ScreenPointerTarget t = target(box ? *box : centreBox, true);
        t.direction = tag.direction ? *tag.direction : ScreenPointerScrollDirection::down;
        return t;
    }
    case Kind::drag: {
        const auto source = anchor(textUnlessLocated, tag.location);
        const auto destination = anchor(tag.destinationText, tag.destinationLocation);
        // Both ends are needed, so a drag with one missing end becomes unresolved as a whole. The
        // approximate flag describes the source only.
        if (!source || !destination) return std::nullopt;
        ScreenPointerTarget t = target(source->box, source->approximate);
        t.destination = destination->box;
        return t;
    }
    case Kind::key:
    // These kinds point at nothing on the screen, so the empty box is a placeholder; anchored() is
    // false for them and tells users of the target not to rely on it.
    case Kind::wait: return target(ScreenRect{0, 0, 0, 0}, false);
    case Kind::mark: {
        // Unlike a click, a mark prefers its text even when a location is written, and uses the
        // location only when the match fails.
        if (const auto box = matched(tag.text)) return target(*box, false);
        if (tag.location) {
            if (const auto box = ScreenPointerGeometry::normalizedPoint(*tag.location, imageSize))
                return target(*box, true);
        }
        return std::nullopt;
    }
    case Kind::draw: {
        std::optional<ScreenPointerTarget> t = resolveDrawing(tag, label, hint);
        if (t) {
            // The lines around the drawing, for its badge to keep off.
            const ScreenRect around =
                (t->destination ? t->box.united(*t->destination) : t->box).outsetBy(drawingTextReach, drawingTextReach);
            // Covers both ends of a two-anchor shape and the space between them. With a reach of
            // 0.12, a drawing from x 0.40 to 0.50 collects lines that touch 0.28 to 0.62.
            for (const ScreenTextLine& line : lines)
                if (line.box.intersects(around) && t->textBoxes.size() < maximumDiagramTextBoxes)
                    t->textBoxes.push_back(line.box);
        }
        return t;
    }
    }
    return std::nullopt;
}

std::optional<ScreenPointerTarget> ScreenPointerSession::resolveDrawing(const ScreenPointerTag& tag,
                                                                        const std::string& label,
                                                                        const std::string& hint) const {
    if (!tag.shape) return std::nullopt;
    const ScreenDrawingShape shape = *tag.shape;
    // Starts out approximate with an empty box; a sketch keeps the flag, while the anchored shapes
    // overwrite it with how their source was placed.
    ScreenPointerTarget t = ScreenPointerTarget::make(tag.step, label, {}, true, hint, Kind::draw);
    t.shape = shape;
    if (shape == ScreenDrawingShape::sketch) {
        if (tag.points.size() < 2) return std::nullopt;
        // Begins with the null rectangle because a zero one at the origin could pull the screen's
        // corner into the bounds.
        ScreenRect bounds = ScreenRect::null();
        for (const ScreenPoint& p : tag.points) {
            const auto box = ScreenPointerGeometry::normalizedPoint(p, imageSize);
            // One point that cannot be converted rejects the whole sketch instead of leaving a gap
            // in the stroke.
            if (!box) return std::nullopt;
            t.points.push_back(box->center());
            // Unites zero-sized rectangles at the centres, so the bounds follow the stroke itself:
            // centres at x 0.2 and 0.6 give 0.2 to 0.6, not 0.199 to 0.601.
            bounds = bounds.united(ScreenRect{box->midX(), box->midY(), 0, 0});
        }
        t.box = bounds;
        return t;
    }
    if (!ScreenDrawingShapes::usesTwoAnchors(shape)) {
        const auto placed = place(tag.text, tag.location);
        if (!placed) return std::nullopt;
        t.box = placed->box;
        t.approximate = placed->approximate;
        t.anchorTexts.push_back(tag.text);
        if (tag.destinationText) t.anchorTexts.push_back(*tag.destinationText);
        return t;
    }
    // place would try the text first, so it is withheld when the source has a location, which then
    // decides alone. The destination gets no such treatment: its text still goes before its
    // location.
    const std::optional<std::string> offered = tag.location ? std::nullopt : std::optional(tag.text);
    const auto source = place(offered, tag.location);
    const auto destination = place(tag.destinationText, tag.destinationLocation);
    if (!source || !destination) return std::nullopt;
    t.box = source->box;
    t.approximate = source->approximate;
    t.destination = destination->box;
    // A located source adds no text, so the first entry may be the destination's; the position in
    // this list does not tell which end a text belongs to.
    if (offered) t.anchorTexts.push_back(*offered);
    if (tag.destinationText) t.anchorTexts.push_back(*tag.destinationText);
    return t;
}

// Called only for tags that resolve rejected, and its branches have to follow the placement rules
// there: a change to how a kind is placed needs a matching change here.
std::string ScreenPointerSession::failure(const ScreenPointerTag& tag) const {
    // A location inside the image always places its tag, so a located tag
    // that failed lies outside.
    switch (tag.kind) {
    case Kind::draw:
        if (tag.shape == ScreenDrawingShape::sketch) return "sketch-position-outside";
        if (lines.empty()) return "no-screen-text";
        return "drawing-anchor-not-found";
    case Kind::mark:
        // Checked before the location because a mark looks for its text first, and without any
        // lines that search cannot succeed.
        if (lines.empty()) return "no-screen-text";
        if (!tag.location) return "mark-text-not-found-no-position";
        return "mark-text-not-found-position-outside";
    case Kind::drag: return tag.location ? "drag-position-outside" : "drag-text-not-found";
    default:
        // Reached by clicks and typing; scroll, key and wait always resolve. Here the location is
        // checked first, since these kinds ignore their text once one is written.
        if (!tag.location) return lines.empty() ? "no-screen-text" : "text-not-found";
        return "position-outside";
    }
}

} // namespace nimbra
