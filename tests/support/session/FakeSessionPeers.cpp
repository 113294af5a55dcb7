/*
 * Stands in for the meeting store and the audio capture in session tests, all in memory. Each call
 * is logged and takes the next scripted behaviour, which can make it succeed, fail, hang until the
 * test releases it, or apply its change and then throw. The admitted variants also claim a receipt
 * from the operation they are given, do the work under that claim, and finish the receipt before
 * an error reaches the caller. Mutexes guard the shared maps, logs and scripts, and no lock is
 * held across a co_await.
 */
#include "support/session/FakeSessionPeers.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/use_awaitable.hpp>

#include "foundation/async/CancellationToken.hpp"

#include "foundation/async/CoroutineFrameWarnings.hpp"

namespace nimbra::testing {

namespace asio = boost::asio;

// ---- Hangs ------------------------------------------------------------------------

asio::awaitable<void> FakeHangs::wait() {
    // The shot is made without a cancellation token, so a hung call ends when the test releases it
    // and not when its caller is cancelled.
    OneShot<void> shot;
    {
        // The inner scope drops the lock before the wait. Held across the suspension, it would
        // block the very release that should end the hang.
        std::lock_guard lock(mutex_);
        hung_.push_back(shot);
    }
    co_await shot.wait();
}

// Releases the call that has hung longest. False means nothing was hanging, so a test can tell
// that it released too early.
bool FakeHangs::releaseOne() {
    std::optional<OneShot<void>> shot;
    {
        std::lock_guard lock(mutex_);
        if (hung_.empty()) return false;
        shot = hung_.front();
        hung_.pop_front();
    }
    // Resumed outside the lock, because the woken code may hang again and then needs the same
    // mutex.
    shot->resume();
    return true;
}

std::size_t FakeHangs::releaseAll() {
    std::deque<OneShot<void>> all;
    {
        std::lock_guard lock(mutex_);
        // Swapping takes the whole queue at once. A call that hangs while the loop below resumes
        // the others goes into the emptied queue and waits for the next release.
        all.swap(hung_);
    }
    for (auto& shot : all) shot.resume();
    return all.size();
}

std::size_t FakeHangs::count() const {
    std::lock_guard lock(mutex_);
    return hung_.size();
}

// ---- Store ------------------------------------------------------------------------------

namespace {

// These names double as log prefixes: callCount() finds a call by them, so the entries written by
// the store's methods must start with the same word. Note that remove is logged as "delete".
const char* nameOf(FakeStoreCall call) {
    switch (call) {
    case FakeStoreCall::create: return "create";
    case FakeStoreCall::save: return "save";
    case FakeStoreCall::load: return "load";
    case FakeStoreCall::list: return "list";
    case FakeStoreCall::remove: return "delete";
    case FakeStoreCall::recover: return "recover";
    }
    return "?";
}

// As for the store, the entries in the capture log have to start with these words for callCount()
// to find them.
const char* nameOf(FakeCaptureCall call) {
    switch (call) {
    case FakeCaptureCall::readiness: return "readiness";
    case FakeCaptureCall::prepare: return "prepare";
    case FakeCaptureCall::start: return "start";
    case FakeCaptureCall::stop: return "stop";
    }
    return "?";
}

[[noreturn]] void invalid() { throw RepositoryError(RepositoryError::Code::invalidCheckpoint); }

// Rejects a list that holds the same ID twice. It looks only at the incoming list, so an ID that
// is already stored passes and is merged later.
template <class T>
void requireUniqueIDs(const std::vector<T>& items) {
    std::set<std::string> ids;
    for (const T& item : items) {
        std::string id;
        // Some records wrap their UUID in a typed ID with a rawValue, others hold the UUID itself.
        // Both are compared as uppercase text.
        if constexpr (requires { item.id.rawValue; }) {
            id = item.id.rawValue.uppercaseString();
        } else {
            id = item.id.uppercaseString();
        }
        if (!ids.insert(id).second) invalid();
    }
}

// Generations and gaps: an end offset, once stored, never changes.
template <class T>
void mergeFixedEnds(SharedList<T>& stored, const std::vector<T>& incoming) {
    // Items with an unknown ID are appended, known ones are overwritten except for a stored end
    // offset. The list may be half merged when this throws, so callers pass a working copy.
    auto& list = stored.edit();
    for (const T& item : incoming) {
        auto it = std::find_if(list.begin(), list.end(), [&](const T& known) { return known.id == item.id; });
        if (it == list.end()) {
            list.push_back(item);
            continue;
        }
        // Only two different ends conflict. A repeated end, or an incoming item without one, is
        // accepted.
        if (it->endOffsetMicroseconds && item.endOffsetMicroseconds &&
            *it->endOffsetMicroseconds != *item.endOffsetMicroseconds) {
            invalid();
        }
        // A stored end of 5 with no incoming end stays 5; no stored end with an incoming 9 becomes
        // 9.
        const auto end = it->endOffsetMicroseconds ? it->endOffsetMicroseconds : item.endOffsetMicroseconds;
        *it = item;
        // The assignment above replaced the whole record, including its end, so the chosen end is
        // put back.
        it->endOffsetMicroseconds = end;
    }
}

std::string key(SessionID id) { return id.description(); }

// Picks the behaviour of one call: first the queued ones in order, then the standing one, then
// plain success. With a queued failure and a standing hang, the first call fails and later ones
// hang. Callers hold the mutex that guards both maps.
template <class Map, class Call>
FakeCall takeScript(Map& scripts, std::map<Call, FakeCall>& always, Call call) {
    auto& queue = scripts[call];
    if (!queue.empty()) {
        FakeCall next = queue.front();
        queue.pop_front();
        return next;
    }
    auto it = always.find(call);
    return it == always.end() ? FakeCall::succeed() : it->second;
}

} // namespace

// Queues a behaviour for one call. Several for the same kind of call are used up in the order they
// were added.
void FakeMeetingStore::script(FakeStoreCall call, FakeCall behaviour) {
    std::lock_guard lock(mutex_);
    scripts_[call].push_back(std::move(behaviour));
}

// Sets what happens whenever the queue for this call is empty. A second setting replaces the
// first, and it holds until clearScripts().
void FakeMeetingStore::scriptAlways(FakeStoreCall call, FakeCall behaviour) {
    std::lock_guard lock(mutex_);
    always_[call] = std::move(behaviour);
}

// Affects later calls only. Calls that already hang took their behaviour on entry and still need a
// release, and the log is kept.
void FakeMeetingStore::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    always_.clear();
}

