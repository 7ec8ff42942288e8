#pragma once

namespace KivLegacy {

// Makes sure the struct schemas of the acquisition metadata are in the
// runtype registry. The registry calls it before every lookup or
// registration, which also keeps the registration's object file linked into
// every program that uses the registry. Inside the registration itself (the
// same thread, re-entering the registry) it does nothing.
void EnsureSchemasRegistered();

} // namespace KivLegacy
