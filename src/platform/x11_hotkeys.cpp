/*
 * Listens for global key combinations by grabbing them on the X root window. The factory parses
 * the texts into entries; start() connects, grabs and launches a thread that polls the X
 * connection and an eventfd and runs the matching entry's callback. When the keyboard mapping
 * changes, that thread grabs everything anew. stop() wakes it through the eventfd, joins it and
 * only then frees the connection. The grabs and modifier masks are guarded by a mutex, as
 * grabbed() may be called from other threads.
 */
#include "platform/global_hotkeys.h"

#include "modules/core/logging.h"
#include "platform/hotkey_text.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace lumora::platform {

namespace {

const Log LOG{"modules.hotkeys"};

constexpr std::uint32_t XK_NUM_LOCK = 0xff7f;
constexpr std::uint32_t XK_SCROLL_LOCK = 0xff14;
constexpr std::uint32_t XK_ALT_L = 0xffe9, XK_ALT_R = 0xffea, XK_META_L = 0xffe7, XK_META_R = 0xffe8;
constexpr std::uint32_t XK_SUPER_L = 0xffeb, XK_SUPER_R = 0xffec;
constexpr std::uint16_t MODIFIER_BITS = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                        XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

struct Entry {
  QString text;
  HotkeyKeys keys;
  std::function<void()> callback;
};

struct Grab {
  xcb_keycode_t code;
  std::uint16_t mods;  // without lock bits
  std::size_t entry;
};

class X11Listener final : public X11HotkeyListener {
 public:
  X11Listener(std::vector<Entry> entries, QByteArray display)
      : entries_(std::move(entries)), display_(std::move(display)) {}
  ~X11Listener() override { stop(); }

  bool start(QString* error) override;
  void stop() override;
  bool listening() const override { return listening_.load(); }
  int grab_rounds() const override { return rounds_.load(); }
  std::vector<QString> grabbed() const override;

 private:
  void read_modifier_mapping();
  void grab_all();
  void run();
  void dispatch(const xcb_key_press_event_t* ev);
  std::uint16_t x_mods(unsigned mods) const;

  // Not changed after construction, so the listener thread reads it without the mutex, and indexes
  // and pointers into it stay valid.
  std::vector<Entry> entries_;
  QByteArray display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  // Also goes false when the thread ends by itself, for example after losing the X connection;
  // stop() still has to join the thread then.
  std::atomic<bool> listening_{false};
  std::atomic<int> rounds_{0};

  // Written by the thread that grabs (the starter, then the event thread);
  // grabbed() reads it from others.
  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;
  std::vector<std::uint16_t> lock_masks_;
  std::uint16_t alt_mask_ = XCB_MOD_MASK_1;
  std::uint16_t super_mask_ = XCB_MOD_MASK_4;
};

// Must run after read_modifier_mapping, which sets the Alt and Super bits. It takes no lock
// because only grab_all calls it, on the thread that writes those masks.
std::uint16_t X11Listener::x_mods(unsigned mods) const {
  std::uint16_t m = 0;
  if (mods & HotkeyKeys::CTRL) m |= XCB_MOD_MASK_CONTROL;
  if (mods & HotkeyKeys::SHIFT) m |= XCB_MOD_MASK_SHIFT;
  if (mods & HotkeyKeys::ALT) m |= alt_mask_;
  if (mods & HotkeyKeys::LOGO) m |= super_mask_;
  return m;
}

// Which modifier bits Num Lock, Scroll Lock, Alt and Super sit on depends on
// the server's modifier mapping.
void X11Listener::read_modifier_mapping() {
  std::uint16_t num = 0, scroll = 0, alt = 0, super = 0;
  xcb_get_modifier_mapping_reply_t* reply =
      xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr);
  if (reply) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    // The reply is a flat table of eight rows, one per modifier from Shift (0) to Mod5 (7), with
    // unused places set to zero. With 4 codes per modifier, Mod4 is row 6: its codes sit at 24 to
    // 27 and its bit is 1 << 6 = 0x40.
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        const xcb_keycode_t code = codes[mod * per + i];
        if (code == 0) continue;
        for (int col = 0; col < 4; ++col) {
          const xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms_, code, col);
          const auto bit = static_cast<std::uint16_t>(1u << mod);
          if (sym == XK_NUM_LOCK) num = bit;
          if (sym == XK_SCROLL_LOCK) scroll = bit;
          // Rows 0 to 2 are Shift, Lock and Control, which must not be taken for Alt. The first
          // matching row wins, so a later one that also carries Meta does not replace it.
          if (mod >= 3 && (sym == XK_ALT_L || sym == XK_ALT_R || sym == XK_META_L || sym == XK_META_R) && !alt) {
            alt = bit;
          }
          if (mod >= 3 && (sym == XK_SUPER_L || sym == XK_SUPER_R) && !super) super = bit;
        }
      }
    }
    std::free(reply);
  }
  std::set<std::uint16_t> locks{XCB_MOD_MASK_LOCK};
  if (num) locks.insert(num);
  if (scroll) locks.insert(scroll);
  std::lock_guard lock(mutex_);
  lock_masks_.assign(locks.begin(), locks.end());
  alt_mask_ = alt ? alt : std::uint16_t{XCB_MOD_MASK_1};
  super_mask_ = super ? super : std::uint16_t{XCB_MOD_MASK_4};
}

