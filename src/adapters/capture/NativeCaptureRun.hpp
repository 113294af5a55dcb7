#pragma once

// The run of one capture generation, private to the capture service (its two
// source files share it). Touched only on the service's actor.

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "adapters/capture/NativeMeetingCaptureService.hpp"
#include "adapters/speech/LocalSpeechPipeline.hpp"
#include "foundation/async/AsyncStream.hpp"
#include "foundation/memory/FreedMemory.hpp"

namespace nimbra {

struct NativeMeetingCaptureService::NativeCaptureRun {
    // The end of a meeting's burst: its decoders, queues and sound-server
    // loop go first, then the heap they leave is given back.
    ~NativeCaptureRun() {
        pipelines.clear();
        mailboxes.clear();
        native.reset();
        memory::returnFreedMemory();
    }

    CaptureIdentity identity;
    CaptureClock clock;
    std::set<AudioSourceKind> sources;
    std::shared_ptr<NativeCaptureRunScope> scope;
    std::shared_ptr<NativeCaptureWorkScope> lifetime;
    std::shared_ptr<NativeCaptureStopSignal> stopSignal;
    std::shared_ptr<NativeAudioCaptureDriver> native;
    std::map<AudioSourceKind, std::shared_ptr<AudioMailbox>> mailboxes;
    std::optional<CaptureEventStream::Continuation> continuation;
    std::map<AudioSourceKind, std::shared_ptr<LocalSpeechPipeline>> pipelines;
    std::map<AudioSourceKind, std::shared_ptr<NativeCaptureWorkScope>> pipelineResources;
    std::set<AudioSourceKind> cancellationsStarted;
    std::optional<CaptureFailure> failure;
    Task<void> stopTask;
    std::shared_ptr<DirectNativeCaptureCall> directCall;
    // Sources that went away while recording (they record nothing and will
    // come back), with where their audio ended.
    std::map<AudioSourceKind, NativeAudioCaptureDriver::SourceAway> away;
    // The live transcript is published by the service while this is set.
    bool hasTranscriptIngress = false;
    // The stream's last place holds the gap of a consumer that fell behind;
    // nothing is delivered after it.
    bool overflowed = false;
};

} // namespace nimbra
