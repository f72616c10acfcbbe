#pragma once
// Process-wide settings of a server: time zone, allocator, open-files limit and signal dispositions.

#include <cstdint>

namespace http {

/// Loads the host's time zone for the log lines; has large buffers mapped whole, so that freeing them
/// returns their memory at once; keeps transparent huge pages out of the process, so that what it
/// holds is what its buffers take; raises the soft open-files limit to the hard limit,
/// so that the server caps no connection count; ignores the user-defined, alarm and real-time
/// signals; makes quit and abort dump the stack of the thread that took them on standard error and
/// exit with status 2. Interrupt, hang-up, termination
/// and broken pipe keep their dispositions: default, or ignored when the process started so. As the
/// init process of a PID namespace, which gets no default actions, interrupt, hang-up and termination
/// not ignored at start are handled instead: they end the process at once with status 128 + signal.
void prepare_process();

/// The open-files soft limit, as prepare_process() left it; the largest number where there is none.
std::uint64_t open_files_limit();

} // namespace http