// Grabs every combination with every mix of the lock modifiers, on every
// keycode that carries its keysym. A combination another program holds is
// skipped whole; the others still count.
void X11Listener::grab_all() {
  // Drop our earlier grabs first: after a remapping the old keycodes may belong to other keys.
  xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
  read_modifier_mapping();
  std::vector<std::uint16_t> locks;
  {
    std::lock_guard lock(mutex_);
    locks = lock_masks_;
  }
  std::vector<std::uint16_t> lock_mixes;
  // A grab matches the modifier state exactly, so each subset of the lock bits needs its own. With
  // Lock (0x02) and Num Lock (0x10), subsets 0 to 3 give the mixes 0x00, 0x02, 0x10 and 0x12.
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    std::uint16_t mix = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (subset & (1u << i)) mix |= locks[i];
    }
    lock_mixes.push_back(mix);
  }

  std::vector<Grab> grabs;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    const std::uint16_t mods = x_mods(e.keys.mods);
    std::set<xcb_keycode_t> codes;
    if (xcb_keycode_t* found = xcb_key_symbols_get_keycode(syms_, e.keys.keysym)) {
      for (xcb_keycode_t* c = found; *c != XCB_NO_SYMBOL; ++c) codes.insert(*c);
      std::free(found);
    }
    if (codes.empty()) {
      LOG.warning(QStringLiteral("Global hotkey %1 has no key on this keyboard; skipped").arg(e.text));
      continue;
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (const xcb_keycode_t code : codes) {
      for (const std::uint16_t mix : lock_mixes) {
        // All requests go out before any result is checked, which saves a round trip for each. Two
        // keycodes and four mixes make eight grabs.
        cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(mods | mix), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool taken = false;
    int other_error = 0;
    for (const xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* err = xcb_request_check(conn_, cookie)) {
        if (err->error_code == XCB_ACCESS) {
          taken = true;
        } else {
          other_error = err->error_code;
        }
        std::free(err);
      }
    }
    if (taken || other_error) {
      // Give back the mixes that did succeed, so the combination is not half ours.
      for (const xcb_keycode_t code : codes) {
        for (const std::uint16_t mix : lock_mixes) {
          xcb_ungrab_key(conn_, code, root_, static_cast<std::uint16_t>(mods | mix));
        }
      }
      if (taken) {
        LOG.warning(QStringLiteral("Global hotkey %1 is taken by another program; skipped").arg(e.text));
      } else {
        LOG.warning(
            QStringLiteral("Global hotkey %1 could not be grabbed (X error %2); skipped").arg(e.text).arg(other_error));
      }
      continue;
    }
    // Stored without lock bits, to compare with a state from which dispatch has removed them.
    for (const xcb_keycode_t code : codes) grabs.push_back(Grab{code, mods, i});
  }
  xcb_flush(conn_);
  {
    std::lock_guard lock(mutex_);
    // Replaced as a whole, so grabbed() sees either the previous round or this one, not a partial
    // list.
    grabs_ = std::move(grabs);
  }
  rounds_.fetch_add(1);
}

bool X11Listener::start(QString* error) {
  stop();
  int screen_number = 0;
  conn_ = xcb_connect(display_.isEmpty() ? nullptr : display_.constData(), &screen_number);
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
    if (error) {
      *error = QStringLiteral("cannot connect to the X server %1")
                   .arg(QString::fromLocal8Bit(display_.isEmpty() ? qgetenv("DISPLAY") : display_));
    }
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number && it.rem > 1; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  syms_ = xcb_key_symbols_alloc(conn_);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!syms_ || stop_fd_ < 0) {
    // The error text is made before stop(), whose own calls may change errno.
    if (error) *error = QStringLiteral("cannot set up the X11 hotkey listener: %1").arg(std::strerror(errno));
    stop();
    return false;
  }
  grab_all();
  // Set before the thread starts; set afterwards, it could overwrite the false left by a thread
  // that ended at once.
  listening_ = true;
  thread_ = std::thread(&X11Listener::run, this);
  // Succeeds even if every combination was skipped; grabbed() tells which ones are held.
  return true;
}