std::vector<std::string> FakeMeetingStore::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Counts calls that were entered, whatever came of them, because the entry is logged before the
// behaviour acts. Admitted and notes calls share the prefix and count too.
std::size_t FakeMeetingStore::callCount(FakeStoreCall call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string& entry) {
        return entry.rfind(nameOf(call), 0) == 0;
    }));
}

std::optional<MeetingSnapshot> FakeMeetingStore::stored(SessionID id) const { return read(id); }

// Returns a copy made under the lock, so the caller can inspect it while other calls change the
// store. An unknown ID gives nullopt.
std::optional<MeetingSnapshot> FakeMeetingStore::read(SessionID id) const {
    std::lock_guard lock(mutex_);
    auto it = meetings_.find(key(id));
    if (it == meetings_.end()) return std::nullopt;
    return it->second;
}

// Puts a meeting in place without the duplicate check, the log or a script, and replaces one with
// the same ID.
void FakeMeetingStore::seed(MeetingSnapshot meeting) {
    std::lock_guard lock(mutex_);
    meetings_[key(meeting.session.id)] = std::move(meeting);
}

// Holds the checkpoints that were merged, in order. It includes those whose reply was then lost,
// but not rejected ones.
std::vector<SessionCheckpoint> FakeMeetingStore::acceptedCheckpoints() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// Logging and taking the script happen under one lock, so the log order is also the order in which
// behaviours were handed out.
FakeCall FakeMeetingStore::next(FakeStoreCall call, const std::string& entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    return takeScript(scripts_, always_, call);
}

