#pragma once

// Capture state and commands: the start, pause, resume and stop controls of
// the console, the overlay, the menus and the audio setup. Its derived reads
// also depend on the account area (a workspace changing closes capture), so
// `captureWillChange()` fires for those changes too.
//
//     if (capture->canStartSession()) capture->dispatchStartSession();
//
// Thread-safety: main executor only.

#include <memory>
#include <string>

#include "appcore/presentation/MeetingPresentation.hpp"
#include "application/session/CoordinatorOperation.hpp"
#include "domain/Meeting.hpp"

namespace nimbra {

class AudioSetupModel;
class ObjectWillChange;

class AppCapture {
public:
    virtual ~AppCapture() = default;

    virtual ObjectWillChange& captureWillChange() = 0;

    virtual CapturePhase phase() const = 0;
    virtual CoordinatorOperation observedCaptureOperation() const = 0;
    // The operation the interface shows for the current capture.
    virtual CoordinatorOperation captureOperation() const = 0;
    virtual bool sessionPreparationCancellationRequested() const = 0;
    virtual bool isBusy() const = 0;
    virtual bool storageReady() const = 0;

    // The capture configuration of the user's current choices.
    virtual CaptureConfiguration configuration() const = 0;
    // The audio choice; a change restarts the availability check (refused
    // while a software update is reserved).
    virtual bool includeComputerAudio() const = 0;
    virtual void setIncludeComputerAudio(bool included) = 0;
    virtual const std::shared_ptr<AudioSetupModel>& audioSetup() const = 0;

    virtual bool canConfigureAudio() const = 0;
    virtual bool canStartSession() const = 0;
    virtual bool canPauseOrResumeCapture() const = 0;
    virtual bool canStopOrCancelCapture() const = 0;
    virtual bool canCancelSessionPreparation() const = 0;
    virtual std::string captureStatusLabel() const = 0;

    virtual void dispatchStartSession() = 0;
    virtual void dispatchOverlayStartSession() = 0;
    virtual void dispatchPauseOrResume() = 0;
    virtual void dispatchStopSession(bool generateCloudNotes) = 0;
};

} // namespace nimbra
