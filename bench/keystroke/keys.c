// Keystroke to screen: sends one key at a time through XTest to the window of each target in turn
// and times the first frame in which the target's watched region of the screen changes, then waits
// for it to settle. Taking the targets in turn, key by key, gives them the same machine: a busy
// moment of a shared one falls on both. Every LINE letters an untimed Return starts a new line,
// so that the text never scrolls sideways.
// Usage: keys KEYS WARMUP TARGET...
// A target is DISPLAY,X,Y,W,H,CLICK_X,CLICK_Y,VIEW_W,VIEW_H: the region and the click in page
// coordinates, the page's view of VIEW_W x VIEW_H lying at the bottom right of the largest
// top-level window of that display. Prints a line per measured key: microseconds per target, or -1
// where nothing changed within the time limit.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#define SETTLE_US 300000  // no change for this long: the key's work is done
#define LIMIT_US 3000000  // a key that changes nothing for this long is counted as lost
#define LINE 15
#define MAX_TARGETS 4

typedef struct {
  Display* dpy;
  XImage* img;
  XShmSegmentInfo shm;
  int x, y;  // the region's top left on the screen
  size_t bytes;
  char* prev;  // what the region showed before the key
} Target;

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static void grab(Target* t) { XShmGetImage(t->dpy, DefaultRootWindow(t->dpy), t->img, t->x, t->y, AllPlanes); }

// Waits until no target's region has changed for SETTLE_US; each `prev` ends holding what it shows.
static void settle(Target* ts, int n) {
  long long still = now_us();
  for (int j = 0; j < n; j++) {
    grab(&ts[j]);
    memcpy(ts[j].prev, ts[j].img->data, ts[j].bytes);
  }
  while (now_us() - still < SETTLE_US) {
    usleep(2000);
    for (int j = 0; j < n; j++) {
      grab(&ts[j]);
      if (memcmp(ts[j].prev, ts[j].img->data, ts[j].bytes)) {
        memcpy(ts[j].prev, ts[j].img->data, ts[j].bytes);
        still = now_us();
      }
    }
  }
}

static void key(Display* dpy, KeySym sym) {
  KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  XFlush(dpy);
}

// The application's window: the largest mapped top-level one (menus and tooltips are smaller).
static Window main_window(Display* dpy, int* x, int* y, int* w, int* h) {
  Window root = DefaultRootWindow(dpy), r, p, *kids = NULL, best = None;
  unsigned n = 0;
  long area = 0;
  XQueryTree(dpy, root, &r, &p, &kids, &n);
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || a.class != InputOutput) continue;
    if ((long)a.width * a.height > area) {
      area = (long)a.width * a.height;
      best = kids[i];
      *w = a.width;
      *h = a.height;
    }
  }
  XFree(kids);
  Window child;
  if (best != None) XTranslateCoordinates(dpy, best, root, 0, 0, x, y, &child);
  return best;
}

static int open_target(Target* t, const char* spec) {
  char name[64];
  int a[8];
  if (sscanf(spec, "%63[^,],%d,%d,%d,%d,%d,%d,%d,%d", name, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7]) != 9) {
    fprintf(stderr, "keys: bad target %s\n", spec);
    return 0;
  }
  int ev, er, maj, min;
  t->dpy = XOpenDisplay(name);
  if (!t->dpy || !XTestQueryExtension(t->dpy, &ev, &er, &maj, &min) || !XShmQueryExtension(t->dpy)) {
    fprintf(stderr, "keys: no display %s with XTest and MIT-SHM\n", name);
    return 0;
  }
  int wx, wy, ww, wh;
  Window win = main_window(t->dpy, &wx, &wy, &ww, &wh);
  if (win == None) {
    fprintf(stderr, "keys: no window on %s\n", name);
    return 0;
  }
  int ox = wx + ww - a[6], oy = wy + wh - a[7];
  t->x = ox + a[0];
  t->y = oy + a[1];

  Screen* s = DefaultScreenOfDisplay(t->dpy);
  t->img = XShmCreateImage(t->dpy, DefaultVisualOfScreen(s), DefaultDepthOfScreen(s), ZPixmap, NULL, &t->shm, a[2], a[3]);
  t->bytes = (size_t)t->img->bytes_per_line * a[3];
  t->shm.shmid = shmget(IPC_PRIVATE, t->bytes, IPC_CREAT | 0600);
  t->shm.shmaddr = t->img->data = shmat(t->shm.shmid, NULL, 0);
  t->shm.readOnly = False;
  XShmAttach(t->dpy, &t->shm);
  XSync(t->dpy, False);
  shmctl(t->shm.shmid, IPC_RMID, NULL);
  t->prev = malloc(t->bytes);

  // No window manager: give the window the keyboard and click where the typing goes, then move the
  // pointer off the region, so that no hover effect lands in it.
  XRaiseWindow(t->dpy, win);
  XSetInputFocus(t->dpy, win, RevertToPointerRoot, CurrentTime);
  XTestFakeMotionEvent(t->dpy, -1, ox + a[4], oy + a[5], CurrentTime);
  XTestFakeButtonEvent(t->dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(t->dpy, 1, False, CurrentTime);
  XSync(t->dpy, False);
  usleep(300000);
  XTestFakeMotionEvent(t->dpy, -1, wx + ww - 1, wy, CurrentTime);
  XSync(t->dpy, False);
  return 1;
}

// One key into target j once all have settled: the time to the first change of its region, or -1.
static long long time_key(Target* ts, int n, int j, KeySym sym) {
  settle(ts, n);
  Target* t = &ts[j];
  long long t0 = now_us();
  key(t->dpy, sym);
  while (now_us() - t0 < LIMIT_US) {
    grab(t);
    if (memcmp(t->prev, t->img->data, t->bytes)) return now_us() - t0;
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc - 3 > MAX_TARGETS) {
    fprintf(stderr, "usage: keys KEYS WARMUP TARGET...\n");
    return 2;
  }
  int keys = atoi(argv[1]), warmup = atoi(argv[2]), n = argc - 3;
  Target targets[MAX_TARGETS];
  for (int j = 0; j < n; j++)
    if (!open_target(&targets[j], argv[j + 3])) return 1;

  // Letters of a sentence, so that the text grows as typing does.
  static const char text[] = "thequickbrownfoxjumpsoverthelazydog";
  for (int i = 0; i < warmup + keys; i++) {
    KeySym sym = XK_a + (text[i % (sizeof text - 1)] - 'a');
    for (int j = 0; j < n; j++) {
      if (i && i % LINE == 0) {
        settle(targets, n);
        key(targets[j].dpy, XK_Return);
      }
      long long took = time_key(targets, n, j, sym);
      if (i >= warmup) printf("%s%lld", j ? " " : "", took);
    }
    if (i >= warmup) printf("\n");
    fflush(stdout);
  }
  for (int j = 0; j < n; j++) {
    XShmDetach(targets[j].dpy, &targets[j].shm);
    shmdt(targets[j].shm.shmaddr);
    XCloseDisplay(targets[j].dpy);
  }
  return 0;
}
