#include "foundation/async/CoroutineFrameWarnings.hpp"

#include "appcore/app/AppModel.hpp"
#include "appcore/assistant/AssistantWorkspaceCommand.hpp"
#include "appcore/assistant/AssistantWorkspaceModel.hpp"

namespace nimbra {

void AppModel::runAssistantCommand(AssistantWorkspaceCommand command) {
    // The task holds the workspace that reserved the command: a workspace
    // replaced meanwhile still runs (and refuses) its own command.
    auto body = [workspace = assistantWorkspace_.get(),
                 command = std::move(command)](CancellationToken) -> boost::asio::awaitable<void> {
        (void)co_await workspace->execute(command);
    };
    keepBackgroundTask(spawnTask(main_.executor(), CancellationToken(), std::move(body)));
}

} // namespace nimbra
