#pragma once

// The personal provider key as the workspace model last saw it.

namespace nimbra {

enum class CredentialAvailability { available, notConfigured, unavailable };

} // namespace nimbra
