#pragma once

namespace lumora::platform {

// Connects to the desktop's session bus on a thread of its own while the
// interface is built. The accessibility bridge, started by the first widget
// that reports to assistive tools, uses that connection and would otherwise
// open it on the interface thread and wait for the bus. Without a bus
// address the usual fallback applies, as it would for the bridge; on systems
// without that bridge, does nothing. Call it once the application object
// exists.
void start_session_bus_connection();

}  // namespace lumora::platform
