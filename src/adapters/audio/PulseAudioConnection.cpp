/*
 * Keeps one libpulse context running on its own main loop thread, turns its notices into events
 * for listeners and answers blocking queries. connect waits until the context is ready, subscribes
 * to changes and stores the current default names. A change notice carries just a kind and an
 * index, so onSubscription asks for the details and the reply callback notifies the listeners. A
 * query starts an operation under the main loop lock and sleeps in await, while its reply callback
 * fills a struct on the caller's stack and signals. Internal is the userdata of the lasting
 * callbacks, so it must outlive the loop thread.
 */
#include "adapters/audio/PulseAudioConnection.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <thread>

namespace nimbra {

struct PulseAudioConnection::Internal {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    // Atomic so that isConnected can read both flags without the main loop lock. ready stays true
    // after a loss, and lost is what marks the end.
    std::atomic<bool> ready{false};
    std::atomic<bool> lost{false};
    // Main loop lock only:
    std::map<std::uint64_t, Listener> listeners;
    // Starts at 1, which leaves 0 free for callers to mean that no listener is registered.
    std::uint64_t nextToken = 1;
    std::string defaultSinkName;
    std::string defaultSourceName;

    // Walks the map itself, not a copy, so a listener must not add or remove listeners while it
    // runs. The order is that of the tokens, oldest first.
    void notify(const PulseServerEvent& event) {
        for (auto& [token, listener] : listeners) listener(event);
    }
};

namespace {

using Internal = PulseAudioConnection::Internal;

// Copies everything, since libpulse's info is valid only during the callback. Null names become
// empty strings because std::string cannot be built from a null pointer.
PulseDeviceInfo deviceFrom(const pa_sink_info& i) {
    return {i.index,
            i.name ? i.name : "",
            i.monitor_source_name ? i.monitor_source_name : "",
            std::nullopt,
            i.sample_spec.rate,
            i.sample_spec.channels,
            static_cast<int>(i.sample_spec.format)};
}
PulseDeviceInfo deviceFrom(const pa_source_info& i) {
    std::optional<std::uint32_t> monitorOf;
    // PA_INVALID_INDEX is libpulse's mark for a source that is not a sink's monitor, and it
    // becomes an empty optional here.
    if (i.monitor_of_sink != PA_INVALID_INDEX) monitorOf = i.monitor_of_sink;
    return {i.index, i.name ? i.name : "", "", monitorOf, i.sample_spec.rate, i.sample_spec.channels,
            static_cast<int>(i.sample_spec.format)};
}

void onContextState(pa_context* context, void* userdata) {
    auto* internal = static_cast<Internal*>(userdata);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: internal->ready = true; break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // A context that fails before it was ever ready has lost nothing, so no event is sent and
        // connect finds the failure by reading the state. The exchange keeps the loss from being
        // reported twice.
        if (internal->ready && !internal->lost.exchange(true)) {
            PulseServerEvent event;
            event.kind = PulseServerEvent::Kind::connectionLost;
            internal->notify(event);
        }
        // Covers the failure before readiness too, where the condition above stops at ready and
        // leaves lost untouched.
        internal->lost = true;
        break;
    default: break;
    }
    // Wakes threads sleeping in await so that they look at their operation again. When the
    // connection dies no reply callback would do it.
    pa_threaded_mainloop_signal(internal->mainloop, 0);
}

void onServerInfoChange(pa_context*, const pa_server_info* info, void* userdata) {
    auto* internal = static_cast<Internal*>(userdata);
    if (info == nullptr) return;
    std::string sink = info->default_sink_name ? info->default_sink_name : "";
    std::string source = info->default_source_name ? info->default_source_name : "";
    // Server notices also come for reasons other than a new default. If both names match the
    // stored ones the notice is dropped; if one differs, the event carries both.
    if (sink == internal->defaultSinkName && source == internal->defaultSourceName) return;
    // Stored before the names are moved into the event, and before listeners run, so the next
    // notice is compared with the new state.
    internal->defaultSinkName = sink;
    internal->defaultSourceName = source;
    PulseServerEvent event;
    event.kind = PulseServerEvent::Kind::defaultsChanged;
    event.defaultSinkName = std::move(sink);
    event.defaultSourceName = std::move(source);
    internal->notify(event);
}

void onSinkChange(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    // libpulse calls once with the entry and once more with eol set. If the sink vanished before
    // the query was answered, eol is negative and no event is sent; the removal has its own
    // notice.
    if (eol != 0 || info == nullptr) return;
    PulseServerEvent event;
    event.kind = PulseServerEvent::Kind::sinkChanged;
    event.index = info->index;
    event.device = deviceFrom(*info);
    static_cast<Internal*>(userdata)->notify(event);
}

void onSourceChange(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    // Skips the closing call and failed lookups, as for sinks.
    if (eol != 0 || info == nullptr) return;
    PulseServerEvent event;
    event.kind = PulseServerEvent::Kind::sourceChanged;
    event.index = info->index;
    event.device = deviceFrom(*info);
    static_cast<Internal*>(userdata)->notify(event);
}

// Runs on the main loop thread, where waiting for a reply would block the thread that delivers it.
// So it starts a query and returns, and the reply callback does the notifying.
void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* internal = static_cast<Internal*>(userdata);
    // The type value packs the facility and the kind of change into separate bits, so each needs
    // its own mask.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* operation = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        operation = pa_context_get_server_info(context, onServerInfoChange, internal);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
        // A removed device can no longer be queried, so its index is all that is reported. New and
        // changed devices both take the query path and arrive as sinkChanged or sourceChanged.
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            PulseServerEvent event;
            event.kind = sink ? PulseServerEvent::Kind::sinkRemoved : PulseServerEvent::Kind::sourceRemoved;
            event.index = index;
            internal->notify(event);
        } else {
            operation = sink ? pa_context_get_sink_info_by_index(context, index, onSinkChange, internal)
                             : pa_context_get_source_info_by_index(context, index, onSourceChange, internal);
        }
    }
    // Gives up this reference without cancelling: the context keeps the running operation until
    // its reply has been handled.
    if (operation != nullptr) pa_operation_unref(operation);
}