// Also cleans up after a start() that failed half-way: each resource is released only if it is
// there and then reset, so a repeated call does nothing more.
void X11Listener::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
      // The thread is stuck only if the eventfd is broken; there is no other way to wake it.
    }
    // The connection and key symbols may be freed only after the join, since the thread uses them
    // without a lock.
    thread_.join();
  }
  listening_ = false;
  if (conn_) {
    if (!xcb_connection_has_error(conn_)) {
      xcb_ungrab_key(conn_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
      // A round trip, so the keys are free for others once stop returns.
      std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    if (syms_) xcb_key_symbols_free(syms_);
    syms_ = nullptr;
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
  std::lock_guard lock(mutex_);
  grabs_.clear();
}

std::vector<QString> X11Listener::grabbed() const {
  std::lock_guard lock(mutex_);
  std::set<std::size_t> seen;
  std::vector<QString> out;
  for (const Grab& g : grabs_) {
    if (seen.insert(g.entry).second) out.push_back(entries_[g.entry].text);
  }
  return out;
}

void X11Listener::dispatch(const xcb_key_press_event_t* ev) {
  // Drops the bits for mouse buttons and the keyboard group, so a held button does not prevent a
  // match.
  std::uint16_t state = ev->state & MODIFIER_BITS;
  const Entry* hit = nullptr;
  {
    std::lock_guard lock(mutex_);
    // With Num Lock on 0x10, Control arrives as 0x14 and becomes 0x04, the form kept in the grabs.
    for (const std::uint16_t lock_mask : lock_masks_) state &= static_cast<std::uint16_t>(~lock_mask);
    // Two texts for the same keys: the later one wins, as with equal texts.
    for (const Grab& g : grabs_) {
      if (g.code == ev->detail && g.mods == state) hit = &entries_[g.entry];
    }
  }
  if (!hit) return;
  // An exception that left the thread function would end the whole program.
  try {
    // Runs on the listener thread with the mutex released, so the callback may call grabbed() but
    // must not call stop(), which would make the thread join itself.
    hit->callback();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("hotkey emit failed (suppressed)"), e);
  } catch (...) {
    LOG.error(QStringLiteral("hotkey emit failed (suppressed)"));
  }
}

void X11Listener::run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    bool remapped = false;
    // Empty xcb's queue before polling: a round trip, such as those in grab_all, may already have
    // read events into memory, and poll() would not report them.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const int type = ev->response_type & ~0x80;
      if (type == XCB_KEY_PRESS) {
        dispatch(reinterpret_cast<xcb_key_press_event_t*>(ev));
      } else if (type == XCB_MAPPING_NOTIFY) {
        auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
        if (m->request != XCB_MAPPING_POINTER) {
          xcb_refresh_keyboard_mapping(syms_, m);
          remapped = true;
        }
      }
      std::free(ev);
    }
    // A null event means either an empty queue or a lost connection; this tells them apart.
    if (xcb_connection_has_error(conn_)) {
      LOG.warning(QStringLiteral("The connection to the X server was lost; global hotkeys stopped"));
      break;
    }
    if (remapped) {
      // One new round for a burst of mapping changes.
      grab_all();
      LOG.info(QStringLiteral("Keyboard mapping changed; global hotkeys grabbed again"));
      // The new round waited for replies and may have queued events meanwhile, so go back to the
      // queue before polling.
      continue;
    }
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG.warning(QStringLiteral("Global hotkey listener stopped: %1").arg(std::strerror(errno)));
      break;
    }
    if (fds[1].revents) break;
  }
  listening_ = false;
}

}  // namespace

std::unique_ptr<X11HotkeyListener> make_x11_hotkey_listener(std::vector<GlobalHotkey> hotkeys,
                                                            const QByteArray& display, QString* error) {
  std::vector<Entry> entries;
  for (GlobalHotkey& h : hotkeys) {
    // One text that cannot be parsed refuses the whole list, whereas a combination that cannot be
    // grabbed is only skipped later.
    std::optional<HotkeyKeys> keys = parse_hotkey_text(h.text, error);
    if (!keys) return nullptr;
    // A later hotkey with the same text replaces the earlier one.
    bool replaced = false;
    for (Entry& e : entries) {
      if (e.text == h.text) {
        e.callback = std::move(h.callback);
        replaced = true;
      }
    }
    if (!replaced) entries.push_back(Entry{h.text, *keys, std::move(h.callback)});
  }
  return std::make_unique<X11Listener>(std::move(entries), display);
}

}  // namespace lumora::platform
