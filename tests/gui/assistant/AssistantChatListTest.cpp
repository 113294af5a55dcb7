// The chat list on its own, with cards over fixture records: rows are built
// from the end upwards and more as the user scrolls up (the visible content
// stays in place); a changed record reaches only its row; following the
// newest reply with wheel turns and scroll-bar drags; a new scroll token;
// the meeting chat's rule; chips and their flow.

#include <map>

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionSlider>

#include "domain/AssistantFixtures.hpp"
#include "foundation/Clock.hpp"
#include "gui/assistant/AssistantChatList.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"
#include "gui/assistant/FlowingSuggestions.hpp"
#include "gui/look/NimbraTheme.hpp"
#include "gui/look/OverlaySurface.hpp"
#include "gui/reply/AssistantResponseView.hpp"
#include "gui/reply/ReplyFrameTimer.hpp"

namespace nimbra::gui::chatlisttest {
namespace {

using namespace assistanttest;
using Records = std::vector<AssistantRecordPointer>;

AssistantRecordPointer record(unsigned n, AssistantRequestState state = AssistantRequestState::completed,
                              std::string output = {}) {
    AssistantContextSnapshot context = conversationSnapshot();
    context.requestID = RequestID{idNumber(0x100 + n)};
    context.createdAt = Date{1000.0 + n};
    context.question = AssistantQuestion{"Question " + std::to_string(n)};
    auto made = std::make_shared<AssistantRequestRecord>(std::move(context), modelConfiguration(), std::nullopt,
                                                         std::nullopt);
    made->state = state;
    made->outputText = output.empty() ? "Answer " + std::to_string(n) + ".\n\nA second paragraph of the answer." : output;
    return made;
}

Records records(unsigned count) {
    Records all;
    for (unsigned n = 0; n < count; ++n) all.push_back(record(n));
    return all;
}

class ChatListTest : public ::testing::Test {
protected:
    void make(AssistantChatList::Follow follow, const Records& all) {
        list = std::make_unique<AssistantChatList>(
            [this](QWidget* parent) -> AssistantChatRow* {
                return new AssistantRequestCard({}, {.compact = true, .showsQuestion = true, .clock = &clock, .frames = &frames},
                                                parent);
            },
            follow, token, AssistantChatList::Options{.bottomID = QStringLiteral("chat-bottom")});
        list->resize(480, 300);
        list->show();
        list->setRecords(all);
        settle();
    }
    void settle() {
        for (int round = 0; round < 3; ++round) {
            clock.advance(std::chrono::milliseconds(17));
            frames.tick();
            QCoreApplication::processEvents();
            list->settleLayout();
        }
    }
    QScrollBar* bar() const { return list->verticalScrollBar(); }
    bool atEnd() const { return bar()->value() == bar()->maximum(); }
    void wheel(int delta, Qt::ScrollPhase phase) {
        QWidget* viewport = list->viewport();
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          phase, false);
        QApplication::sendEvent(viewport, &event);
        settle();
    }
    // Drags the scroll bar's handle by `dy` pixels with the mouse.
    void drag(int dy) {
        QStyleOptionSlider option;
        option.initFrom(bar());
        option.orientation = Qt::Vertical;
        option.minimum = bar()->minimum();
        option.maximum = bar()->maximum();
        option.sliderPosition = bar()->sliderPosition();
        option.sliderValue = bar()->value();
        option.pageStep = bar()->pageStep();
        option.singleStep = bar()->singleStep();
        const QRect handle = bar()->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar());
        const QPoint from = handle.center();
        QTest::mousePress(bar(), Qt::LeftButton, Qt::NoModifier, from);
        settle();
        QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(0, dy)), bar()->mapToGlobal(QPointF(from + QPoint(0, dy))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar(), &move);
        settle();
        QTest::mouseRelease(bar(), Qt::LeftButton, Qt::NoModifier, from + QPoint(0, dy));
        settle();
    }

    ManualClock clock;
    ReplyFrameTimer frames{ReplyFrameTimer::Mode::manual};
    UUID token = UUID::random();
    std::unique_ptr<AssistantChatList> list;
};

