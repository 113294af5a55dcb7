#pragma once

// Registers the audio setup view's two console panes over the model's
// areas: the Home page's repair content (`ConsolePaneKeys::audioSetupRepair`)
// and the recovery view's standard presentation (`ConsolePaneKeys::audioSetup`).
// The program calls it once, beside the other areas' registrations.
//
//     registerAudioSetupPanes(panes, model->areas());
//
// Thread-safety: GUI thread only.

namespace nimbra {
struct AppAreas;
}

namespace nimbra::gui {

class ConsolePanes;

void registerAudioSetupPanes(ConsolePanes& panes, const AppAreas& areas);

} // namespace nimbra::gui
