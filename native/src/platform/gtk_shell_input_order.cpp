// Keys stay behind the press before them. WebKit hands a press to the page only once the page has
// answered for the pointer event before it, while keys go at once; on a busy machine the first
// keys typed right after a click into a text field reached the element focused before the click
// (a letter typed into the file in the editor instead of the chat box). So from a button press
// until the page has seen it, key events wait here, and then go to WebKit in their order.
#include <deque>

#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

// A press the page never reports (one on a scrollbar, or on a page still loading) holds keys no
// longer than this; a busy page may take most of it to take the press.
constexpr guint LONGEST_HOLD_MS = 1500;

struct InputOrder {
  GtkWidget* view = nullptr;
  int presses = 0;  // presses WebKit was given that the page has not reported yet
  guint timer = 0;
  bool replaying = false;
  std::deque<GdkEvent*> keys;
};

InputOrder& order() {
  static InputOrder o;
  return o;
}

void release() {
  auto& o = order();
  o.presses = 0;
  if (o.timer) {
    g_source_remove(o.timer);
    o.timer = 0;
  }
  o.replaying = true;
  while (!o.keys.empty()) {
    GdkEvent* e = o.keys.front();
    o.keys.pop_front();
    gtk_widget_event(o.view, e);
    gdk_event_free(e);
  }
  o.replaying = false;
}

gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer) {
  if (e->type != GDK_BUTTON_PRESS) return FALSE;
  auto& o = order();
  ++o.presses;
  if (o.timer) g_source_remove(o.timer);
  o.timer = g_timeout_add(LONGEST_HOLD_MS, +[](gpointer) -> gboolean {
    order().timer = 0;
    release();
    return G_SOURCE_REMOVE;
  }, nullptr);
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  auto& o = order();
  if (o.replaying || (o.presses == 0 && o.keys.empty())) return FALSE;
  o.keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(e)));
  return TRUE;
}

void on_press_seen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  auto& o = order();
  if (o.presses > 0 && --o.presses == 0) release();
}

}  // namespace

void keep_keys_behind_presses(WebKitUserContentManager* content, GtkWidget* view) {
  order().view = view;
  g_signal_connect(content, "script-message-received::vornePress", G_CALLBACK(on_press_seen), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vornePress");
  WebKitUserScript* script = webkit_user_script_new(
      "addEventListener('pointerdown', () => webkit.messageHandlers.vornePress.postMessage(0), true);",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), nullptr);
}

}  // namespace gtk_shell
