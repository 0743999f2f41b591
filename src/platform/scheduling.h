#pragma once

namespace lumora::platform {

// Asks the scheduler to run the calling thread, the interface thread, soon
// after it wakes even while background threads keep every core busy: what it
// was woken for (a streamed piece, a key) is then drawn at once instead of
// after another thread's time slice. On Linux it takes a short time slice,
// which kernels from 6.12 honour and older ones ignore; threads it starts
// later keep the usual one. True when the request was accepted; otherwise
// errno says why the kernel refused it, or is 0 for a thread that runs under
// another policy than the ordinary one, which is left as it is.
bool ask_for_prompt_wakeups();

}  // namespace lumora::platform
