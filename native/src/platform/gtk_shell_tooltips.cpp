// The page's tooltips are the toolkit's, shown for the element WebKit last found under the pointer.
// That element may be gone by the time the tooltip shows (a click minimized its window, opened a
// dialog over it, or a menu under it), and WebKit looks again only when the pointer moves: so
// after a press of a button or a key no tooltip shows until the pointer has moved.
#include "platform/gtk_shell_internal.hpp"

#include <cmath>

namespace gtk_shell {
namespace {

struct TooltipHold {
  bool held = false;
  double x = NAN;  // where the pointer was held; NAN: any move lets go
  double y = NAN;
};

TooltipHold& hold() {
  static TooltipHold h;
  return h;
}

// A press is rarely perfectly still; a pointer that moves this far has really moved on.
constexpr double MOVE_PX = 3;

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer) {
  hold() = {true, e->x_root, e->y_root};
  return FALSE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer) {
  hold() = {true, NAN, NAN};
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* e, gpointer) {
  auto& h = hold();
  if (h.held && !(std::abs(e->x_root - h.x) < MOVE_PX && std::abs(e->y_root - h.y) < MOVE_PX)) h.held = false;
  return FALSE;
}

gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (!hold().held) return FALSE;
  // WebKit's own handler would answer with the text of the element found before the press.
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

}  // namespace

void guard_tooltips(GtkWidget* view) {
  gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

}  // namespace gtk_shell