TEST_F(ChatListTest, RowsAreBuiltFromTheEndUpwardsAndMoreAsTheUserScrollsUp) {
    const Records all = records(60);
    make(AssistantChatList::Follow::latest, all);
    EXPECT_TRUE(atEnd()) << "a chat opens at its end";
    const std::size_t firstBuilt = list->builtCount();
    EXPECT_GT(firstBuilt, 0u);
    EXPECT_LT(firstBuilt, all.size()) << "not every row is built at once";
    EXPECT_NE(list->rowFor(all.back()->identity()), nullptr);
    EXPECT_EQ(list->rowFor(all.front()->identity()), nullptr);

    // Scrolling to the top builds more above; what was at the top of the
    // view stays there.
    wheel(100000, Qt::ScrollUpdate);
    wheel(0, Qt::ScrollEnd);
    EXPECT_GT(list->builtCount(), firstBuilt);
    EXPECT_GT(bar()->value(), 0) << "the rows above pushed the view down by their height";
    AssistantChatRow* topRow = list->rowFor(all[all.size() - firstBuilt]->identity());
    ASSERT_NE(topRow, nullptr);
    // Still the row at the top: its edge within a quarter of its height of
    // the view's top (the wheel's last step lands where the row heights of
    // the look put it).
    const int topOnScreen = topRow->mapTo(list->viewport(), QPoint(0, 0)).y();
    EXPECT_GE(topOnScreen, -topRow->height() / 4);
    EXPECT_LE(topOnScreen, topRow->height() / 4);
    for (int round = 0; round < 60 && list->builtCount() < all.size(); ++round) {
        wheel(100000, Qt::ScrollUpdate);
        wheel(0, Qt::ScrollEnd);
    }
    EXPECT_EQ(list->builtCount(), all.size());
}

TEST_F(ChatListTest, AChangedRecordReachesOnlyItsRow) {
    Records all = records(3);
    all[2] = record(2, AssistantRequestState::streaming, "Part");
    make(AssistantChatList::Follow::latest, all);
    auto* untouched = qobject_cast<AssistantRequestCard*>(list->rowFor(all[1]->identity()));
    auto* streaming = qobject_cast<AssistantRequestCard*>(list->rowFor(all[2]->identity()));
    ASSERT_TRUE(untouched && streaming && untouched->replyView() && streaming->replyView());
    const std::size_t before = untouched->replyView()->evaluationCount();
    const std::size_t streamingBefore = streaming->replyView()->evaluationCount();
    Records next = all;
    auto grown = std::make_shared<AssistantRequestRecord>(*all[2]);
    grown->revision += 1;
    grown->outputText += " and more.";
    next[2] = grown;
    // The same records again, by copy: equal revisions are not looked at.
    next[1] = std::make_shared<AssistantRequestRecord>(*all[1]);
    list->setRecords(next);
    settle();
    EXPECT_EQ(list->rowFor(all[1]->identity()), untouched);
    EXPECT_EQ(list->rowFor(all[2]->identity()), streaming);
    EXPECT_EQ(untouched->replyView()->evaluationCount(), before);
    EXPECT_GT(streaming->replyView()->evaluationCount(), streamingBefore);
}

TEST_F(ChatListTest, FollowingWithWheelTurnsAndScrollBarDrags) {
    Records all = records(30);
    make(AssistantChatList::Follow::latest, all);
    ASSERT_TRUE(atEnd());
    ASSERT_GT(bar()->maximum(), 200);
    const auto grow = [&] {
        all.push_back(record(static_cast<unsigned>(all.size())));
        list->setRecords(all);
        settle();
    };
    // Growth while following keeps the end in view.
    grow();
    EXPECT_TRUE(atEnd());
    EXPECT_TRUE(list->follow().followsLatest());

    // A wheel turn up that ends well above the end stops following.
    wheel(240, Qt::ScrollUpdate);
    EXPECT_TRUE(list->follow().userIsScrolling());
    wheel(240, Qt::ScrollEnd);
    EXPECT_FALSE(list->follow().userIsScrolling());
    EXPECT_FALSE(list->follow().followsLatest());
    const int parked = bar()->value();
    grow();
    EXPECT_EQ(bar()->value(), parked) << "growth leaves a list the user scrolled up";

    // Dragging the handle back to the end follows again.
    drag(2000);
    EXPECT_FALSE(list->follow().userIsScrolling());
    EXPECT_TRUE(atEnd());
    EXPECT_TRUE(list->follow().followsLatest());
    grow();
    EXPECT_TRUE(atEnd());

    // A drag up stops following; a wheel turn without an end phase ends 150 ms later.
    drag(-200);
    EXPECT_FALSE(list->follow().followsLatest());
    // Each turn moves at most a page: turn until the end shows.
    for (int turn = 0; turn < 40 && !atEnd(); ++turn) wheel(-5000, Qt::NoScrollPhase);
    ASSERT_TRUE(atEnd());
    EXPECT_TRUE(list->follow().userIsScrolling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->follow().userIsScrolling(); }, 2000));
    EXPECT_TRUE(list->follow().followsLatest());

    // A new token jumps to the end after the user scrolled away.
    drag(-200);
    ASSERT_FALSE(list->follow().followsLatest());
    list->setScrollToken(UUID::random());
    settle();
    EXPECT_TRUE(atEnd());
    EXPECT_TRUE(list->follow().followsLatest());
}

