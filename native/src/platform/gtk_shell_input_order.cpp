// Keys and presses reach the page in the order they were made. WebKit hands a press to the page
// only once the page has answered for the pointer event before it, and a key only once it has
// answered for the key before it, each queue on its own; on a busy machine one overtook the other:
// the first keys typed right after a click into a text field reached the element focused before
// the click (a letter typed into the file in the editor instead of the chat box), and the last
// keys typed before a click into another note landed in that note's title. So from a button press
// until the page has seen it, key events wait here; from a key until the page has seen it, a button
// press waits here (with the pointer events after it); then they go to WebKit in their order.
#include <cstdlib>
#include <deque>
#include <memory>

#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

// A press the page never reports (a press on a scrollbar) must not hold the keys after it for
// ever. After this long without its report the page is asked to run a script: the answer comes
// after the page has handled what it was given before (the press among it), however busy it is,
// and a press still unreported then never will be.
constexpr guint PRESS_UNSEEN_MS = 1500;
// A press behind keys waits until the page has reported every one of them, however long a busy
// page takes: were it let go earlier, it would overtake the keys still on their way. Only a page
// that reports nothing at all for this long (hung, which the stall watch deals with) lets it go.
// VORNE_TEST_PAGE_SILENT_MS sets another limit, so that a test sees a press that waited for it.
guint page_silent_ms() {
  static const guint ms = [] {
    const char* v = std::getenv("VORNE_TEST_PAGE_SILENT_MS");
    return v && *v ? static_cast<guint>(std::strtoul(v, nullptr, 10)) : 10000u;
  }();
  return ms;
}

struct InputOrder {
  GtkWidget* view = nullptr;
  int presses = 0;  // presses WebKit was given that the page has not reported yet
  int keys = 0;     // key presses WebKit was given that the page has not reported yet
  guint timer = 0;
  bool asking = false;      // the page was asked whether it has handled the presses before
  unsigned long given = 0;  // presses given to WebKit so far
  bool replaying = false;
  const GdkEvent* from_queue = nullptr;  // the event the window system delivered, while it is handed on
  std::deque<GdkEvent*> held;
};

InputOrder& order() {
  static InputOrder o;
  return o;
}

bool is_key(const GdkEvent* e) { return e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE; }

// Whether `e` may go to WebKit now, or must wait for the page to see what went before it.
bool may_go(const InputOrder& o, const GdkEvent* e) {
  if (is_key(e)) return o.presses == 0;
  if (e->type == GDK_BUTTON_PRESS) return o.keys == 0;
  return true;
}

// What WebKit is given is counted until the page reports it.
void count(InputOrder& o, const GdkEvent* e) {
  if (e->type == GDK_KEY_PRESS) {
    ++o.keys;
  } else if (e->type == GDK_BUTTON_PRESS) {
    ++o.presses;
    ++o.given;
  }
}

void drain();

// Asks the page to answer once it has handled everything given to it so far; the presses given
// before the question that it has not reported by then it never will.
void ask_page(InputOrder& o) {
  if (o.asking) return;
  o.asking = true;
  auto* asked = new unsigned long(o.given);
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(o.view), "0", -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<unsigned long> asked(static_cast<unsigned long*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        auto& o = order();
        o.asking = false;
        // Presses given after the question may still be on their way.
        const unsigned long later = o.given - *asked;
        if (static_cast<unsigned long>(o.presses) > later) o.presses = static_cast<int>(later);
        drain();
      },
      asked);
}

void stop_timer(InputOrder& o) {
  if (o.timer) {
    g_source_remove(o.timer);
    o.timer = 0;
  }
}

void arm(InputOrder& o);

// Gives WebKit the held events that may go now, in order, up to the first that must still wait.
void drain() {
  auto& o = order();
  o.replaying = true;
  while (!o.held.empty() && may_go(o, o.held.front())) {
    GdkEvent* e = o.held.front();
    o.held.pop_front();
    count(o, e);
    gtk_widget_event(o.view, e);
    gdk_event_free(e);
  }
  o.replaying = false;
  arm(o);
}

