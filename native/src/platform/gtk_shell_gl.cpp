// Whether the display draws OpenGL in software (llvmpipe and its kin, as in a VM, a remote
// desktop or Xvfb). There the page's compositor redraws the whole window on the processor for
// every frame, so one caret blink or one frame of an animation costs more than a whole software
// repaint of what changed; the window then draws without compositing.
//
// Making a GL context costs 100 to 200 ms (the driver loads and compiles), so on X11 the question
// is asked on a thread of its own over a connection of its own, started before the toolkit opens
// the display, and the answer is taken only when the page is about to load: the window is mapped
// meanwhile. Elsewhere the toolkit's own context answers, on the main thread.
#include <epoxy/gl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>

#include "platform/gtk_shell_internal.hpp"

// After everything else: Xlib's macros (None, True, Bool) would spoil later headers.
#if VORNE_PROBE_GLX
#include <X11/Xlib.h>
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#endif

namespace gtk_shell {
namespace {

bool renderer_is_software(const std::string& renderer) {
  static constexpr std::array<const char*, 5> names = {"llvmpipe", "softpipe", "swrast", "Software Rasterizer",
                                                       "SWR"};
  for (const char* n : names)
    if (renderer.find(n) != std::string::npos) return true;
  return false;
}

// The renderer's name, or nothing when no context could be made (with why in `error`).
using Answer = std::pair<std::optional<std::string>, std::string>;

// A throw-away GL context of a window that is never shown, made by the toolkit (GTK paints a
// window through GL once one was made for it). Main thread only.
Answer ask_toolkit() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  Answer answer;
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    answer.first = text ? text : "";
    gdk_gl_context_clear_current();
  } else {
    answer.second = error ? error->message : "unknown";
  }
  if (error) g_error_free(error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(probe);
  return answer;
}

#if VORNE_PROBE_GLX
// The same question through GLX, which is what the toolkit uses on X11, over a private
// connection: a context current on an unmapped window. Any thread.
Answer ask_glx() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {std::nullopt, "the display could not be opened"};
  Answer answer{std::nullopt, "no GLX"};
  int base_error = 0, base_event = 0;
  if (glXQueryExtension(d, &base_error, &base_event)) {
    const int attrs[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_DOUBLEBUFFER, True,
                         None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(d, DefaultScreen(d), attrs, &count);
    XVisualInfo* visual = configs && count > 0 ? glXGetVisualFromFBConfig(d, configs[0]) : nullptr;
    GLXContext ctx = visual ? glXCreateNewContext(d, configs[0], GLX_RGBA_TYPE, nullptr, True) : nullptr;
    answer.second = "no GLX context";
    if (ctx) {
      XSetWindowAttributes wa{};
      ::Window root = RootWindow(d, visual->screen);
      wa.colormap = XCreateColormap(d, root, visual->visual, AllocNone);
      ::Window w = XCreateWindow(d, root, 0, 0, 1, 1, 0, visual->depth, InputOutput, visual->visual, CWColormap, &wa);
      if (glXMakeCurrent(d, w, ctx)) {
        const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        answer.first = text ? text : "";
        glXMakeCurrent(d, None, nullptr);
      }
      glXDestroyContext(d, ctx);
      XDestroyWindow(d, w);
      XFreeColormap(d, wa.colormap);
    }
    if (visual) XFree(visual);
    if (configs) XFree(configs);
  }
  XCloseDisplay(d);
  return answer;
}
#endif

std::optional<std::future<Answer>>& pending() {
  static std::optional<std::future<Answer>> p;
  return p;
}

}  // namespace

void start_software_probe() {
#if VORNE_PROBE_GLX
  // Only where the toolkit will open the X display itself (it prefers Wayland when it can).
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  const char* backend = std::getenv("GDK_BACKEND");
  bool x11 = set("DISPLAY") && (backend && *backend ? std::strncmp(backend, "x11", 3) == 0 : !set("WAYLAND_DISPLAY"));
  if (x11) pending() = std::async(std::launch::async, ask_glx);
#endif
}

bool draws_in_software() {
  static std::optional<bool> decided;
  if (decided) return *decided;
  Answer answer;
#if VORNE_PROBE_GLX
  if (pending() && GDK_IS_X11_DISPLAY(gdk_display_get_default())) answer = pending()->get();
  else
#endif
    answer = ask_toolkit();
  pending().reset();
  if (!answer.first)
    std::fprintf(stderr, "[app] no OpenGL for the window (%s): drawing without compositing\n", answer.second.c_str());
  decided = !answer.first || renderer_is_software(*answer.first);
  return *decided;
}

}  // namespace gtk_shell
