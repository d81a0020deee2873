/*
 * Grabs key combinations on the root window of the default X display and passes their presses and
 * releases to a handler. A facility first collects its grabs, then its start call launches a
 * thread that owns the reading of events, so adding is refused from then on. Requests whose errors
 * matter run with a recording error handler swapped in and are followed by a round trip before the
 * outcome is read. Two test aids use short-lived connections of their own to fake key strokes and
 * move the focus. Without X11 support the entry points just return an error.
 */
#include "platform/x11_global_shortcuts.hpp"

#if VORNE_HAVE_X11
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib's Status macro would shadow the project's Status type.
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace x11_shortcuts {
namespace {

// Xlib has one error handler for the whole process, so this is held from installing record_error
// until the previous handler is back; last_error is only meaningful within that span.
std::mutex error_mutex;
int last_error = 0;
// Returning lets the program go on, where Xlib's default handler would end it. If several requests
// fail, the last error code remains.
int record_error(Display*, XErrorEvent* e) {
  last_error = e->error_code;
  return 0;
}

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Space: return XK_space;
    case Key::Period: return XK_period;
    case Key::Comma: return XK_comma;
  }
  return NoSymbol;
}

// Lock and NumLock must not change what a combination means.
constexpr unsigned ignored_masks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// An event's state also carries lock and pointer button bits. Masking drops them: Super with
// NumLock arrives as Mod4Mask | Mod2Mask and is compared as Mod4Mask.
constexpr unsigned relevant_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11Facility final : public Facility {
 public:
  X11Facility(Display* display, Handler handler) : display_(display), handler_(std::move(handler)) {}

  // The order matters: the flag is set before the byte wakes the reader, and the reader is joined
  // before the pipe and the display it uses are closed. The handler must not destroy the facility,
  // as the thread would then join itself.
  ~X11Facility() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    XCloseDisplay(display_);
  }

  Status add(const Combo& combo) override {
    if (started_) return fail("shortcuts cannot be added after start");
    KeyCode code = XKeysymToKeycode(display_, keysym_of(combo.key));
    if (code == 0) return fail("the key has no key code on this display");
    unsigned mods = (combo.super ? Mod4Mask : 0) | (combo.shift ? ShiftMask : 0);
    Window root = DefaultRootWindow(display_);
    int error = 0;
    {
      std::lock_guard lock(error_mutex);
      // Errors of earlier requests go to the previous handler here, so only the grabs below can
      // set last_error.
      XSync(display_, False);
      last_error = 0;
      auto previous = XSetErrorHandler(record_error);
      // X matches modifiers exactly, so Super+Space takes four grabs: plain, with Lock, with
      // NumLock and with both.
      for (unsigned extra : ignored_masks) XGrabKey(display_, code, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
      // Grabs are only queued until this round trip, which brings their errors in while
      // record_error is still installed.
      XSync(display_, False);
      XSetErrorHandler(previous);
      error = last_error;
    }
    if (error != 0) {
      // One refused variant fails the whole combination, so those that were granted are given
      // back.
      for (unsigned extra : ignored_masks) XUngrabKey(display_, code, mods | extra, root);
      XSync(display_, False);
      if (error == BadAccess) return fail("the key combination is already grabbed by another client");
      char text[256] = {};
      XGetErrorText(display_, error, text, sizeof text);
      return fail(std::string("X refused the grab: ") + text);
    }
    grabs_.push_back({code, mods, combo});
    return {};
  }

  void start() override {
    if (started_) return;
    started_ = true;
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    reader_ = std::thread([this] { read_events(); });
  }

 private:
  struct Grab {
    KeyCode code;
    unsigned mods;
    Combo combo;
  };

  void read_events() {
    int fd = ConnectionNumber(display_);
    while (!stop_) {
      // Events already in Xlib's queue do not make the socket readable, so the queue is emptied
      // before poll sleeps without a timeout.
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        unsigned mods = event.xkey.state & relevant_mask;
        for (const auto& g : grabs_) {
          if (g.code == event.xkey.keycode && g.mods == mods) handler_(g.combo, event.type == KeyPress);
        }
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    }
  }

  Display* display_;
  Handler handler_;
  // The reader thread goes through this without a lock, which holds because add changes it only
  // before start.
  std::vector<Grab> grabs_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  int wake_[2] = {-1, -1};
};

}  // namespace

Result<std::unique_ptr<Facility>> open(Handler handler) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no X display is reachable");
  // Held keys repeat as release/press pairs unless detectable auto-repeat is on.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  return std::unique_ptr<Facility>(new X11Facility(display, std::move(handler)));
}

// Every name is resolved before the first press, so an unknown one leaves no key held down.
// Releases run backwards: Super_L, period becomes Super down, period down, period up, Super up.
Status press_for_test(const std::string& name, const std::vector<std::string>& keysyms) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return fail("cannot open display " + name);
  std::vector<KeyCode> codes;
  for (auto& k : keysyms) {
    KeySym sym = XStringToKeysym(k.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      XCloseDisplay(display);
      return fail("no key code for " + k);
    }
    codes.push_back(code);
  }
  for (auto code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

namespace {

// Searches depth first, testing a window's title before its children, and returns 0 when nothing
// matches. depth counts the levels below the direct children: 2 from the root reaches its
// great-grandchildren.
Window find_viewable(Display* display, Window under, const std::string& title, int depth) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &name) && name && title == name &&
        XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
    if (!found && depth > 0) found = find_viewable(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

Status focus_for_test(const std::string& name, const std::string& title) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return fail("cannot open display " + name);
  // A window can vanish while the tree is walked: its error is recorded, not fatal, and the walk
  // goes on without it.
  Window w = 0;
  {
    std::lock_guard lock(error_mutex);
    auto previous = XSetErrorHandler(record_error);
    w = find_viewable(display, DefaultRootWindow(display), title, 2);
    if (w) XSetInputFocus(display, w, RevertToParent, CurrentTime);
    // An error from the focus request must arrive before the previous handler is restored.
    XSync(display, False);
    XSetErrorHandler(previous);
  }
  XCloseDisplay(display);
  if (!w) return fail("no viewable window titled " + title);
  return {};
}

}  // namespace x11_shortcuts

#else

namespace x11_shortcuts {
Result<std::unique_ptr<Facility>> open(Handler) { return fail("X11 is not available in this build"); }
Status press_for_test(const std::string&, const std::vector<std::string>&) {
  return fail("X11 is not available in this build");
}
Status focus_for_test(const std::string&, const std::string&) { return fail("X11 is not available in this build"); }
}  // namespace x11_shortcuts

#endif