// What is waited for is given up on only after the page has been silent about it for its limit:
// the first held event is a key waiting for presses, or a press waiting for keys (what may go is
// never left first in line); with nothing held, a press given to WebKit may still be unreported.
void arm(InputOrder& o) {
  stop_timer(o);
  guint limit = 0;
  if (!o.held.empty()) limit = is_key(o.held.front()) ? PRESS_UNSEEN_MS : page_silent_ms();
  else if (o.presses > 0) limit = PRESS_UNSEEN_MS;
  if (!limit) return;
  o.timer = g_timeout_add(limit, +[](gpointer) -> gboolean {
    auto& o = order();
    o.timer = 0;
    if (!o.held.empty() && !is_key(o.held.front())) {
      o.keys = 0;
      drain();
    } else {
      ask_page(o);
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// A document that goes (the page loaded again, its process ended) reports nothing of what it was
// given; what waited for it goes to the next one.
void forget_page() {
  auto& o = order();
  o.presses = 0;
  o.keys = 0;
  drain();
}

// Every event from the window system passes here on its way to the widgets, so a key press that
// reaches the view without passing here is one WebKit hands on again itself.
void on_queue_event(GdkEvent* e, gpointer) {
  auto& o = order();
  const GdkEvent* outer = o.from_queue;
  o.from_queue = e;
  gtk_main_do_event(e);
  o.from_queue = outer;
}

// WebKit hands a key press the page left unhandled to the widgets around the view once more, by
// the same signal; the page never sees that second one, so it is neither counted nor held (counted,
// each such key kept a later click waiting for a report that never came). A grab can make GTK pass
// on a copy of the event, so the one from the window system is matched by its fields.
bool handed_on_again(const InputOrder& o, const GdkEvent* e) {
  if (e->type != GDK_KEY_PRESS) return false;
  const GdkEvent* q = o.from_queue;
  return !(q && q->type == GDK_KEY_PRESS && q->key.time == e->key.time &&
           q->key.hardware_keycode == e->key.hardware_keycode && q->key.state == e->key.state);
}

gboolean on_event(GtkWidget*, GdkEvent* e, gpointer) {
  auto& o = order();
  if (o.replaying || handed_on_again(o, e)) return FALSE;
  if (o.held.empty() && may_go(o, e)) {
    count(o, e);
    // A press the page never reports must not hold keys for ever.
    if (e->type == GDK_BUTTON_PRESS) arm(o);
    return FALSE;
  }
  // Pointer moves, releases and a double click's extra presses wait only behind a held event, to
  // keep their order with it.
  if (!is_key(e) && e->type != GDK_BUTTON_PRESS && o.held.empty()) return FALSE;
  o.held.push_back(gdk_event_copy(e));
  if (o.held.size() == 1) arm(o);
  return TRUE;
}

// Each report is a sign of life: the limit of what still waits starts again.
void on_press_seen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  auto& o = order();
  if (o.presses > 0) --o.presses;
  drain();
}

void on_key_seen(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  auto& o = order();
  if (o.keys > 0) --o.keys;
  drain();
}

}  // namespace

void keep_keys_behind_presses(WebKitUserContentManager* content, GtkWidget* view) {
  order().view = view;
  gdk_event_handler_set(on_queue_event, nullptr, nullptr);
  g_signal_connect(content, "script-message-received::vornePress", G_CALLBACK(on_press_seen), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vornePress");
  g_signal_connect(content, "script-message-received::vorneKey", G_CALLBACK(on_key_seen), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vorneKey");
  WebKitUserScript* script = webkit_user_script_new(
      // Only what the window gave: a key or press a script makes (a frame's key replayed on the
      // page) was never counted. A press is reported once the task that handles it is over, its
      // focus change included: reported from the pointerdown itself, the first key after a click
      // into a plug-in's frame (a frame within a frame) reached the desktop's page, which still had
      // the keys while the frame took them.
      "addEventListener('pointerdown', (e) => e.isTrusted && setTimeout(() => webkit.messageHandlers.vornePress.postMessage(0)), true);"
      "addEventListener('keydown', (e) => e.isTrusted && webkit.messageHandlers.vorneKey.postMessage(0), true);",
      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                  GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "key-release-event", G_CALLBACK(on_event), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) forget_page();
  }), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
    forget_page();
  }), nullptr);
}

}  // namespace gtk_shell