// Runs one query to its end with the main loop locked.
template <class Start>
void await(pa_threaded_mainloop* mainloop, Start start) {
    // The caller already holds the lock, so the reply cannot be handled before the wait begins.
    // The wait releases the lock while it sleeps, and the state is tested again after each wake
    // because a signal may belong to something else.
    pa_operation* operation = start();
    if (operation == nullptr) throw PulseAudioError("The sound server refused a query.");
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop);
    // A cancelled operation ends the loop just as a finished one does, so the caller gets whatever
    // its callback had stored by then.
    pa_operation_unref(operation);
}

// Lives on the querying thread's stack. The pointer given to libpulse stays valid because await
// does not return while the operation is running.
struct DeviceQuery {
    pa_threaded_mainloop* mainloop;
    std::optional<PulseDeviceInfo> device;
};

} // namespace

PulseMainloopLock::PulseMainloopLock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
    pa_threaded_mainloop_lock(mainloop_);
}
PulseMainloopLock::~PulseMainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }

std::shared_ptr<PulseAudioConnection> PulseAudioConnection::connect(const Settings& settings) {
    // The constructor is private, so make_shared cannot reach it. Each throw below destroys this
    // object, and the destructor copes with a missing loop or context.
    std::shared_ptr<PulseAudioConnection> connection(new PulseAudioConnection());
    connection->internal_ = std::make_unique<Internal>();
    Internal& internal = *connection->internal_;
    connection->mainloop_ = internal.mainloop = pa_threaded_mainloop_new();
    if (connection->mainloop_ == nullptr) throw PulseAudioError("The sound server's event loop could not be created.");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, settings.applicationName.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "nimbra");
    connection->context_ = internal.context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->mainloop_),
                                     settings.applicationName.c_str(), properties);
    // The context has made its own copy of the properties.
    pa_proplist_free(properties);
    if (connection->context_ == nullptr) throw PulseAudioError("The sound server context could not be created.");
    // Set before connecting so that no state change is missed. The loop thread does not run yet,
    // so no lock is needed up to the start below.
    pa_context_set_state_callback(connection->context_, onContextState, &internal);
    // A null server makes libpulse choose the user's default one.
    const char* server = settings.serverAddress.empty() ? nullptr : settings.serverAddress.c_str();
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from launching a daemon when none is running.
    if (pa_context_connect(connection->context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw PulseAudioError("The sound server is not running.");
    if (pa_threaded_mainloop_start(connection->mainloop_) < 0)
        throw PulseAudioError("The sound server's event loop could not start.");

    const auto deadline = std::chrono::steady_clock::now() + settings.connectTimeout;
    for (;;) {
        {
            // The lock ends with this block, before the sleep, so the loop thread can carry on
            // with the handshake. The state is read before the deadline is tested, so even a zero
            // timeout gets one look.
            PulseMainloopLock lock(connection->mainloop_);
            const pa_context_state_t state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) throw PulseAudioError("The sound server is not running.");
        }
        if (std::chrono::steady_clock::now() > deadline) throw PulseAudioError("The sound server did not answer.");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Held to the end of the method. Subscribing comes before the defaults are read, so a change
    // in between still produces a notice.
    PulseMainloopLock lock(connection->mainloop_);
    pa_context_set_subscribe_callback(connection->context_, onSubscription, &internal);
    pa_operation* subscribe = pa_context_subscribe(
        connection->context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr);
    if (subscribe != nullptr) pa_operation_unref(subscribe);
    // Remember the defaults so that only real changes are reported.
    struct Result {
        Internal* internal;
    } result{&internal};
    await(connection->mainloop_, [&] {
        return pa_context_get_server_info(
            connection->context_,
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                if (info != nullptr) {
                    // Written without notifying: the connection has not been returned yet, so
                    // nobody can have registered a listener.
                    r->internal->defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
                    r->internal->defaultSourceName = info->default_source_name ? info->default_source_name : "";
                }
                pa_threaded_mainloop_signal(r->internal->mainloop, 0);
            },
            &result);
    });
    return connection;
}