// Runs the part of a behaviour that comes before the work: it waits out a hang and throws a
// failure. Other kinds go back to the caller, which has to handle a lost reply itself. The
// coroutine keeps only a reference to the entry, so callers must await it in the expression that
// builds the string.
asio::awaitable<FakeCall> FakeMeetingStore::enter(FakeStoreCall call, const std::string& entry) {
    FakeCall behaviour = next(call, entry);
    if (behaviour.kind == FakeCall::Kind::hang) {
        co_await hangs_.wait();
        if (behaviour.failAfterHang) std::rethrow_exception(behaviour.error);
        // A hang that ends well counts as plain success, so the caller does not act on the hang a
        // second time.
        co_return FakeCall::succeed();
    }
    if (behaviour.kind == FakeCall::Kind::fail) std::rethrow_exception(behaviour.error);
    co_return behaviour;
}

void FakeMeetingStore::applyCreate(const MeetingSnapshot& meeting) {
    std::lock_guard lock(mutex_);
    // Creating is not idempotent: a retry after a lost reply finds the meeting stored and gets
    // duplicateSession.
    if (meetings_.contains(key(meeting.session.id))) throw RepositoryError(RepositoryError::Code::duplicateSession);
    meetings_[key(meeting.session.id)] = meeting;
}

void FakeMeetingStore::applyCheckpoint(const SessionCheckpoint& checkpoint) {
    // The lock covers checks, merge and replacement, so two checkpoints for one meeting cannot
    // interleave and lose a change.
    std::lock_guard lock(mutex_);
    auto it = meetings_.find(key(checkpoint.session.id));
    if (it == meetings_.end()) throw RepositoryError(RepositoryError::Code::sessionNotFound);
    requireUniqueIDs(checkpoint.generations);
    requireUniqueIDs(checkpoint.segments);
    requireUniqueIDs(checkpoint.gaps);
    // The merge works on a copy that replaces the map entry only at the end. A checkpoint rejected
    // halfway therefore does not become the stored meeting.
    MeetingSnapshot merged = it->second;
    const SessionRecord& was = merged.session;
    const SessionRecord& now = checkpoint.session;
    // A finished meeting stays finished; revisions never fall.
    if (!isActive(was.state) && now.state != was.state) invalid();
    // Equal revisions pass, so a checkpoint that changes only the session state is accepted. Going
    // from 5 to 4 is rejected.
    if (now.transcriptRevision < was.transcriptRevision || now.notesRevision < was.notesRevision) invalid();
    // The name "was" refers into merged, so the checks that compare old and new have to come
    // before this assignment.
    merged.session = now;
    mergeFixedEnds(merged.generations, checkpoint.generations);
    mergeFixedEnds(merged.gaps, checkpoint.gaps);
    for (const TranscriptSegment& segment : checkpoint.segments) {
        auto& segments = merged.segments.edit();
        auto known = std::find_if(segments.begin(), segments.end(),
                                  [&](const TranscriptSegment& s) { return s.id == segment.id; });
        // A new segment is stored as it came. For a known one the stored text and offsets stay,
        // whatever the checkpoint says.
        if (known == segments.end()) {
            segments.push_back(segment);
        } else if (segment.corrections.size() > known->corrections.size()) {
            // A correction of a stored segment: only its corrections grow.
            known->corrections = segment.corrections;
        }
    }
    if (checkpoint.note) merged.notes.push_back(*checkpoint.note);
    it->second = std::move(merged);
    // Recorded after the merge has been stored, so nothing that threw above ends up in the list.
    accepted_.push_back(checkpoint);
}

