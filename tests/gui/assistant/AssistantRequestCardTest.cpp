// A request card of an app installed for the local service stack: a key the
// stack's assistant service refused, or its upstream failing, is worded with
// the stack's settings file; the same record elsewhere keeps the failure
// code's own text.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "adapters/http/LocalServiceTrust.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "domain/AssistantFixtures.hpp"
#include "gui/assistant/AssistantRequestCard.hpp"

namespace nimbra::gui::requestcardtest {
namespace {

// Builds request records by hand, gives them to a card and reads back what its widgets show. The
// installed local service trust lives outside the card, so TrustGuard puts it in place for one
// scope. Its destructor installs none instead of restoring an earlier value, so guards must not be
// nested. shownFailure has to run while the guard is alive for the local wording to apply.
struct TrustGuard {
    explicit TrustGuard(std::optional<http::LocalServiceTrust> trust) { http::installLocalServiceTrust(trust); }
    ~TrustGuard() { http::installLocalServiceTrust(std::nullopt); }
};

// The placeholder stands in for a missing label, so a card without a failure line fails the
// comparison with readable text instead of dereferencing null.
std::string shownFailure(AssistantFailureCode code) {
    auto record = std::make_shared<AssistantRequestRecord>(assistanttest::meetingSnapshot(),
                                                           assistanttest::modelConfiguration(), std::nullopt,
                                                           std::nullopt);
    record->state = AssistantRequestState::failed;
    record->failureCode = code;
    AssistantRequestCard card({}, {});
    card.setRecord(record);
    const auto* label = card.findChild<QLabel*>(QStringLiteral("failure"));
    return label ? label->text().toStdString() : std::string("(no failure line)");
}

TEST(AssistantRequestCardTest, OnTheLocalStackARefusedKeyOrAFailedUpstreamNamesItsSettingsFile) {
    for (const AssistantFailureCode code : {AssistantFailureCode::authentication, AssistantFailureCode::network}) {
        SCOPED_TRACE(std::string(userText(code)));
        {
            const TrustGuard local(http::LocalServiceTrust{"/home/u/.local/share/nimbra/local/ca.pem"});
            const std::string text = shownFailure(code);
            // Only the end of the path is matched, so the directory before it may differ between
            // machines.
            EXPECT_NE(text.find("/nimbra/local-services.json"), std::string::npos) << text;
            EXPECT_EQ(text.find("saved credential"), std::string::npos) << text;
            EXPECT_EQ(text.find("Check your connection"), std::string::npos) << text;
        }
        // The guard went with the block above, so the same code is now read with no trust
        // installed.
        EXPECT_EQ(shownFailure(code), std::string(userText(code)));
    }
}

// Copy (with its symbol) and Cancel stand in one row: one height.
TEST(AssistantRequestCardTest, CopyAndCancelShareTheirRowsHeight) {
    auto record = std::make_shared<AssistantRequestRecord>(assistanttest::meetingSnapshot(),
                                                           assistanttest::modelConfiguration(), std::nullopt,
                                                           std::nullopt);
    // Streaming with some text is the state in which both buttons show: there is something to copy
    // and something to cancel.
    record->state = AssistantRequestState::streaming;
    record->outputText = "The budget is fixed.";
    AssistantRequestCard card({}, {});
    card.resize(360, 200);
    card.show();
    card.setRecord(record);
    // Lets the pending layout run first, since the record arrived after the card was shown and the
    // heights are compared next.
    QApplication::processEvents();
    ASSERT_TRUE(card.copyButton()->isVisible());
    ASSERT_TRUE(card.cancelButton()->isVisible());
    EXPECT_EQ(card.copyButton()->height(), card.cancelButton()->height());
}

} // namespace
} // namespace nimbra::gui::requestcardtest
