// The window's own word on a page that has stopped answering. The page cannot say it is stuck, so
// the toolkit draws a notice over it: the page may be waited for or loaded again. It goes as soon
// as the page answers.
#include "platform/gtk_shell.hpp"

#if VORNE_HAVE_WEBKIT
#include <cstdio>
#include <string>

#include "core/app_config.hpp"
#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

// After Wait, the notice shows again only once the page has been silent this much longer.
constexpr gint64 WAIT_AGAIN_SECONDS = 20;

struct Notice {
  GtkWidget* card = nullptr;
  bool shown = false;
  bool placed = false;   // its place was told since it was shown
  gint64 waited_at = 0;  // when Wait was pressed, during this silence; 0: not pressed
};

Notice& notice() {
  static Notice n;
  return n;
}

constexpr const char* DETAIL =
    "The desktop has stopped answering. Wait for it to finish what it is doing, or reload it: the recovery "
    "copies of unsaved notes and files are kept and offered again after the reload.";

void hide() {
  auto& n = notice();
  if (!n.shown) return;
  n.shown = false;
  gtk_widget_hide(n.card);
}

// Where the notice lies on the screen, once it has its place, for whoever watches the log.
void on_allocated(GtkWidget* card, GdkRectangle* a, gpointer) {
  auto& n = notice();
  if (!n.shown || n.placed || !gtk_widget_get_mapped(card)) return;
  n.placed = true;
  GtkWidget* top = gtk_widget_get_toplevel(card);
  int x = 0, y = 0, ox = 0, oy = 0;
  if (!gtk_widget_translate_coordinates(card, top, 0, 0, &x, &y)) return;
  if (GdkWindow* w = gtk_widget_get_window(top)) gdk_window_get_origin(w, &ox, &oy);
  std::fprintf(stderr, "[app] the not-responding notice is shown at %d %d %d %d\n", ox + x, oy + y, a->width,
               a->height);
  std::fflush(stderr);
}

GtkWidget* button(const char* label, void (*clicked)()) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_can_default(b, FALSE);
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer f) { reinterpret_cast<void (*)()>(f)(); }),
                   reinterpret_cast<gpointer>(clicked));
  return b;
}

}  // namespace

GtkWidget* stall_overlay(GtkWidget* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);

  auto& n = notice();
  n.card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_name(n.card, "vorne-not-responding");
  gtk_widget_set_halign(n.card, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(n.card, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(n.card, 440, -1);
  static GtkCssProvider* style = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        p,
        "#vorne-not-responding { background: #202228; color: #e8e9ee; border: 1px solid #4a4d57;"
        "  border-radius: 12px; padding: 20px 22px 18px; box-shadow: 0 10px 30px rgba(0,0,0,0.55); }"
        "#vorne-not-responding .title { font-weight: bold; font-size: 15pt; }"
        "#vorne-not-responding .detail { color: #b9bcc6; }"
        "#vorne-not-responding button:focus { outline: 2px solid #3fc8dc; outline-offset: -4px; }",
        -1, nullptr);
    return p;
  }();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* title = gtk_label_new((std::string(app_config::PRODUCT_NAME) + " is not responding").c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
  gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
  GtkWidget* detail = gtk_label_new(DETAIL);
  gtk_style_context_add_class(gtk_widget_get_style_context(detail), "detail");
  gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(detail), 52);
  gtk_label_set_xalign(GTK_LABEL(detail), 0.0f);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  gtk_widget_set_margin_top(row, 6);
  // Wait leaves the page to finish; Reload ends its process and loads it again.
  gtk_box_pack_end(GTK_BOX(row), button("Reload", [] {
                     hide();
                     std::fputs("[app] reloading the page at the user's word\n", stderr);
                     std::fflush(stderr);
                     reload_stalled_page();
                   }),
                   FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(row), button("Wait", [] {
                     notice().waited_at = g_get_monotonic_time();
                     hide();
                   }),
                   FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(n.card), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(n.card), detail, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(n.card), row, FALSE, FALSE, 0);
  gtk_widget_show_all(n.card);
  gtk_widget_set_no_show_all(n.card, TRUE);
  gtk_widget_hide(n.card);
  g_signal_connect(n.card, "size-allocate", G_CALLBACK(on_allocated), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), n.card);
  return overlay;
}

void page_silent_for(gint64 silent_us) {
  auto& n = notice();
  if (!n.card) return;
  const int seconds = int(silent_us / G_USEC_PER_SEC);
  if (seconds < PAGE_STALL_SECONDS) return;
  if (n.waited_at && g_get_monotonic_time() - n.waited_at < WAIT_AGAIN_SECONDS * G_USEC_PER_SEC) return;
  n.waited_at = 0;
  if (n.shown) return;
  n.shown = true;
  n.placed = false;
  std::fprintf(stderr, "[app] the page has not answered for %d s; the window says it is not responding\n", seconds);
  std::fflush(stderr);
  gtk_widget_show(n.card);
}

void page_answers() {
  auto& n = notice();
  n.waited_at = 0;
  if (!n.shown) return;
  hide();
  std::fputs("[app] the page answers again; the not-responding notice is gone\n", stderr);
  std::fflush(stderr);
}

}  // namespace gtk_shell
#endif
