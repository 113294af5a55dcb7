#pragma once

// An admitted provider call: a one-shot capability naming what the AI
// provider may do for one command (check readiness, open one stream, or
// cancel the running attempt) and through which attempt scope it borrows its
// work leases. The provider reads `kind()`, claims the operation once in its
// own gate, works under the receipt's `work` scope, answers with an
// AssistantProviderReply and finishes the receipt on every path.
//
//     switch (operation->kind()) {
//     case AssistantProviderOperationKind::readiness: {
//         auto receipt = operation->claimReadiness(*workGate());
//         … check …; receipt->finish();
//     } …
//
// A claim with another gate, for another purpose or a second time fails and
// leaves the operation unclaimed, so a correct claim may follow a wrong one.
//
// Thread-safety: claims and kind() may be called from any thread. The whole
// claim, including the borrow from the attempt scope, runs under the
// operation's mutex: lock order operation, attempt scope, gate. A receipt
// belongs to one provider task.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/assistant/AssistantCredits.hpp"
#include "application/assistant/AssistantPorts.hpp"
#include "application/context/AssistantPortTypes.hpp"
#include "application/notes/MeetingRecap.hpp"
#include "domain/AssistantContext.hpp"
#include "domain/AssistantRuntime.hpp"
#include "domain/ScreenContext.hpp"

namespace nimbra {

enum class AssistantProviderOperationKind { readiness, stream, cancel };

// The admission document of a request the coordinator admitted while another
// of its requests was still being admitted; the managed service reads it
// from the "X-Nimbra-Gated-Admission" header. Empty unless the caller set it.
struct TestingParallelAdmission {
    static constexpr std::string_view header = "X-Nimbra-Gated-Admission";

    std::optional<std::string> document;

    // Two canonical lower-case UUID strings joined by one dot (73 characters).
    static bool isValidDocument(std::string_view document);

    bool operator==(const TestingParallelAdmission&) const = default;
};

// The provider's answer to one operation.
struct AssistantProviderReply {
    struct Cancelled {};
    std::variant<AssistantProviderReadiness, std::shared_ptr<AssistantProviderEventStream>, Cancelled> value;
};

class AssistantProviderReadinessReceipt {
public:
    AssistantProviderReadinessReceipt(AssistantModelConfiguration configuration,
                                      std::shared_ptr<AssistantProviderWorkScope> work)
        : configuration_(std::move(configuration)), work_(std::move(work)) {}
    const AssistantModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<AssistantProviderWorkScope>& work() const noexcept { return work_; }
    void finish() noexcept { work_->finish(); }

private:
    AssistantModelConfiguration configuration_;
    std::shared_ptr<AssistantProviderWorkScope> work_;
};

class AssistantProviderStreamReceipt {
public:
    AssistantProviderStreamReceipt(AssistantContextSnapshot context, AssistantModelConfiguration configuration,
                                   std::optional<ScreenContextImage> image,
                                   std::shared_ptr<AssistantProviderWorkScope> work,
                                   TestingMeetingRecap meetingRecap = {}, TestingParallelAdmission parallelAdmission = {})
        : context_(std::move(context)), configuration_(std::move(configuration)), image_(std::move(image)),
          work_(std::move(work)), meetingRecap_(std::move(meetingRecap)),
          parallelAdmission_(std::move(parallelAdmission)) {}
    const AssistantContextSnapshot& context() const noexcept { return context_; }
    const AssistantModelConfiguration& configuration() const noexcept { return configuration_; }
    const std::optional<ScreenContextImage>& image() const noexcept { return image_; }
    const TestingMeetingRecap& meetingRecap() const noexcept { return meetingRecap_; }
    const TestingParallelAdmission& parallelAdmission() const noexcept { return parallelAdmission_; }
    const std::shared_ptr<AssistantProviderWorkScope>& work() const noexcept { return work_; }
    void finish() noexcept { work_->finish(); }

private:
    AssistantContextSnapshot context_;
    AssistantModelConfiguration configuration_;
    std::optional<ScreenContextImage> image_;
    std::shared_ptr<AssistantProviderWorkScope> work_;
    TestingMeetingRecap meetingRecap_;
    TestingParallelAdmission parallelAdmission_;
};

class AssistantProviderCancelReceipt {
public:
    explicit AssistantProviderCancelReceipt(std::shared_ptr<AssistantProviderWorkScope> work) : work_(std::move(work)) {}
    const std::shared_ptr<AssistantProviderWorkScope>& work() const noexcept { return work_; }
    void finish() noexcept { work_->finish(); }

private:
    std::shared_ptr<AssistantProviderWorkScope> work_;
};

class AssistantProviderOperation {
public:
    static std::shared_ptr<AssistantProviderOperation> readiness(std::shared_ptr<AssistantAttemptScope> scope,
                                                                 AssistantModelConfiguration configuration);
    static std::shared_ptr<AssistantProviderOperation> stream(std::shared_ptr<AssistantAttemptScope> scope,
                                                              AssistantContextSnapshot context,
                                                              AssistantModelConfiguration configuration,
                                                              std::optional<ScreenContextImage> image,
                                                              TestingMeetingRecap meetingRecap = {},
                                                              TestingParallelAdmission parallelAdmission = {});
    static std::shared_ptr<AssistantProviderOperation> cancel(std::shared_ptr<AssistantAttemptScope> scope);

    AssistantProviderOperationKind kind() const noexcept;
    const std::shared_ptr<AssistantAttemptScope>& scope() const noexcept { return scope_; }
    bool isClaimed() const;

    // incompatibleGate, invalidPurpose, alreadyClaimed, (stream) invalidCommand
    // for a context of another request, or the attempt's refusal of the role.
    std::shared_ptr<AssistantProviderReadinessReceipt> claimReadiness(const ApplicationWorkGate& gate);
    std::shared_ptr<AssistantProviderStreamReceipt> claimStream(const ApplicationWorkGate& gate);
    std::shared_ptr<AssistantProviderCancelReceipt> claimCancel(const ApplicationWorkGate& gate);

    struct Readiness { AssistantModelConfiguration configuration; };
    struct Stream {
        AssistantContextSnapshot context;
        AssistantModelConfiguration configuration;
        std::optional<ScreenContextImage> image;
        TestingMeetingRecap meetingRecap;
        TestingParallelAdmission parallelAdmission;
    };
    struct Cancel {};
    using Payload = std::variant<Readiness, Stream, Cancel>;

    template <class Alternative>
    AssistantProviderOperation(std::shared_ptr<AssistantAttemptScope> scope, std::in_place_type_t<Alternative> which,
                               Alternative payload)
        : scope_(std::move(scope)), payload_(which, std::move(payload)) {}

private:
    // Gate, purpose, once, (stream) request, then the borrow; under mutex_.
    std::shared_ptr<AssistantProviderWorkScope> claimWork(const ApplicationWorkGate& gate,
                                                          AssistantProviderOperationKind kind);

    const std::shared_ptr<AssistantAttemptScope> scope_;
    const Payload payload_;
    mutable std::mutex mutex_;
    bool claimed_ = false; // guarded by mutex_
};

} // namespace nimbra
