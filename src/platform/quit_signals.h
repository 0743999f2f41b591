#pragma once

#include <QObject>

#include <functional>

namespace lumora::platform {

// Runs `on_quit` on the interface thread when the process is asked to end
// (SIGTERM, SIGINT, SIGHUP), so a session manager or a terminal closes the
// program through its normal quit path. Call once, after the application object exists.
void install_quit_signal_handler(QObject* context, std::function<void()> on_quit);

}  // namespace lumora::platform
