/*
 * Translates a ChildSpawn into posix_spawn file actions and attributes, then starts the child in
 * one call; file actions run in the child in the order they were added.
 */
#include "foundation/ChildSpawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace nimbra {

namespace {

// Adds no action for `inherit`, so that stream stays as it is; `nullMode` matters only for
// `nullDevice`.
void route(posix_spawn_file_actions_t& actions, int descriptor, int stream, int nullMode) {
    if (descriptor == ChildSpawn::inherit) return;
    if (descriptor == ChildSpawn::nullDevice) {
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", nullMode, 0);
        return;
    }
    posix_spawn_file_actions_adddup2(&actions, descriptor, stream);
}

} // namespace

int spawnChild(char* const argv[], const ChildSpawn& how, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    route(actions, how.input, STDIN_FILENO, O_RDONLY);
    route(actions, how.output, STDOUT_FILENO, O_WRONLY);
    route(actions, how.error, STDERR_FILENO, O_WRONLY);
    // Must follow the routes: a pipe end at descriptor 7 is first copied onto 1, then closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A blocked mask and ignored signals survive exec, so both are reset explicitly.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (how.detach == ChildSpawn::Detach::ownProcessGroup) {
        // Group 0 means the child's own pid becomes its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (how.detach == ChildSpawn::Detach::ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);

    char* noEnvironment[] = {nullptr};
    // posix_spawn returns the error number itself, so the cleanup below cannot disturb it.
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, &attributes, argv, how.keepEnvironment ? environ : noEnvironment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

} // namespace nimbra
