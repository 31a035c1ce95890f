// Process-wide set-up of the MySQL client library.
#pragma once

namespace velmora {

// Initialises the client library once per process; every other client call comes after it.
// False when it could not be initialised (then no connection can be made; later calls try again).
// Connector/C 3.x needs no per-thread set-up (mysql_thread_init/_end are no-ops there).
bool ensure_mysql_library();

}  // namespace velmora
