// A thread that must never return into the code that called it.
#pragma once

namespace velmora {

// Blocks every signal in the calling thread (they go to the threads that still run) and
// sleeps forever.
[[noreturn]] void park_this_thread();

}  // namespace velmora
