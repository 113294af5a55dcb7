#pragma once

// A request's screen input validated and read before its stream opens, so
// that the slow image work overlaps the coordinator's storage work. Made by
// the provider's local-input preparation; accepted back only by the provider
// that issued it, for the very attempt, context, configuration and image it
// was prepared for, and only once.
//
//     auto input = std::make_shared<PreparedScreenInput>(issuer, attempt, context, configuration, validated,
//                                                        TestingScreenOCRMode::accurate, result);
//     if (!input->consume()) throw AssistantWorkError(AssistantWorkError::Code::alreadyClaimed);
//
// Thread-safety: immutable but for `consumed`, which sits behind its own
// mutex; test-and-set is one acquisition, so two streams racing for one input
// cannot both take it.

#include <memory>
#include <mutex>

#include "adapters/screen/ScreenImageCodec.hpp"
#include "adapters/screen/TesseractScreenOCR.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "foundation/UUID.hpp"

namespace nimbra {

class AssistantAttemptScope;

class PreparedScreenInput final : public AssistantPreparedLocalInput {
public:
    PreparedScreenInput(UUID issuer, std::shared_ptr<AssistantAttemptScope> scope, AssistantContextSnapshot context,
                        AssistantModelConfiguration configuration, ValidatedScreenImage validatedImage,
                        TestingScreenOCRMode profile, TesseractScreenOCRResult result)
        : issuer_(issuer), scope_(std::move(scope)), context_(std::move(context)),
          configuration_(std::move(configuration)), validatedImage_(std::move(validatedImage)), profile_(profile),
          result_(std::move(result)) {}

    const UUID& issuer() const noexcept { return issuer_; }
    const std::shared_ptr<AssistantAttemptScope>& scope() const noexcept { return scope_; }
    const AssistantContextSnapshot& context() const noexcept { return context_; }
    const AssistantModelConfiguration& configuration() const noexcept { return configuration_; }
    const ValidatedScreenImage& validatedImage() const noexcept { return validatedImage_; }
    TestingScreenOCRMode profile() const noexcept { return profile_; }
    const TesseractScreenOCRResult& result() const noexcept { return result_; }

    // Takes the input for one stream: true the first time, false after.
    bool consume() {
        std::lock_guard lock(mutex_);
        if (consumed_) return false;
        consumed_ = true;
        return true;
    }
    bool isConsumed() const {
        std::lock_guard lock(mutex_);
        return consumed_;
    }

private:
    const UUID issuer_;
    const std::shared_ptr<AssistantAttemptScope> scope_;
    const AssistantContextSnapshot context_;
    const AssistantModelConfiguration configuration_;
    const ValidatedScreenImage validatedImage_;
    const TestingScreenOCRMode profile_;
    const TesseractScreenOCRResult result_;
    mutable std::mutex mutex_;
    bool consumed_ = false; // guarded by mutex_
};

} // namespace nimbra
