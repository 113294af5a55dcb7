#pragma once

// The meeting page over the signed-in model: saved meetings recorded through
// the real coordinator into the real meeting store on the workspace server,
// the page made as the console makes it (its pane registry, a fixed date
// format, a quiet timer the test fires), and small input helpers.
//
//     const SessionID id = recordMeeting("Weekly sync", {"Status round."});
//     MeetingDetailView* page = openPage(id);
//     QTest::keyClick(page->titleField(), Qt::Key_Return);

#include <functional>
#include <future>
#include <memory>
#include <string>

#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include "appcore/app/AppModelRecordsFixture.hpp"
#include "appcore/app/AppModelRecoveryFixture.hpp"
#include "gui/console/ConsolePanes.hpp"
#include "gui/look/AlertLook.hpp"
#include "gui/meeting/MeetingDetailView.hpp"
#include "gui/meeting/MeetingNotesEditorView.hpp"
#include "gui/meeting/MeetingNotesView.hpp"
#include "gui/meeting/MeetingPageOptions.hpp"

namespace nimbra::gui::meetingpagetest {

// Fires only when the test says so.
class ManualQuietTimer final : public TranscriptQuietTimer {
public:
    explicit ManualQuietTimer(std::shared_ptr<std::function<void()>> pending) : pending_(std::move(pending)) {}
    void restart(std::function<void()> quiet) override { *pending_ = std::move(quiet); }
    void stop() override { *pending_ = {}; }

private:
    std::shared_ptr<std::function<void()>> pending_;
};

class MeetingPageTest : public appmodeltest::AppModelRecordsTest {
protected:
    // Holds the actors' thread (coordinator, stores, client) until it goes:
    // what the page starts meanwhile stays under way.
    class ActorHold {
    public:
        explicit ActorHold(const boost::asio::any_io_executor& executor) {
            boost::asio::post(executor, [future = release_.get_future().share(), &entered = entered_]() {
                entered.set_value();
                future.wait();
            });
            entered_.get_future().wait();
        }
        ~ActorHold() { release_.set_value(); }

    private:
        std::promise<void> release_;
        std::promise<void> entered_;
    };

    void TearDown() override {
        closePage();
        AppModelRecordsTest::TearDown();
    }

    MeetingPageOptions options() {
        MeetingPageOptions made;
        made.main = &main;
        made.panes = &panes;
        made.dateFormat = TitleDateFormat::fixed("en_US", "UTC");
        made.makeQuietTimer = [pending = quiet] { return std::make_unique<ManualQuietTimer>(pending); };
        return made;
    }

    MeetingDetailView* openPage(SessionID id) {
        closePage();
        page = onMain([&] {
            auto* made = new MeetingDetailView(model->areas(), id, options());
            made->resize(1000, 760);
            made->show();
            // Offscreen windows take focus only once activated.
            QApplication::setActiveWindow(made);
            return made;
        });
        main.runUntilIdle();
        return page;
    }

    // The page goes, as the console's content area lets it go.
    void closePage() {
        if (!page) return;
        onMain([&] {
            delete page;
            page = nullptr;
        });
        main.runUntilIdle();
    }

    // The Notes tab of meeting `id`, chosen as the user does; its editor.
    MeetingNotesEditorView* openNotes(SessionID id) {
        openPage(id);
        onMain([&] { QTest::mouseClick(page->tabButton("Notes"), Qt::LeftButton); });
        main.runUntilIdle();
        return page->notes()->editor();
    }

    // The next notes write lands but neither its reply nor a read-back arrives.
    void loseTheNextWritesReply() {
        using testing::WorkspaceFault;
        server().scriptFaults({WorkspaceFault::delayed("get", std::chrono::milliseconds(0)),
                               WorkspaceFault::delayed("get", std::chrono::milliseconds(0)),
                               WorkspaceFault::closeAfterApplying("put"), WorkspaceFault::closeBeforeApplying("get"),
                               WorkspaceFault::closeBeforeApplying("get")});
    }

    // Ends a wheel or key scroll's quiet interval.
    void fireQuietTimer() {
        if (*quiet) {
            auto fire = *quiet;
            *quiet = {};
            onMain([&] { fire(); });
        }
    }

    // The button titled `title` of the alert `box`.
    static QPushButton* button(NimbraAlert* box, const QString& title) {
        for (QAbstractButton* candidate : box->buttons()) {
            if (candidate->text() == title) return static_cast<QPushButton*>(candidate);
        }
        return nullptr;
    }

    // How many meeting writes the server took from exchange `first` on.
    std::size_t meetingWritesSince(std::size_t first) {
        std::size_t count = 0;
        for (const auto& exchange : server().exchangesSince(first)) {
            if (exchange.action == "put" &&
                exchange.request.body.find("\"collection\":\"sessions\"") != std::string::npos) {
                ++count;
            }
        }
        return count;
    }

    // A meeting recording on this computer (through the coordinator), with lines.
    SessionID startRecordingWith(const std::vector<std::string>& lines) {
        const auto coordinator = coordinator_;
        await([&] { return coordinator->start(microphone(), "Live meeting"); });
        EXPECT_TRUE(runUntil([&] { return model->phase() == CapturePhase::recording && !model->isBusy(); }));
        const auto generation = capture_->latest();
        if (!lines.empty()) {
            EXPECT_TRUE(generation->emitFinalLines(lines));
            EXPECT_TRUE(runUntil([&, count = lines.size()] {
                const auto* row = model->sessions().find(generation->identity().sessionID);
                return row && row->timeline.size() >= count;
            }));
        }
        return generation->identity().sessionID;
    }

    ConsolePanes panes;
    std::shared_ptr<std::function<void()>> quiet = std::make_shared<std::function<void()>>();
    MeetingDetailView* page = nullptr;
};

// The meeting page over the model whose store is seeded with interrupted
// meetings and their linked sessions (the seeding is the subclass's SetUp).
class MeetingRecoveryPageTest : public appmodeltest::AppModelRecoveryTest {
protected:
    void TearDown() override {
        onMain([&] { page.reset(); });
        AppModelRecoveryTest::TearDown();
    }

    MeetingDetailView* openPage(SessionID id, QSize size = QSize(1000, 800)) {
        onMain([&] {
            MeetingPageOptions options;
            options.main = &main;
            options.panes = &panes;
            options.dateFormat = TitleDateFormat::fixed("en_US", "UTC");
            page = std::make_unique<MeetingDetailView>(model->areas(), id, options);
            page->resize(size);
            page->show();
        });
        return page.get();
    }

    ConsolePanes panes;
    std::unique_ptr<MeetingDetailView> page;
};

} // namespace nimbra::gui::meetingpagetest
