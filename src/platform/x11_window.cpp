/*
 * Reads a window's _NET_WM_STATE list over Qt's own xcb connection, merges in two atoms and writes
 * it back; a separate check combines Qt's platform name with the session type.
 */
#include "platform/x11_window.h"

#include "platform/display_session.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumora::platform {

namespace {

// Blocks for the server's reply; the 0 makes the server create a missing atom, so XCB_ATOM_NONE
// means the request failed.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = XCB_ATOM_NONE;
  if (reply) atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

bool x11_through_xwayland() {
  return QGuiApplication::platformName() == QLatin1String("xcb") && choose_display().wayland_session;
}

bool skip_taskbar_x11(std::uintptr_t window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c || !window) return false;
  const auto id = static_cast<xcb_window_t>(window);
  const xcb_atom_t state = intern(c, "_NET_WM_STATE");
  const xcb_atom_t wanted[] = {intern(c, "_NET_WM_STATE_SKIP_TASKBAR"), intern(c, "_NET_WM_STATE_SKIP_PAGER")};
  if (state == XCB_ATOM_NONE) return false;

  std::vector<xcb_atom_t> atoms;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, id, state, XCB_ATOM_ATOM, 0, 1024), nullptr);
  if (!reply) return false;
  // A window without the property replies with type None, leaving the list empty.
  if (reply->type == XCB_ATOM_ATOM && reply->format == 32) {
    const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    // The length is in bytes: 8 gives two atoms. Copy before the free, since data points into the
    // reply.
    atoms.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  for (xcb_atom_t atom : wanted) {
    if (atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
  }
  // Replaces the whole property, so earlier states survive through the merged list.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(atoms.size()),
                      atoms.data());
  // Sends the buffered request without awaiting its result.
  xcb_flush(c);
  return true;
}

}  // namespace lumora::platform
