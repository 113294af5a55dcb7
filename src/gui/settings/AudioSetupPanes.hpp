#pragma once

// Registers the audio setup view's two console panes over `model`: the Home
// page's repair content (`ConsolePaneKeys::audioSetupRepair`) and the
// recovery view's standard presentation (`ConsolePaneKeys::audioSetup`).
// The program calls it once, beside the other areas' registrations.
//
//     registerAudioSetupPanes(panes, model);
//
// Thread-safety: GUI thread only.

#include <memory>

namespace nimbra {
class AppModel;
}

namespace nimbra::gui {

class ConsolePanes;

void registerAudioSetupPanes(ConsolePanes& panes, std::shared_ptr<AppModel> model);

} // namespace nimbra::gui
