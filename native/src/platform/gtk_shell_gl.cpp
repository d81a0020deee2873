// Whether the display draws OpenGL in software (llvmpipe and its kin, as in a VM, a remote
// desktop or Xvfb). There the page's compositor redraws the whole window on the processor for
// every frame, so one caret blink or one frame of an animation costs more than a whole software
// repaint of what changed; the window then draws without compositing.
#include <epoxy/gl.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

bool renderer_is_software(const std::string& renderer) {
  static constexpr std::array<const char*, 5> names = {"llvmpipe", "softpipe", "swrast", "Software Rasterizer",
                                                       "SWR"};
  for (const char* n : names)
    if (renderer.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

// Asks a throw-away GL context of a window that is never shown (GTK paints a window through GL
// once one was made for it); no context at all also means software.
bool draws_in_software() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  std::string renderer;
  bool usable = gl && gdk_gl_context_realize(gl, &error);
  if (usable) {
    gdk_gl_context_make_current(gl);
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    renderer = text ? text : "";
    gdk_gl_context_clear_current();
  } else {
    std::fprintf(stderr, "[app] no OpenGL for the window (%s): drawing without compositing\n",
                 error ? error->message : "unknown");
  }
  if (error) g_error_free(error);
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(probe);
  return !usable || renderer_is_software(renderer);
}

}  // namespace gtk_shell
