#pragma once
// The requests to end that reach a running program from outside it: Ctrl-C and a
// termination request on Linux; Ctrl-C, Ctrl-Break, the console window closing, log-off
// and shut-down on Windows. Taken over, they end the program through its own ordered
// shutdown (listeners stopped, the job cancelled, the library saved) instead of killing
// it where it stands.

#include <chrono>

namespace ml {

// Takes the requests over from their default action. Call first in main, before any
// thread starts: on Linux every later thread inherits the choice, so that one thread
// alone receives them; writing to a closed socket no longer ends the process either.
void hold_stop_requests();

// Waits until a stop request arrives (returns at once when one already has). On Windows
// the system waits, for a close, log-off or shut-down, while the program shuts down, until
// main returns.
void wait_for_stop_request();

// Waits at most `limit`; true when a stop request has arrived. For a program that also
// watches something else (the window it opened) between waits.
bool wait_for_stop_request(std::chrono::milliseconds limit);

}  // namespace ml
