#pragma once

namespace lumora::platform {

// Hands memory the program has freed back to the system. Freed memory in the
// middle of the heap otherwise stays counted against the program until it is
// reused, so a chat cleared after an hour looks as heavy as before.
void release_free_memory();

}  // namespace lumora::platform
