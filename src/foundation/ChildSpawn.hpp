#pragma once

// Starting another program with nothing of this process but what is asked:
// none of its descriptors beyond the three standard ones (sockets and files
// of other components, even ones opened without close-on-exec), default
// signal handling with an empty mask (this process blocks the termination
// signals in every thread), and an empty environment unless kept.
//
//     ChildSpawn how;
//     how.output = pipe[1];
//     how.detach = ChildSpawn::Detach::ownProcessGroup;
//     pid_t pid = -1;
//     if (spawnChild(argv.data(), how, pid) != 0) …
//
// Thread-safety: any thread.

#include <sys/types.h>

namespace nimbra {

struct ChildSpawn {
    // A standard stream's descriptor in the child: one of ours (dup'ed onto
    // it), `nullDevice`, or `inherit` (this process's own stream).
    static constexpr int nullDevice = -1;
    static constexpr int inherit = -2;
    int input = nullDevice;
    int output = nullDevice;
    int error = nullDevice;
    // This process's environment, or none at all.
    bool keepEnvironment = false;
    // A child in a group of its own is killed with whatever it starts; one in
    // a session of its own outlives this process's session.
    enum class Detach { no, ownProcessGroup, ownSession };
    Detach detach = Detach::no;
};

// Starts `argv[0]` (a path, not searched) with the null-terminated `argv`.
// Returns 0 with `pid` set, or the error number the start failed with.
int spawnChild(char* const argv[], const ChildSpawn& how, pid_t& pid);

} // namespace nimbra
