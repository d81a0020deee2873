// vorne-xdnd-drag TITLE URI...: drags a text/uri-list onto the middle of the top-level
// window named TITLE on $DISPLAY, as a file manager would over XDND, and waits until the
// target says it finished. Prints one line per protocol step on stderr; exit 0 when the
// target finished the drop, 1 otherwise. Xlib only, for the desktop's tests.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

Display* dpy;
Atom a_aware, a_enter, a_position, a_status, a_drop, a_finished, a_leave, a_selection, a_copy, a_uri_list,
    a_targets, a_stamp;

long version_of(Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long version = -1;
  if (XGetWindowProperty(dpy, w, a_aware, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
          Success &&
      data && n == 1 && format == 32)
    version = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  return version;
}

// The mapped top-level window with this title that takes drops.
Window find_target(const std::string& title) {
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return None;
  for (unsigned i = 0; i < count && found == None; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
        XFetchName(dpy, children[i], &name) && name && title == name && version_of(children[i]) >= 3)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

void send(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy, target, False, NoEventMask, &e);
  XFlush(dpy);
}

// Answers the target's request for the dragged data (or for the list of targets).
void answer_request(const XSelectionRequestEvent& req, const std::string& uri_list) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = req.display;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.time = req.time;
  reply.xselection.property = None;
  Atom property = req.property != None ? req.property : req.target;
  if (req.target == a_uri_list) {
    XChangeProperty(dpy, req.requestor, property, a_uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uri_list.data()), int(uri_list.size()));
    reply.xselection.property = property;
  } else if (req.target == a_targets) {
    Atom list[] = {a_targets, a_uri_list};
    XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list), 2);
    reply.xselection.property = property;
  }
  char* name = XGetAtomName(dpy, req.target);
  std::fprintf(stderr, "[xdnd] data requested as %s\n", name ? name : "?");
  if (name) XFree(name);
  XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

// Waits for a client message of `type` while serving data requests; false at the limit.
bool wait_for(Atom type, XClientMessageEvent& out, const std::string& uri_list, int seconds) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == SelectionRequest) answer_request(e.xselectionrequest, uri_list);
      if (e.type == ClientMessage && e.xclient.message_type == type) {
        out = e.xclient;
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, int(std::min<long>(left, 200)));
  }
}

// A server timestamp, from a property change on our own window.
Time server_time(Window w) {
  XSelectInput(dpy, w, PropertyChangeMask);
  unsigned char zero = 0;
  XChangeProperty(dpy, w, a_stamp, XA_STRING, 8, PropModeAppend, &zero, 0);
  for (;;) {
    XEvent e;
    XWindowEvent(dpy, w, PropertyChangeMask, &e);
    if (e.type == PropertyNotify && e.xproperty.atom == a_stamp) return e.xproperty.time;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: vorne-xdnd-drag TITLE URI...\n", stderr);
    return 2;
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("[xdnd] cannot open the display\n", stderr);
    return 1;
  }
  a_aware = XInternAtom(dpy, "XdndAware", False);
  a_enter = XInternAtom(dpy, "XdndEnter", False);
  a_position = XInternAtom(dpy, "XdndPosition", False);
  a_status = XInternAtom(dpy, "XdndStatus", False);
  a_drop = XInternAtom(dpy, "XdndDrop", False);
  a_finished = XInternAtom(dpy, "XdndFinished", False);
  a_leave = XInternAtom(dpy, "XdndLeave", False);
  a_selection = XInternAtom(dpy, "XdndSelection", False);
  a_copy = XInternAtom(dpy, "XdndActionCopy", False);
  a_uri_list = XInternAtom(dpy, "text/uri-list", False);
  a_targets = XInternAtom(dpy, "TARGETS", False);
  a_stamp = XInternAtom(dpy, "_VORNE_XDND_STAMP", False);

  std::string uri_list;
  for (int i = 2; i < argc; ++i) uri_list += std::string(argv[i]) + "\r\n";

  Window target = find_target(argv[1]);
  if (target == None) {
    std::fprintf(stderr, "[xdnd] no drop target named %s\n", argv[1]);
    return 1;
  }
  long version = std::min(5L, version_of(target));
  Window root = DefaultRootWindow(dpy);
  Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  Time now = server_time(source);
  XSetSelectionOwner(dpy, a_selection, source, now);
  if (XGetSelectionOwner(dpy, a_selection) != source) {
    std::fputs("[xdnd] could not own the drag selection\n", stderr);
    return 1;
  }

  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, target, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(dpy, target, root, attrs.width / 2, attrs.height / 2, &x, &y, &child);

  send(target, a_enter, long(source), version << 24, long(a_uri_list), None, None);
  std::fprintf(stderr, "[xdnd] enter version %ld\n", version);
  XClientMessageEvent status{};
  bool accepted = false;
  // Targets often answer the first position before they know the data; a few moves settle it.
  // Then the pointer goes on moving a little, as a hand does, so that the page inside the target
  // has seen the drag over it before the drop (a web view answers for its page asynchronously).
  int settled = 0;
  for (int move = 0; move < 20 && settled < 8; ++move) {
    // Back and forth by one pixel, ending on the centre, where the drop lands.
    int at = x + (move % 2 == 0 ? 1 : 0);
    if (settled == 7) at = x;
    send(target, a_position, long(source), 0, long(at) << 16 | long(y), long(now), long(a_copy));
    if (!wait_for(a_status, status, uri_list, 10)) {
      std::fputs("[xdnd] no status from the target\n", stderr);
      send(target, a_leave, long(source), 0, 0, 0, 0);
      return 1;
    }
    accepted = status.data.l[1] & 1;
    if (accepted) ++settled;
  }
  std::fprintf(stderr, "[xdnd] status accepted=%d\n", accepted ? 1 : 0);
  if (!accepted) {
    send(target, a_leave, long(source), 0, 0, 0, 0);
    return 1;
  }
  send(target, a_drop, long(source), 0, long(now), 0, 0);
  std::fputs("[xdnd] dropped\n", stderr);
  XClientMessageEvent finished{};
  if (!wait_for(a_finished, finished, uri_list, 20)) {
    std::fputs("[xdnd] the target never finished\n", stderr);
    return 1;
  }
  std::fprintf(stderr, "[xdnd] finished accepted=%ld\n", version >= 5 ? (finished.data.l[1] & 1) : 1L);
  XCloseDisplay(dpy);
  return 0;
}