TEST_F(ChatListTest, TheMeetingChatScrollsWhenTheLastTextChangesEvenAfterTheUserScrolledUp) {
    Records all = records(12);
    all.back() = record(11, AssistantRequestState::streaming, "Start");
    make(AssistantChatList::Follow::lastTurn, all);
    ASSERT_TRUE(atEnd());
    bar()->setValue(0);
    settle();
    ASSERT_FALSE(atEnd());
    auto grown = std::make_shared<AssistantRequestRecord>(*all.back());
    grown->revision += 1;
    grown->outputText += " and a much longer continuation.\n\nWith another paragraph.";
    all.back() = grown;
    list->setRecords(all);
    settle();
    EXPECT_TRUE(atEnd());
    // An earlier row changing does not move the list.
    bar()->setValue(0);
    settle();
    const int parked = bar()->value();
    auto earlier = std::make_shared<AssistantRequestRecord>(*all[10]);
    earlier->revision += 1;
    earlier->outputText += " Edited.";
    all[10] = earlier;
    list->setRecords(all);
    settle();
    EXPECT_EQ(bar()->value(), parked);
}

// Counts the paint events each widget gets.
class PaintCounter final : public QObject {
public:
    PaintCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~PaintCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::map<const QObject*, int> paints;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints[watched];
        return false;
    }
};

// Paints of `root` and every widget inside it.
int paintsWithin(const PaintCounter& counter, const QWidget* root) {
    int total = 0;
    for (const auto& [object, count] : counter.paints) {
        const auto* widget = qobject_cast<const QWidget*>(object);
        if (widget != nullptr && (widget == root || root->isAncestorOf(widget))) total += count;
    }
    return total;
}

// Where the list shows: alone, as in the console, or on the overlay's
// surface, whose edge lies over it.
enum class ChatHost { alone, overlaySurface };

// While a reply streams at the end of the list, a frame repaints what
// changed and what scrolled into view: the rows above the streaming one and
// its blocks that no longer change are moved on screen, not drawn again.
class ChatListPaintTest : public ChatListTest, public ::testing::WithParamInterface<ChatHost> {};

