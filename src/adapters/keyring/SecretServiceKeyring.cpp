#include "adapters/keyring/SecretServiceKeyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "foundation/Crypto.hpp"
#include "foundation/async/OneShot.hpp"

namespace nimbra::keyring {
namespace {

const SecretSchema* itemSchema() {
    static const SecretSchema schema = {
        "com.nimbra.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Owners of GLib references, released on every path.
struct ObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
struct ListFree {
    void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};

// A GError becomes KeyringUnavailable with libsecret's message.
class GErrorBox {
public:
    GErrorBox() = default;
    GErrorBox(const GErrorBox&) = delete;
    GErrorBox& operator=(const GErrorBox&) = delete;
    ~GErrorBox() {
        if (error_) g_error_free(error_);
    }
    GError** out() noexcept { return &error_; }
    void throwIfSet(const char* step) const {
        if (error_) throw KeyringUnavailable(std::string(step) + ": " + error_->message);
    }

private:
    GError* error_ = nullptr;
};

std::unique_ptr<GHashTable, HashTableUnref> attributesOf(const KeyringItem& item) {
    std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the strings; `item` outlives it.
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(item.account.c_str()));
    return table;
}

// A fresh connection to the Secret Service with an open transfer session. A
// fresh proxy per job, not libsecret's process-wide one, so a service that
// went away is noticed by the next job.
GObjectPtr<SecretService> connect() {
    GErrorBox error;
    SecretService* service = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        error.out());
    error.throwIfSet("connect");
    if (!service) throw KeyringUnavailable("connect: no service");
    return GObjectPtr<SecretService>(service);
}

// Items matching `item`, with their secrets loaded where they are unlocked
// when `loadSecrets` is set. Never unlocks (no SECRET_SEARCH_UNLOCK): a locked
// match is refused, never opened, so no prompt can appear.
std::unique_ptr<GList, ListFree> search(SecretService* service, const KeyringItem& item, bool loadSecrets = true) {
    auto attributes = attributesOf(item);
    GErrorBox error;
    const int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* found = secret_service_search_sync(service, itemSchema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, error.out());
    std::unique_ptr<GList, ListFree> items(found);
    error.throwIfSet("search");
    for (GList* l = items.get(); l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) throw KeyringUnavailable("search: the item is locked");
    }
    return items;
}

bool containsNow(const KeyringItem& item, const KeyringCheck& check) {
    if (check) check();
    auto service = connect();
    return search(service.get(), item, false) != nullptr;
}

std::optional<std::string> lookupNow(const KeyringItem& item, const KeyringCheck& check) {
    if (check) check();
    auto service = connect();
    auto items = search(service.get(), item);
    if (!items) return std::nullopt;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value) throw KeyringUnavailable("lookup: the secret was not loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // libsecret keeps its copy in secure memory, wiped when `value` is
    // released; the caller owns (and wipes) this one.
    return std::string(bytes, length);
}

// Only an existing, unlocked default collection takes or keeps our items:
// creating or unlocking one would need a prompt.
GObjectPtr<SecretCollection> unlockedDefaultCollection(SecretService* service) {
    GErrorBox aliasError;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, aliasError.out()));
    aliasError.throwIfSet("collection");
    if (!collection) throw KeyringUnavailable("collection: there is no default collection");
    if (secret_collection_get_locked(collection.get())) throw KeyringUnavailable("collection: the collection is locked");
    return collection;
}

void storeNow(const KeyringItem& item, const std::string& secret, const KeyringCheck& check) {
    if (check) check();
    auto service = connect();
    // Checked first, so a locked keyring fails at once and the same way
    // whether or not the item exists yet.
    auto collection = unlockedDefaultCollection(service.get());
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                                                    "text/plain"));
    auto items = search(service.get(), item);
    if (items) {
        // An update keeps the item (and its place) as it is.
        GErrorBox error;
        secret_item_set_secret_sync(SECRET_ITEM(items->data), value.get(), nullptr, error.out());
        error.throwIfSet("update");
        return;
    }
    if (check) check();
    auto attributes = attributesOf(item);
    GErrorBox error;
    GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), itemSchema(), attributes.get(),
                                                           item.label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                           nullptr, error.out()));
    error.throwIfSet("create");
    if (!created) throw KeyringUnavailable("create: no item");
}

void removeNow(const KeyringItem& item, const KeyringCheck& check) {
    if (check) check();
    auto service = connect();
    auto items = search(service.get(), item);
    for (GList* l = items.get(); l; l = l->next) {
        GErrorBox error;
        secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, error.out());
        error.throwIfSet("delete");
    }
}

// The worker: one thread, jobs in arrival order. Holds no keyring state
// between jobs.
class WorkerKeyring final : public SecretServiceKeyring {
public:
    WorkerKeyring() : thread_([this] { run(); }) {}

    ~WorkerKeyring() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_one();
        thread_.join();
    }

    boost::asio::awaitable<bool> contains(KeyringItem item, KeyringCheck check) override {
        return runJob<bool>([item = std::move(item), check = std::move(check)] { return containsNow(item, check); });
    }

    boost::asio::awaitable<std::optional<std::string>> lookup(KeyringItem item, KeyringCheck check) override {
        return runJob<std::optional<std::string>>(
            [item = std::move(item), check = std::move(check)] { return lookupNow(item, check); });
    }

    boost::asio::awaitable<void> store(KeyringItem item, std::string secret, KeyringCheck check) override {
        return runJob<void>([item = std::move(item), secret = WipedSecret{std::move(secret)}, check = std::move(check)] {
            storeNow(item, secret.text, check);
        });
    }

    boost::asio::awaitable<void> remove(KeyringItem item, KeyringCheck check) override {
        return runJob<void>([item = std::move(item), check = std::move(check)] { removeNow(item, check); });
    }

private:
    // A secret's bytes, wiped when the job that carries them is destroyed.
    struct WipedSecret {
        std::string text;
        explicit WipedSecret(std::string t) : text(std::move(t)) {}
        WipedSecret(const WipedSecret& other) = default;
        WipedSecret(WipedSecret&& other) noexcept : text(std::move(other.text)) { other.wipe(); }
        ~WipedSecret() { wipe(); }
        void wipe() noexcept { crypto::secureWipe(text.data(), text.capacity()); }
    };

    // Queues `job` on the worker; the caller resumes with its result or
    // failure on its own executor.
    template <class T, class Job>
    boost::asio::awaitable<T> runJob(Job job) {
        OneShot<T> done;
        enqueue([job = std::move(job), done] {
            try {
                if constexpr (std::is_void_v<T>) {
                    job();
                    done.resume();
                } else {
                    done.resume(job());
                }
            } catch (...) {
                done.fail(std::current_exception());
            }
        });
        co_return co_await done.wait();
    }

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wakeup_.notify_one();
    }

    void run() {
        // libsecret's sync calls iterate a thread-default main context; this
        // thread gets its own, so nothing else's GLib loop is touched.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wakeup_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            // GDBus finishes tearing down a job's proxies (signal
            // subscriptions, pending replies) from this context: run what it
            // queued, or it stays allocated until the context goes.
            while (g_main_context_iteration(context, FALSE)) {
            }
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::deque<std::function<void()>> jobs_; // guarded by mutex_
    bool stopping_ = false;                  // guarded by mutex_
    std::thread thread_;
};

} // namespace

std::shared_ptr<SecretServiceKeyring> SecretServiceKeyring::start() { return std::make_shared<WorkerKeyring>(); }

} // namespace nimbra::keyring
