#pragma once

#include <QPixmap>
#include <QString>

#include <memory>

class QScreen;

namespace lumora::platform {

// Takes a picture of the whole primary screen. Throws std::runtime_error with
// a text fit for the user when there is no picture.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;
  virtual QPixmap grab(QScreen* screen) = 0;
};

// A grab of the root window: what X11 and the other systems offer.
std::unique_ptr<ScreenGrabber> make_window_system_grabber();
// org.freedesktop.portal.Screenshot on the session bus; waits for the
// desktop's answer while the event loop runs on.
std::unique_ptr<ScreenGrabber> make_portal_grabber();

// The whole primary screen through the grabber for this session: under
// XWayland a root-window grab only sees X clients, so a Wayland session goes
// through the desktop's portal.
QPixmap grab_screen(QScreen* screen);

}  // namespace lumora::platform
