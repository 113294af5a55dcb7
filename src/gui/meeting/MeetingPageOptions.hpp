#pragma once

// What the meeting page is built with besides the application model: the
// main executor its own tasks run on, the pane registry it makes the chat,
// the AI notes and the audio set-up from, the date format (the user's, or a
// fixed locale and zone for tests and pictures), and the transcript's quiet
// timer that ends a wheel or key scroll.
//
// Thread-safety: GUI thread only.

#include <functional>
#include <memory>

#include "application/notes/MeetingTitleSuggestion.hpp"

namespace nimbra {
class MainExecutor;
}

namespace nimbra::gui {

class ConsolePanes;

// Calls back once no scroll input came for a while; restarted by every input.
class TranscriptQuietTimer {
public:
    virtual ~TranscriptQuietTimer() = default;
    virtual void restart(std::function<void()> quiet) = 0;
    virtual void stop() = 0;
};

// A QTimer of `milliseconds`.
std::unique_ptr<TranscriptQuietTimer> makeQtQuietTimer(int milliseconds = 250);

struct MeetingPageOptions {
    MainExecutor* main = nullptr;
    const ConsolePanes* panes = nullptr;
    TitleDateFormat dateFormat{};
    std::function<std::unique_ptr<TranscriptQuietTimer>()> makeQuietTimer{};
};

} // namespace nimbra::gui
