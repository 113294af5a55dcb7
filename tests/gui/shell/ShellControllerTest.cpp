// What the shell does with a URL handed over by a second launch: the
// browser's sign-in answer goes to the waiting sign-in, anything else brings
// the console forward.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/shell/ShellController.hpp"

namespace nimbra::gui::shellcontrollertest {

using Request = ShellController::InstanceRequest;

struct RouteCase {
    const char* url;
    Request expected;
};

TEST(ShellControllerInstanceRequest, SignInAnswersGoToTheBrowserSessionAndEverythingElseShowsTheConsole) {
    const std::vector<RouteCase> cases{
        {"nimbra://auth/callback?code=abc&state=s", Request::signInCallback},
        {"nimbra://auth/callback#error=denied", Request::signInCallback},
        {"nimbra://auth/callback", Request::signInCallback},
        {"nimbra-testing://auth/callback?code=abc", Request::signInCallback},
        // What a bare second launch sends.
        {"nimbra://open", Request::showConsole},
        {"nimbra://meetings", Request::showConsole},
        // Only the callback itself, not a path that merely begins like it.
        {"nimbra://auth/callbacks?code=abc", Request::showConsole},
        {"nimbra://auth/callback-evil?code=abc", Request::showConsole},
        {"https://auth/callback?code=abc", Request::showConsole},
        {"", Request::showConsole},
    };
    for (const RouteCase& c : cases) {
        EXPECT_EQ(ShellController::instanceRequest(c.url), c.expected) << c.url;
    }
    EXPECT_EQ(ShellController::instanceRequest(ShellController::openConsoleURL), Request::showConsole);
}

} // namespace nimbra::gui::shellcontrollertest