PulseAudioConnection::~PulseAudioConnection() {
    // Null when the event loop could not be created, in which case nothing else was made either.
    if (mainloop_ == nullptr) return;
    if (context_ != nullptr) {
        {
            PulseMainloopLock lock(mainloop_);
            // Listeners and callbacks go first because disconnecting terminates the context, which
            // would otherwise run onContextState and report a lost connection.
            internal_->listeners.clear();
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }
    // Called without the lock: it waits for the loop thread to end, and that thread needs the lock
    // to do so.
    pa_threaded_mainloop_stop(mainloop_);
    // The loop thread has ended, so no lock is needed. The context is released before the loop it
    // was built on.
    if (context_ != nullptr) pa_context_unref(context_);
    pa_threaded_mainloop_free(mainloop_);
}

// Asks the server each time and leaves the names remembered in Internal alone, so a query does not
// hide a change from the listeners.
PulseAudioConnection::Defaults PulseAudioConnection::defaults() {
    PulseMainloopLock lock(mainloop_);
    if (!isConnected()) throw PulseAudioError("The sound server connection was lost.");
    struct Result {
        pa_threaded_mainloop* mainloop;
        Defaults defaults;
    } result{mainloop_, {}};
    await(mainloop_, [&] {
        return pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                // Without an info both names stay empty.
                if (info != nullptr) {
                    r->defaults.sinkName = info->default_sink_name ? info->default_sink_name : "";
                    r->defaults.sourceName = info->default_source_name ? info->default_source_name : "";
                }
                pa_threaded_mainloop_signal(r->mainloop, 0);
            },
            &result);
    });
    return result.defaults;
}

// Shared by sink and source, whose libpulse queries differ in the info type; Info also selects the
// matching deviceFrom. A name the server does not know arrives as an error call without an info,
// so the result stays empty.
template <class Info, class Start>
std::optional<PulseDeviceInfo> PulseAudioConnection::device(const std::string& name, Start start) {
    PulseMainloopLock lock(mainloop_);
    if (!isConnected()) throw PulseAudioError("The sound server connection was lost.");
    DeviceQuery query{mainloop_, std::nullopt};
    await(mainloop_, [&] {
        return start(
            context_, name.c_str(),
            [](pa_context*, const Info* info, int eol, void* userdata) {
                auto* q = static_cast<DeviceQuery*>(userdata);
                if (eol == 0 && info != nullptr) q->device = deviceFrom(*info);
                // Signals on the entry and on the closing call alike. An early wake does no harm
                // because await tests the operation's state again.
                pa_threaded_mainloop_signal(q->mainloop, 0);
            },
            &query);
    });
    return query.device;
}

std::optional<PulseDeviceInfo> PulseAudioConnection::sink(const std::string& name) {
    return device<pa_sink_info>(name, pa_context_get_sink_info_by_name);
}

std::optional<PulseDeviceInfo> PulseAudioConnection::source(const std::string& name) {
    return device<pa_source_info>(name, pa_context_get_source_info_by_name);
}

std::vector<PulseDeviceInfo> PulseAudioConnection::sources() {
    PulseMainloopLock lock(mainloop_);
    if (!isConnected()) throw PulseAudioError("The sound server connection was lost.");
    struct Result {
        pa_threaded_mainloop* mainloop;
        std::vector<PulseDeviceInfo> sources;
    } result{mainloop_, {}};
    await(mainloop_, [&] {
        return pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                // Runs once per source and once more for the end of the list: three sources make
                // four calls and three entries.
                if (eol == 0 && info != nullptr) r->sources.push_back(deviceFrom(*info));
                pa_threaded_mainloop_signal(r->mainloop, 0);
            },
            &result);
    });
    return result.sources;
}

std::uint64_t PulseAudioConnection::addListener(Listener listener) {
    PulseMainloopLock lock(mainloop_);
    // Tokens count up and are not reused after a removal, so an old token cannot remove a newer
    // listener.
    const std::uint64_t token = internal_->nextToken++;
    internal_->listeners.emplace(token, std::move(listener));
    return token;
}

void PulseAudioConnection::removeListener(std::uint64_t token) {
    // Listeners run with this lock held, so taking it waits for a running one to finish. That is
    // why none can be called after the return. An unknown token erases nothing.
    PulseMainloopLock lock(mainloop_);
    internal_->listeners.erase(token);
}

bool PulseAudioConnection::isConnected() const { return internal_->ready && !internal_->lost; }

} // namespace nimbra