asio::awaitable<void> FakeMeetingStore::createSession(MeetingSnapshot meeting) {
    FakeCall behaviour = co_await enter(FakeStoreCall::create, "create " + key(meeting.session.id));
    applyCreate(meeting);
    // The meeting is already stored here. The caller sees an error although the write took effect,
    // which is how a lost reply looks.
    if (behaviour.kind == FakeCall::Kind::applyThenLoseReply) std::rethrow_exception(behaviour.error);
}

asio::awaitable<void> FakeMeetingStore::saveCheckpoint(SessionCheckpoint checkpoint) {
    FakeCall behaviour = co_await enter(FakeStoreCall::save, "save " + key(checkpoint.session.id));
    applyCheckpoint(checkpoint);
    // As with creation, the checkpoint has been merged and listed as accepted before the error is
    // thrown.
    if (behaviour.kind == FakeCall::Kind::applyThenLoseReply) std::rethrow_exception(behaviour.error);
}

asio::awaitable<std::vector<SessionRecord>> FakeMeetingStore::listSessions() {
    (void)co_await enter(FakeStoreCall::list, "list");
    std::vector<SessionRecord> records;
    // Taken after the await, so a hanging list call does not lock the store, and it reports the
    // meetings as they are once released.
    std::lock_guard lock(mutex_);
    for (const auto& [id, meeting] : meetings_) records.push_back(meeting.session);
    co_return records;
}

asio::awaitable<std::optional<MeetingSnapshot>> FakeMeetingStore::loadSession(SessionID id) {
    (void)co_await enter(FakeStoreCall::load, "load " + key(id));
    co_return read(id);
}

asio::awaitable<void> FakeMeetingStore::deleteSession(SessionID id) {
    (void)co_await enter(FakeStoreCall::remove, "delete " + key(id));
    std::lock_guard lock(mutex_);
    // Deleting an unknown ID does nothing and is not an error.
    meetings_.erase(key(id));
}

asio::awaitable<std::int64_t> FakeMeetingStore::recoverInterruptedSessions(Date at) {
    (void)co_await enter(FakeStoreCall::recover, "recover");
    std::lock_guard lock(mutex_);
    std::int64_t changed = 0;
    for (auto& [id, meeting] : meetings_) {
        // Meetings that are no longer active keep their state and end date and are not counted.
        // With one active meeting among three, the result is 1.
        if (!isActive(meeting.session.state)) continue;
        meeting.session.state = SessionState::interrupted;
        meeting.session.endedAt = at;
        ++changed;
    }
    co_return changed;
}

// ---- Admitted store ------------------------------------------------------------------------

