#pragma once

// The user's preferences and the look: the account-synced choices (AI notes,
// notes as context, the overlay at start, its opacity), on-screen guidance,
// reduce transparency and the desktop's sound settings. What the settings
// pages and the overlay panel's look read and write.
// `preferencesWillChange()` fires when one of them changes.
//
// Thread-safety: main executor only.

#include <memory>

namespace nimbra {

class ObjectWillChange;
class SoundSettingsLauncher;

class AppPreferences {
public:
    virtual ~AppPreferences() = default;

    virtual ObjectWillChange& preferencesWillChange() = 0;

    // ---- Account-synced ----
    virtual bool cloudNotesEnabled() const = 0;
    virtual void setCloudNotesEnabled(bool enabled) = 0;
    virtual bool notesContextEnabled() const = 0;
    virtual void setNotesContextEnabled(bool enabled) = 0;
    virtual bool showOverlayOnStart() const = 0;
    virtual void setShowOverlayOnStart(bool show) = 0;
    virtual double overlayBackgroundOpacity() const = 0;
    virtual void setOverlayBackgroundOpacity(double opacity) = 0;

    // ---- On-screen guidance ----
    // The rollout profile gave an on-screen guidance controller.
    virtual bool hasScreenPointer() const = 0;
    virtual bool screenPointerEnabled() const = 0;
    virtual bool screenPointerAutoAdvance() const = 0;
    // Store the value, write the user default and drive the pointer overlay.
    virtual void setScreenPointerEnabled(bool enabled) = 0;
    virtual void setScreenPointerAutoAdvance(bool autoAdvance) = 0;

    // ---- Look and the desktop's sound settings ----
    // The user's choice of solid backgrounds over translucent ones (off by
    // default); kept in the user defaults.
    virtual bool reduceTransparency() const = 0;
    virtual void setReduceTransparency(bool reduce) = 0;
    // Opens the desktop's sound settings; none where the program set none.
    virtual const std::shared_ptr<SoundSettingsLauncher>& soundSettingsLauncher() const = 0;
};

} // namespace nimbra
