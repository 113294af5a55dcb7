/*
 * Pins down the user-facing wording and the value equality of two error types, so a changed
 * sentence or a loosened comparison shows up here. The first test builds each coordinator error
 * through its factory and compares its text, then varies kind and text separately. The second
 * walks a table that pairs every listed code of the other error with its exact sentence. Nothing
 * is shared between the tests, and no gate or session is needed.
 */
#include <gtest/gtest.h>

#include "application/workgate/CaptureWorkError.hpp"
#include "application/workgate/CoordinatorError.hpp"

namespace nimbra::captureerrorstest {
namespace {

TEST(CoordinatorError, TextsAndEquality) {
    EXPECT_EQ(CoordinatorError::busy().description(), "Another session operation is still finishing.");
    EXPECT_EQ(CoordinatorError::noSession().description(), "There is no active meeting.");
    EXPECT_EQ(CoordinatorError::invalidState().description(),
              "This action is not available in the current meeting state.");
    EXPECT_EQ(CoordinatorError::cancelled().description(), "Session preparation was cancelled.");
    EXPECT_EQ(CoordinatorError::invalidInput("Select at least one audio source.").description(),
              "Select at least one audio source.");
    EXPECT_EQ(CoordinatorError::notReady("Speech assets are missing.").description(), "Speech assets are missing.");
    // The text is also readable through the standard exception interface. EXPECT_STREQ compares
    // the characters, where EXPECT_EQ on two C strings would compare addresses.
    EXPECT_STREQ(CoordinatorError::busy().what(), "Another session operation is still finishing.");

    EXPECT_EQ(CoordinatorError::invalidInput("a"), CoordinatorError::invalidInput("a"));
    EXPECT_NE(CoordinatorError::invalidInput("a"), CoordinatorError::invalidInput("b"));
    // Same text, different kind: equality must look at the kind as well, or a handler that expects
    // bad input would also match a missing prerequisite.
    EXPECT_NE(CoordinatorError::invalidInput("a"), CoordinatorError::notReady("a"));
    EXPECT_NE(CoordinatorError::busy(), CoordinatorError::noSession());
    // Texts compare as text, not bytes: composed and decomposed é are one text.
    EXPECT_EQ(CoordinatorError::notReady("caf\xC3\xA9"), CoordinatorError::notReady("cafe\xCC\x81"));
}

TEST(CaptureWorkError, EveryCaseHasItsText) {
    using C = CaptureWorkError::Code;
    // Adjacent literals are joined at compile time, so a sentence split over two source lines is
    // still one expected string.
    const std::pair<C, const char*> rows[] = {
        {C::incompatibleGate,
         "Audio setup is not connected to the same application work authority. Restart Nimbra before trying again."},
        {C::unavailable, "This audio command has expired. Choose the current meeting action again."},
        {C::invalidPurpose, "This command cannot perform the requested audio action. Choose the current action again."},
        {C::alreadyClaimed, "This audio command has already been accepted. Wait for its current operation to finish."},
        {C::retiring, "Previous audio work is still returning. Wait for cleanup; an uncertain device release requires "
                      "restarting Nimbra."},
        {C::creditUnavailable,
         "Audio work is at its reserved limit. Wait for the current operation to return before trying again."},
        {C::receiverNotAcknowledged,
         "The meeting write has not been acknowledged. Previously saved content remains available."},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(CaptureWorkError(code).description(), text);
        // Two separately built objects are compared, so equality has to come from the code and not
        // from object identity.
        EXPECT_EQ(CaptureWorkError(code), CaptureWorkError(code));
    }
    EXPECT_NE(CaptureWorkError(C::unavailable), CaptureWorkError(C::retiring));
}

} // namespace
} // namespace nimbra::captureerrorstest