asio::awaitable<std::optional<MeetingSnapshot>> FakeAdmittedMeetingStore::loadCaptureMeeting(
    std::shared_ptr<CaptureStoreOperation> operation) {
    // Uses next() and not enter(), because the behaviour decides whether the operation is claimed
    // at all, and hangs and failures must happen after the claim.
    FakeCall behaviour = next(FakeStoreCall::load, "load " + key(operation->sessionID()) + " admitted");
    if (behaviour.kind == FakeCall::Kind::neverClaim) {
        // Without an error the load looks like a missing meeting. Either way the operation is left
        // unclaimed.
        if (behaviour.error) std::rethrow_exception(behaviour.error);
        co_return std::nullopt;
    }
    // Claimed before a hang, so the operation stays claimed for as long as the test keeps the call
    // waiting.
    auto receipt = operation->claimRead(*gate_);
    std::exception_ptr failure;
    std::optional<MeetingSnapshot> meeting;
    try {
        if (behaviour.kind == FakeCall::Kind::hang) {
            co_await hangs_.wait();
            if (behaviour.failAfterHang) std::rethrow_exception(behaviour.error);
        } else if (behaviour.kind == FakeCall::Kind::fail) {
            std::rethrow_exception(behaviour.error);
        }
        meeting = read(receipt->sessionID());
    } catch (...) {
        // The error is kept and not passed on at once, so that the receipt is finished first on
        // both paths.
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return meeting;
}

asio::awaitable<void> FakeAdmittedMeetingStore::createCaptureMeeting(std::shared_ptr<CaptureStoreOperation> operation) {
    co_await admittedWrite(FakeStoreCall::create, std::move(operation));
}

asio::awaitable<void> FakeAdmittedMeetingStore::saveCaptureCheckpoint(std::shared_ptr<CaptureStoreOperation> operation) {
    co_await admittedWrite(FakeStoreCall::save, std::move(operation));
}

asio::awaitable<std::optional<MeetingSnapshot>> FakeAdmittedMeetingStore::loadNotesMeeting(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    // The claim comes before the log entry, so if claiming throws, nothing is logged and no script
    // is used up.
    auto receipt = operation->claimRead(gate_);
    FakeCall behaviour = next(FakeStoreCall::load, "load " + key(receipt->sessionID()) + " notes");
    std::optional<MeetingSnapshot> meeting;
    // Only a scripted failure matters here; other kinds, a hang included, load normally. The
    // failure is thrown after the receipt is finished.
    if (behaviour.kind != FakeCall::Kind::fail) meeting = read(receipt->sessionID());
    receipt->finish();
    if (behaviour.kind == FakeCall::Kind::fail) std::rethrow_exception(behaviour.error);
    co_return meeting;
}

asio::awaitable<MeetingNotesProjection> FakeAdmittedMeetingStore::saveNotesCheckpoint(
    std::shared_ptr<MeetingNotesStoreOperation> operation) {
    auto receipt = operation->claimCheckpoint(gate_);
    FakeCall behaviour = next(FakeStoreCall::save, "save " + key(receipt->checkpoint().session.id) + " notes");
    std::exception_ptr failure;
    std::optional<MeetingNotesProjection> projection;
    try {
        if (behaviour.kind == FakeCall::Kind::fail) std::rethrow_exception(behaviour.error);
        applyCheckpoint(receipt->checkpoint());
        // Acknowledged only once the checkpoint is merged. If the merge rejects it, the receipt is
        // finished without an acknowledgement.
        projection = receipt->acknowledge();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    // The projection is set here, since leaving the block above without an exception means that
    // acknowledge() returned.
    co_return *projection;
}

// The shared path of admitted creates and saves. The call selects the log name, the kind of claim
// and the change to apply; anything other than create is treated as a checkpoint.
asio::awaitable<void> FakeAdmittedMeetingStore::admittedWrite(FakeStoreCall call,
                                                              std::shared_ptr<CaptureStoreOperation> operation) {
    FakeCall behaviour = next(call, std::string(nameOf(call)) + " " + key(operation->sessionID()) + " admitted");
    if (behaviour.kind == FakeCall::Kind::neverClaim) {
        if (behaviour.error) std::rethrow_exception(behaviour.error);
        // The caller gets a normal return although nothing was claimed or written.
        co_return;
    }
    auto receipt = call == FakeStoreCall::create ? operation->claimCreate(*gate_) : operation->claimCheckpoint(*gate_);
    std::exception_ptr failure;
    try {
        if (behaviour.kind == FakeCall::Kind::hang) {
            co_await hangs_.wait();
            if (behaviour.failAfterHang) std::rethrow_exception(behaviour.error);
        } else if (behaviour.kind == FakeCall::Kind::fail) {
            std::rethrow_exception(behaviour.error);
        }
        if (call == FakeStoreCall::create) {
            applyCreate(*receipt->creation());
        } else {
            applyCheckpoint(*receipt->checkpoint());
        }
        // Thrown after the write but before the acknowledgement, so the store has the change while
        // the receipt is finished unacknowledged.
        if (behaviour.kind == FakeCall::Kind::applyThenLoseReply) std::rethrow_exception(behaviour.error);
        // For an unacknowledged write the call returns normally and the change is stored; only the
        // acknowledgement is left out.
        if (behaviour.kind != FakeCall::Kind::unacknowledged) receipt->acknowledge();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
}

// ---- Capture ---------------------------------------------------------------------------------

FakeCaptureGeneration::FakeCaptureGeneration(CaptureIdentity identity, CaptureEventStream::Continuation continuation)
    : identity_(identity), continuation_(std::move(continuation)), flags_(std::make_shared<Flags>()) {
    // The stream can end after this object is gone. The handler holds the flags weakly and then
    // does nothing.
    std::weak_ptr<Flags> weak = flags_;
    continuation_.onTermination([weak](StreamTermination why) {
        if (auto flags = weak.lock()) {
            std::lock_guard lock(flags->mutex);
            flags->ended = true;
            // Any ending sets ended, but only a cancelled stream sets released. That separates a
            // consumer that let go from a stream that was finished.
            flags->released = why == StreamTermination::cancelled;
        }
    });
}

// False means that the stream did not enqueue the event, so a test can notice that it was not
// delivered.
bool FakeCaptureGeneration::emit(CaptureEvent event) const {
    return continuation_.yield(std::move(event)).isEnqueued();
}

// Gives each line one second, starting at the generation's own offset: from 5'000'000, two lines
// cover 5 to 6 and 6 to 7 seconds. A further call starts at the same offset again. It stops at the
// first line that is not enqueued; earlier lines stay delivered.
bool FakeCaptureGeneration::emitFinalLines(const std::vector<std::string>& lines) const {
    std::int64_t at = identity_.startOffsetMicroseconds;
    for (const std::string& line : lines) {
        TranscriptUpdate update;
        update.id = SegmentID::make();
        update.identity = identity_;
        update.source = AudioSourceKind::microphone;
        update.startOffsetMicroseconds = at;
        update.endOffsetMicroseconds = at + 1'000'000;
        update.text = line;
        update.isFinal = true;
        at += 1'000'000;
        if (!emit(CaptureEvent::transcript(update))) return false;
    }
    return true;
}

void FakeCaptureGeneration::fail(std::exception_ptr error) const {
    {
        std::lock_guard lock(flags_->mutex);
        // Set before finishing, because the end of the stream sets ended. A failure that comes
        // after the stream has ended is not recorded.
        if (!flags_->ended) flags_->failed = true;
    }
    // Called without the lock, since finishing can run the termination handler, which takes the
    // same mutex.
    continuation_.finish(std::move(error));
}

bool FakeCaptureGeneration::failed() const {
    std::lock_guard lock(flags_->mutex);
    return flags_->failed;
}

bool FakeCaptureGeneration::ended() const {
    std::lock_guard lock(flags_->mutex);
    return flags_->ended;
}

bool FakeCaptureGeneration::releasedEarly() const {
    std::lock_guard lock(flags_->mutex);
    return flags_->released;
}

void FakeCaptureService::script(FakeCaptureCall call, FakeCall behaviour) {
    std::lock_guard lock(mutex_);
    scripts_[call].push_back(std::move(behaviour));
}

void FakeCaptureService::scriptAlways(FakeCaptureCall call, FakeCall behaviour) {
    std::lock_guard lock(mutex_);
    always_[call] = std::move(behaviour);
}

// A set value is returned for any configuration; nullopt goes back to reporting the configured
// sources as ready.
void FakeCaptureService::setReadiness(std::optional<CaptureReadiness> readiness) {
    std::lock_guard lock(mutex_);
    readiness_ = std::move(readiness);
}

// Read when a stop ends the stream, so it can still be changed while that stop hangs.
void FakeCaptureService::setStopEnd(FakeStopEnd end) {
    std::lock_guard lock(mutex_);
    stopEnd_ = end;
}

std::vector<std::string> FakeCaptureService::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t FakeCaptureService::callCount(FakeCaptureCall call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const std::string& entry) {
        return entry.rfind(nameOf(call), 0) == 0;
    }));
}

