// Look marks following scrolled content, re-anchoring them on the screen's
// text, and the diagram card.

#include <boost/asio/post.hpp>

#include "adapters/guidance/ScreenDiagramInteraction.hpp"
#include "adapters/guidance/ScreenDrawingGeometry.hpp"
#include "adapters/guidance/ScreenPointerMatcher.hpp"
#include "appcore/guidance/ScreenPointerOverlayInternal.hpp"

namespace nimbra::guidance {

// ---- Scroll following and re-anchoring ----------------------------------------------------

void ScreenPointerOverlayController::startFollowingScroll() {
    // Ends the earlier watch and any waiting re-anchor first, so without an input port nothing
    // follows the scrolling at all.
    stopFollowingScroll();
    if (!ports_.input) return;
    followMonitor_ = ports_.input->watchScroll(
        [weak = weak_from_this(), main = main_.executor()](const GuidanceScrollEvent& event) {
            // The weak pointer is locked only when the posted work runs, so an event queued before
            // the controller's end does nothing.
            boost::asio::post(main, [weak, event] {
                if (auto self = weak.lock()) self->followScroll(event.dx, event.dy, event.precise, event.location);
            });
        });
}

void ScreenPointerOverlayController::stopFollowingScroll() {
    followMonitor_.reset();
    cancel(reanchorTask_);
}

// Shifts the look marks by the raw scroll distance as a quick estimate, which the re-anchoring
// started at the end corrects from the screen's text. Line deltas are scaled first: dy = -3 lines
// moves a mark by -30, while a precise -3 moves it by -3. Scrolling with the pointer on another
// display is ignored.
void ScreenPointerOverlayController::followScroll(double dx, double dy, bool precise, ScreenPoint at) {
    if (!markers_->lookMode() || switchedOff_ || hiddenWithOverlay_ || !armed_) return;
    if (!armed_->frame.contains(at) || (dx == 0 && dy == 0)) return;
    const double scale = precise ? 1 : lineScrollScale;
    std::vector<ScreenPointerMarker> moved = markers_->items();
    for (ScreenPointerMarker& m : moved) {
        if (!m.pinned) m = m.translated(dx * scale, dy * scale, displayBounds());
    }
    markers_->relayout(std::move(moved));
    syncDiagramCard();
    // Each event replaces the waiting task, so the delay counts from the last one: events at 0,
    // 0.2 and 0.4 s lead to a single read at about 1.0 s.
    startReanchor(true);
}

void ScreenPointerOverlayController::startReanchor(bool delayed) {
    if (!armed_) return;
    // Copied now because `armed_` may belong to another request, or be empty, by the time the
    // lines arrive.
    const RequestID requestID = armed_->requestID;
    const std::uint32_t displayID = armed_->displayID;
    start(reanchorTask_, [weak = weak_from_this(), &clock = clock_, delayed, requestID, displayID](
                             CancellationToken token) -> boost::asio::awaitable<void> {
        // Once per scroll gesture, after it stopped.
        if (delayed && !co_await restFor(clock, reanchorDelay, token)) co_return;
        std::shared_ptr<GuidanceScreenSampling> sampling;
        {
            // The strong reference ends with this block, before the read is awaited, so a slow
            // read keeps only the sampling port alive and not the controller.
            auto self = weak.lock();
            if (token.isCancelled() || !self) co_return;
            sampling = self->ports_.sampling;
        }
        if (!sampling) co_return;
        auto lines = co_await sampling->readLines(displayID);
        // A failed read leaves the marks where the scrolling put them.
        if (!lines || token.isCancelled()) co_return;
        auto self = weak.lock();
        // Lines read for an earlier request never move a later one's marks.
        if (!self || !self->armed_ || self->armed_->requestID != requestID) co_return;
        if (!delayed && (self->switchedOff_ || self->hiddenWithOverlay_)) co_return;
        self->reanchor(*lines);
    });
}

// Moves each mark to where its anchor text is now. Every mark yields exactly one entry in the same
// order, found or not, so the model's current index still means the same mark.
void ScreenPointerOverlayController::reanchor(const std::vector<ScreenTextLine>& lines) {
    if (!markers_->lookMode() || !armed_) return;
    const ScreenRect frame = armed_->frame;
    const ScreenRect bounds = displayBounds();
    // Matches the text against the lines, then takes the match's box through global coordinates
    // into view coordinates, the space marks live in. No match and an empty box both give none.
    auto find = [&](const std::string& text) -> std::optional<ScreenRect> {
        const auto match = ScreenPointerMatcher::match(text, lines);
        if (!match) return std::nullopt;
        const ScreenRect screen = ScreenPointerGeometry::screenRect(match->box, frame);
        if (screen.isNull()) return std::nullopt;
        return ScreenPointerGeometry::viewRect(screen, frame);
    };
    std::vector<ScreenPointerMarker> anchored;
    for (const ScreenPointerMarker& m : markers_->items()) {
        if (m.anchorTexts.empty()) {
            anchored.push_back(m);
            continue;
        }
        // The first anchor text places the mark itself. When it can't be found, the mark stays
        // unchanged, even if the second text is on screen.
        const auto source = find(m.anchorTexts[0]);
        if (!source) {
            anchored.push_back(m);
            continue;
        }
        std::optional<ScreenRect> destination;
        if (m.anchorTexts.size() >= 2) destination = find(m.anchorTexts[1]);
        ScreenPointerMarker copy = m;
        if (m.kind == ScreenPointerActionKind::draw && m.shape) {
            // A second text that wasn't found falls back to the destination known before, so a
            // shape joining two places keeps its far end.
            const auto path = ScreenDrawingGeometry::path(*m.shape, *source,
                                                          destination ? destination : m.destinationRect, m.drawPath);
            copy.drawPath = path;
            copy.rect = ScreenDrawingGeometry::bounds(path).outsetBy(3, 3);
            if (destination) copy.destinationRect = destination;
            // The lines now around it, for its badge to keep off.
            copy.textBoxes.clear();
            const ScreenRect around = copy.rect.outsetBy(100, 100);
            for (const ScreenTextLine& line : lines) {
                const ScreenRect screen = ScreenPointerGeometry::screenRect(line.box, frame);
                if (screen.isNull()) continue;
                const ScreenRect view = ScreenPointerGeometry::viewRect(screen, frame);
                if (view.intersects(around)) copy.textBoxes.push_back(view);
            }
        } else {
            copy.rect = *source;
        }
        copy.sourceRect = source;
        // Worked out afresh from the final rectangle, so a mark that scrolled off the display
        // shows again once its text is found inside the bounds.
        copy.hidden = !copy.rect.intersects(bounds);
        anchored.push_back(std::move(copy));
    }
    markers_->relayout(std::move(anchored));
    syncDiagramCard();
}

// ---- The diagram card ---------------------------------------------------------------------

std::optional<int> ScreenPointerOverlayController::diagramIndex() const {
    // Marks after the current one are not considered: with diagrams at 1 and 3 and the current
    // mark at 2 the answer is 1, and with the current mark at 0 there is none.
    if (!markers_->lookMode()) return std::nullopt;
    const auto& items = markers_->items();
    for (int i = 0; i < static_cast<int>(items.size()) && i <= markers_->current(); ++i) {
        const auto& m = items[static_cast<std::size_t>(i)];
        if (m.diagram && !m.hidden) return i;
    }
    return std::nullopt;
}

// Brings the card in line with the marks, so it has to run after each relayout that may move, hide
// or reveal a diagram.
void ScreenPointerOverlayController::syncDiagramCard() {
    if (!diagramCard_) return;
    const auto index = diagramIndex();
    if (!switchedOff_ && !hiddenWithOverlay_ && armed_ && panel_ && panel_->isVisible() && index) {
        const auto& m = markers_->items()[static_cast<std::size_t>(*index)];
        if (m.diagram) {
            diagramCard_->show(m.diagram->frame, armed_->frame);
            return;
        }
    }
    diagramCard_->hide();
}

// Works on a copy of the marks and hands it to the model only at the end, so an early return
// leaves the shown marks as they were.
void ScreenPointerOverlayController::handleCard(const ScreenDiagramCardAction& action) {
    using Kind = ScreenDiagramCardAction::Kind;
    const auto index = diagramIndex();
    if (!index) return;
    std::vector<ScreenPointerMarker> items = markers_->items();
    ScreenPointerMarker& m = items[static_cast<std::size_t>(*index)];
    if (!m.diagram) return;
    const ScreenRect bounds = displayBounds();
    // Only the frame's corner is used here; the size follows from the description and the scale.
    auto layOut = [&](const ScreenRect& frame, double scale) {
        return ScreenDiagramLayout::laidOut(m.diagram->description, {frame.x, frame.y}, scale, ports_.measure);
    };
    switch (action.kind) {
    case Kind::move:
        m = m.translated(action.dx, action.dy, bounds);
        // `diagramIndex` skips hidden marks, so one left hidden would lose its card while the user
        // is still dragging it.
        m.hidden = false;
        break;
    case Kind::resize: {
        const auto placement =
            ScreenDiagramInteraction::resized(m.diagram->frame, m.diagram->scale, action.x, action.y, action.dx, action.dy);
        auto layout = layOut(placement.frame, placement.scale);
        if (!layout) return;
        m.diagram = std::move(*layout);
        m.hidden = false;
        // The user's own size replaces the remembered one, so the next focus enlarges again
        // instead of going back. A move keeps the remembered frame.
        unfocused_.reset();
        break;
    }
    // A toggle: the first focus remembers frame and scale and fits the diagram's natural size to
    // the usable area, the next one restores both.
    case Kind::focus: {
        ScreenDiagramInteraction::Placement placement;
        if (!unfocused_) {
            unfocused_ = Unfocused{m.diagram->frame, m.diagram->scale};
            const ScreenRect area = armed_ && armed_->visible ? *armed_->visible : bounds;
            placement = ScreenDiagramInteraction::focused(
                ScreenDiagramLayout::naturalSize(m.diagram->description, ports_.measure), area);
        } else {
            placement = {unfocused_->frame, unfocused_->scale};
            unfocused_.reset();
        }
        auto layout = layOut(placement.frame, placement.scale);
        if (!layout) return;
        m.diagram = std::move(*layout);
        m.hidden = false;
        break;
    }
    case Kind::close:
        clear(std::source_location::current());
        return;
    case Kind::finished:
        restartTimeout(lookTimeout);
        return;
    }
    // From now on scrolling leaves this mark where the user put it. Set before the relayout,
    // because `m` refers into the vector that is moved away there.
    m.pinned = true;
    markers_->relayout(std::move(items));
    syncDiagramCard();
    restartTimeout(lookTimeout);
}

} // namespace nimbra::guidance
