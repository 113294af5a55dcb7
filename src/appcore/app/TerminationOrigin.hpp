#pragma once

namespace nimbra {

// Who asked the application to quit: the user (menu, tray, Ctrl+Q), a
// signal (SIGTERM, SIGINT, SIGHUP), or the system shutting down.
enum class TerminationOrigin { user, signal, system };

} // namespace nimbra