std::vector<std::shared_ptr<FakeCaptureGeneration>> FakeCaptureService::generations() const {
    std::lock_guard lock(mutex_);
    return generations_;
}

// Null until a start has opened a generation.
std::shared_ptr<FakeCaptureGeneration> FakeCaptureService::latest() const {
    std::lock_guard lock(mutex_);
    return generations_.empty() ? nullptr : generations_.back();
}

FakeCall FakeCaptureService::next(FakeCaptureCall call, const std::string& entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    return takeScript(scripts_, always_, call);
}

// Works like the store's enter(): hangs and failures are dealt with here, and the same rule about
// awaiting it at once applies.
asio::awaitable<FakeCall> FakeCaptureService::enter(FakeCaptureCall call, const std::string& entry) {
    FakeCall behaviour = next(call, entry);
    if (behaviour.kind == FakeCall::Kind::hang) {
        co_await hangs_.wait();
        if (behaviour.failAfterHang) std::rethrow_exception(behaviour.error);
        co_return FakeCall::succeed();
    }
    if (behaviour.kind == FakeCall::Kind::fail) std::rethrow_exception(behaviour.error);
    co_return behaviour;
}

CaptureReadiness FakeCaptureService::readinessFor(const CaptureConfiguration& configuration) const {
    std::lock_guard lock(mutex_);
    if (readiness_) return *readiness_;
    CaptureReadiness ready;
    // With no value set, each requested source is reported ready, and so is transcription.
    for (AudioSourceKind source : configuration.sources) {
        ready.sources.push_back(SourceReadiness{source, ReadinessState::ready, ""});
    }
    ready.transcription = ReadinessState::ready;
    return ready;
}