TEST_P(ChatListPaintTest, AStreamedFrameRepaintsNeitherTheRowsAboveNorTheSettledBlocks) {
    const std::string rich = "An opening paragraph of the answer.\n\n```python\ndef step(items):\n    return 0\n```\n\n"
                             "| Item | Owner |\n|:---|---:|\n| Plan | Dana |\n| Hiring | Lee |\n\n";
    Records all = records(3);
    all[1] = record(1, AssistantRequestState::completed, rich + "The end of the answer.");
    std::string streamed = "```python\ndef step(items):\n    return 0\n```\n\nThe stream starts.";
    all[2] = record(2, AssistantRequestState::streaming, streamed);
    list = std::make_unique<AssistantChatList>(
        [this](QWidget* parent) -> AssistantChatRow* {
            return new AssistantRequestCard({}, {.compact = true, .showsQuestion = true, .clock = &clock, .frames = &frames},
                                            parent);
        },
        AssistantChatList::Follow::latest, token, AssistantChatList::Options{.bottomID = QStringLiteral("chat-bottom")});
    // The surface takes the list; it is handed back before either goes.
    struct SurfaceHost {
        AssistantChatList* list = nullptr;
        std::unique_ptr<OverlaySurface> surface;
        ~SurfaceHost() {
            if (surface) list->setParent(nullptr);
        }
    } host{list.get(), nullptr};
    if (GetParam() == ChatHost::overlaySurface) {
        host.surface = std::make_unique<OverlaySurface>(list.get());
        host.surface->resize(504, 724);
        host.surface->show();
    } else {
        list->resize(480, 700);
        list->show();
    }
    list->setGround(NimbraTheme::background());
    list->setRecords(all);
    settle();
    auto* above = list->rowFor(all[1]->identity());
    auto* streaming = qobject_cast<AssistantRequestCard*>(list->rowFor(all[2]->identity()));
    ASSERT_TRUE(above && streaming && streaming->replyView());
    const auto grow = [&](int frame) {
        streamed += "\n\n## Step " + std::to_string(frame) + "\n\nThe stream's step, long enough to take a line.";
        auto next = std::make_shared<AssistantRequestRecord>(*all[2]);
        next->revision += static_cast<std::uint64_t>(frame);
        next->outputText = streamed;
        all[2] = next;
        list->setRecords(all);
        settle();
    };
    grow(1);
    ASSERT_TRUE(atEnd());
    const int valueBefore = bar()->value();
    // The blocks that will not change in the frames below.
    AssistantResponseView* reply = streaming->replyView();
    std::vector<QWidget*> settled;
    for (std::size_t i = 0; i + 1 < reply->blockCount(); ++i) settled.push_back(reply->blockWidget(i));
    ASSERT_GE(settled.size(), 3u);

    PaintCounter counter;
    constexpr int frames = 4;
    int scrolls = 0;
    QObject::connect(bar(), &QScrollBar::valueChanged, list.get(), [&scrolls] { ++scrolls; });
    for (int frame = 2; frame < 2 + frames; ++frame) grow(frame);
    EXPECT_EQ(scrolls, frames) << "one scroll to the end per frame";
    ASSERT_TRUE(atEnd());
    ASSERT_GT(bar()->value(), valueBefore + 40) << "the frames scrolled the list";
    ASSERT_GE(above->visibleRegion().boundingRect().height(), 40) << "the row above still shows";
    ASSERT_FALSE(settled[0]->visibleRegion().isEmpty()) << "the streaming reply's code block still shows";
    ASSERT_GT(paintsWithin(counter, reply->blockWidget(reply->blockCount() - 1)), 0) << "new text is drawn";
    // Its selectable question is drawn again whenever Qt measures it: a
    // label's line, not the reply.
    auto* aboveReply = qobject_cast<AssistantRequestCard*>(above)->replyView();
    ASSERT_NE(aboveReply, nullptr);
    EXPECT_EQ(paintsWithin(counter, aboveReply), 0) << "the reply of the row above the streaming one";
    EXPECT_LE(paintsWithin(counter, above), 2 * frames) << "the row above the streaming one";
    for (std::size_t i = 0; i < settled.size(); ++i) {
        EXPECT_EQ(paintsWithin(counter, settled[i]), 0) << "settled block " << i << " ("
                                                         << settled[i]->metaObject()->className() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ChatListPaintTest, ::testing::Values(ChatHost::alone, ChatHost::overlaySurface),
                         [](const ::testing::TestParamInfo<ChatHost>& info) {
                             return std::string(info.param == ChatHost::alone ? "Alone" : "OverlaySurface");
                         });

TEST(FlowingSuggestionsTest, ChipsWrapAndDisabledChipsNeverAct) {
    FlowingSuggestions chips;
    chips.setItems({"Summarize this meeting", "What were the action items?", "What decisions were made?",
                    "What questions were left open?"});
    std::vector<std::string> chosen;
    QObject::connect(&chips, &FlowingSuggestions::chosen, [&](const std::string& text) { chosen.push_back(text); });
    chips.resize(300, chips.heightForWidth(300));
    chips.show();
    QCoreApplication::processEvents();
    QPushButton* first = chips.chip("Summarize this meeting");
    QPushButton* last = chips.chip("What questions were left open?");
    ASSERT_TRUE(first && last);
    EXPECT_GT(last->y(), first->y()) << "four chips do not fit one 300-pixel row";
    EXPECT_GT(chips.heightForWidth(300), chips.heightForWidth(2000));
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(chosen, std::vector<std::string>{"Summarize this meeting"});
    chips.setChipsDisabled(true);
    QTest::mouseClick(last, Qt::LeftButton);
    EXPECT_EQ(chosen.size(), 1u);
    // An "&" in a chip's text is shown, not taken as a mnemonic.
    chips.setItems({"R&D"});
    EXPECT_EQ(chips.chip("R&D")->text(), QStringLiteral("R&&D"));
}

} // namespace
} // namespace nimbra::gui::chatlisttest
