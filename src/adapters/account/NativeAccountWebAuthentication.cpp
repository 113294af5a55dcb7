#include "adapters/account/NativeAccountWebAuthentication.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "foundation/async/Deadline.hpp"

extern char** environ;

namespace nimbra {
namespace {

using Code = AccountAuthFailure::Code;

std::exception_ptr failureOf(Code code) { return std::make_exception_ptr(AccountAuthFailure(code)); }

// Whether `text` begins with `scheme` and ":" (ASCII letters compared
// without case). Only the scheme is read: a callback the URL parser would
// refuse (a raw space, a bad escape) is still this session's answer, and the
// callback check refuses it with its reason, rather than the session waiting
// for a URL that never comes.
bool hasScheme(std::string_view text, std::string_view scheme) {
    if (scheme.empty() || text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(scheme[i])) return false;
    }
    return true;
}

} // namespace

std::shared_ptr<NativeAccountWebAuthentication> NativeAccountWebAuthentication::make() { return make(Options{}); }

std::shared_ptr<NativeAccountWebAuthentication> NativeAccountWebAuthentication::make(Options options) {
    return std::make_shared<NativeAccountWebAuthentication>(std::move(options));
}

NativeAccountWebAuthentication::NativeAccountWebAuthentication(Options options) : options_(std::move(options)) {
    if (!options_.launcher) options_.launcher = &NativeAccountWebAuthentication::openWithXdgOpen;
    if (!options_.timeLimit) options_.timeLimit = [] { return sleepFor(timeLimit); };
}

bool NativeAccountWebAuthentication::openWithXdgOpen(const std::string& url, std::function<void(int status)> exited) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The browser xdg-open starts may outlive this process: it gets nothing
    // of ours but the standard descriptors (not the instance channel's
    // socket, not a descriptor some library opened without close-on-exec).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // Nor our signal state: the program blocks the termination signals in
    // every thread to read them itself, and a browser inheriting that mask
    // would ignore the session's SIGTERM.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // xdg-open may stay until the browser it started exits; its status is
    // waited for on the side.
    std::thread([pid, exited = std::move(exited)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }).detach();
    return true;
}

boost::asio::awaitable<std::string> NativeAccountWebAuthentication::authenticate(URL url, URL callbackURL,
                                                                                 CancellationToken cancellation) {
    // Each sign-in in the browser waits for its own callback.
    cancellation.throwIfCancelled();
    const std::string scheme = callbackURL.scheme();
    const UUID id = UUID::random();
    OneShot<std::string> completion;
    {
        std::lock_guard lock(mutex_);
        if (active_) throw AccountAuthFailure(Code::busy);
        if (scheme.empty()) throw AccountAuthFailure(Code::browserUnavailable);
        active_ = Active{id, scheme, completion, false};
    }
    std::weak_ptr<NativeAccountWebAuthentication> weak = weak_from_this();

    // The caller's cancellation ends the session.
    CancellationRegistration registration = cancellation.onCancel([weak, id] {
        if (auto self = weak.lock()) self->finish(id, std::nullopt, failureOf(Code::cancelled));
    });

    // The browser. A launcher that fails, now or later, ends the session.
    const bool launched = options_.launcher(url.string(), [weak, id](int status) {
        if (status == 0) return;
        if (auto self = weak.lock()) self->finish(id, std::nullopt, failureOf(Code::browserUnavailable));
    });
    if (!launched) finish(id, std::nullopt, failureOf(Code::browserUnavailable));

    // The first ending wins; the time limit counts as a cancellation.
    std::exception_ptr failure;
    std::string callback;
    try {
        auto result = co_await withDeadline(completion.wait(), options_.timeLimit());
        if (result.deadlineWon()) {
            finish(id, std::nullopt, failureOf(Code::cancelled));
            throw AccountAuthFailure(Code::cancelled);
        }
        callback = std::move(*result.value);
    } catch (...) {
        failure = std::current_exception();
    }
    registration.remove();
    {
        std::lock_guard lock(mutex_);
        if (active_ && active_->id == id) active_.reset();
    }
    if (failure) std::rethrow_exception(failure);
    co_return callback;
}

void NativeAccountWebAuthentication::finish(const UUID& id, std::optional<std::string> url, std::exception_ptr failure) {
    std::optional<OneShot<std::string>> completion;
    {
        std::lock_guard lock(mutex_);
        if (!active_ || active_->id != id || active_->finished) return;
        active_->finished = true;
        completion = active_->completion;
    }
    if (url) {
        completion->resume(std::move(*url));
    } else {
        completion->fail(std::move(failure));
    }
}

void NativeAccountWebAuthentication::cancel() {
    std::optional<UUID> id;
    {
        std::lock_guard lock(mutex_);
        if (active_) id = active_->id;
    }
    if (id) finish(*id, std::nullopt, failureOf(Code::cancelled));
}

void NativeAccountWebAuthentication::deliver(const std::string& url) {
    std::optional<UUID> id;
    {
        std::lock_guard lock(mutex_);
        if (active_ && !active_->finished && hasScheme(url, active_->scheme)) id = active_->id;
    }
    if (id) finish(*id, url, nullptr);
}

} // namespace nimbra