CaptureEventStream FakeCaptureService::openGeneration(const CaptureIdentity& identity) {
    auto [stream, continuation] = CaptureEventStream::make();
    // The generation keeps the sending side for the test, while the stream goes to the caller. It
    // stays in the list after it ends, so tests can look at earlier runs.
    auto generation = std::make_shared<FakeCaptureGeneration>(identity, continuation);
    std::lock_guard lock(mutex_);
    generations_.push_back(generation);
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(stream);
}

void FakeCaptureService::endLatest() {
    std::shared_ptr<FakeCaptureGeneration> generation;
    FakeStopEnd end;
    {
        std::lock_guard lock(mutex_);
        // A stop before any start has nothing to end and still succeeds.
        if (generations_.empty()) return;
        // Both values are copied out and the lock is dropped before the stream is ended, because
        // ending it can wake code that calls this service again.
        generation = generations_.back();
        end = stopEnd_;
    }
    switch (end) {
    case FakeStopEnd::normal: generation->end(); break;
    case FakeStopEnd::finalizationTimeout:
    case FakeStopEnd::finalizationFailure: {
        const bool timeout = end == FakeStopEnd::finalizationTimeout;
        // The gap names no source and has no end: it runs from the start of the generation and
        // stays open.
        CoverageGap gap{UUID::random(), generation->identity().sessionID, std::nullopt,
                        generation->identity().startOffsetMicroseconds, std::nullopt,
                        timeout ? CoverageGapReason::finalizationTimeout : CoverageGapReason::interrupted};
        (void)generation->emit(CaptureEvent::gap(gap));
        // Comes after the gap, because failing finishes the stream and a later event could not be
        // delivered.
        generation->fail(std::make_exception_ptr(
            CaptureFailure(std::string(timeout ? finalizationTimeoutText : finalizationFailureText))));
        break;
    }
    // The stop returns while the stream stays open, which lets a test end it by hand or leave it
    // hanging.
    case FakeStopEnd::none: break;
    }
}

asio::awaitable<CaptureReadiness> FakeCaptureService::readiness(CaptureConfiguration configuration) {
    (void)co_await enter(FakeCaptureCall::readiness, "readiness");
    co_return readinessFor(configuration);
}

asio::awaitable<CaptureReadiness> FakeCaptureService::prepare(CaptureConfiguration configuration,
                                                              CancellationToken cancellation) {
    (void)co_await enter(FakeCaptureCall::prepare, "prepare");
    // Checked after the scripted part, since a hang does not notice cancellation. A test can
    // cancel a hung prepare, release it and see the cancellation here.
    cancellation.throwIfCancelled();
    co_return readinessFor(configuration);
}

asio::awaitable<CaptureEventStream> FakeCaptureService::start(CaptureConfiguration, CaptureIdentity identity) {
    (void)co_await enter(FakeCaptureCall::start, "start " + identity.generationID.description());
    // Reached only when the script let the start through, so a failed start adds no generation.
    co_return openGeneration(identity);
}

asio::awaitable<void> FakeCaptureService::stop() {
    (void)co_await enter(FakeCaptureCall::stop, "stop");
    // A scripted failure throws before this, which leaves the stream open as if the stop had not
    // happened.
    endLatest();
}

// ---- Admitted capture ---------------------------------------------------------------------------

asio::awaitable<CaptureReadiness> FakeAdmittedCaptureService::readiness(std::shared_ptr<NativeCaptureOperation> operation) {
    // Claimed before the scripted part, so a hang or failure happens under the claim and the
    // receipt is still finished.
    auto receipt = operation->claimRead(*gate_);
    std::exception_ptr failure;
    CaptureReadiness readiness;
    try {
        (void)co_await enter(FakeCaptureCall::readiness, "readiness admitted");
        readiness = readinessFor(receipt->configuration());
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return readiness;
}

asio::awaitable<CaptureReadiness> FakeAdmittedCaptureService::prepare(std::shared_ptr<NativeCaptureOperation> operation,
                                                                      CancellationToken cancellation) {
    auto receipt = operation->claimPrepare(*gate_);
    std::exception_ptr failure;
    CaptureReadiness readiness;
    try {
        (void)co_await enter(FakeCaptureCall::prepare, "prepare admitted");
        // Inside the block, so that a cancelled prepare also finishes its receipt before the error
        // goes on.
        cancellation.throwIfCancelled();
        readiness = readinessFor(receipt->configuration());
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    co_return readiness;
}

asio::awaitable<CaptureEventStream> FakeAdmittedCaptureService::start(std::shared_ptr<NativeCaptureOperation> operation) {
    FakeCall behaviour =
        next(FakeCaptureCall::start, "start " + operation->identity()->generationID.description() + " admitted");
    if (behaviour.kind == FakeCall::Kind::neverClaim) {
        if (behaviour.error) std::rethrow_exception(behaviour.error);
        // A start has to return a stream, so an unclaimed one throws even when the script gave no
        // error.
        throw CaptureFailure("The fake capture service did not start.");
    }
    auto receipt = operation->claimStart(*gate_);
    std::exception_ptr failure;
    std::optional<CaptureEventStream> stream;
    try {
        if (behaviour.kind == FakeCall::Kind::hang) {
            co_await hangs_.wait();
            if (behaviour.failAfterHang) std::rethrow_exception(behaviour.error);
        } else if (behaviour.kind == FakeCall::Kind::fail) {
            std::rethrow_exception(behaviour.error);
        }
        // Runs after any hang and just before the stream opens. If it throws, no generation is
        // recorded.
        receipt->validateAcquisition();
        stream.emplace(openGeneration(*receipt->identity()));
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    if (failure) std::rethrow_exception(failure);
    // A failure was rethrown above, so the stream is set here.
    co_return std::move(*stream);
}

asio::awaitable<void> FakeAdmittedCaptureService::stop(std::shared_ptr<NativeCaptureOperation> operation) {
    auto receipt = operation->claimStop(*gate_);
    std::exception_ptr failure;
    try {
        (void)co_await enter(FakeCaptureCall::stop, "stop admitted");
        endLatest();
    } catch (...) {
        failure = std::current_exception();
    }
    receipt->finish();
    // The admitted stop leaves the run to the capture service.
    if (operation->run()) operation->run()->retire();
    // Thrown last, so that the receipt is finished and the run retired even when the stop failed.
    if (failure) std::rethrow_exception(failure);
}

} // namespace nimbra::testing
