// The peer of the desktop's start-up: a bare WebKitGTK window of the same size showing a page,
// with the same reporting script injected and its messages written to standard error as
// "[test] ...", as the real window does under VORNE_SHELL_TEST_SCRIPT.
// Usage: bare-window URL SCRIPT_FILE
// BENCH_ACCELERATION=never turns WebKit's accelerated compositing off, as the desktop window does
// where OpenGL is drawn in software.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer data) {
  (void)m;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  fprintf(stderr, "[test] %s\n", text ? text : "");
  fflush(stderr);
  g_free(text);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bare-window URL SCRIPT_FILE\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar* script = NULL;
  if (!g_file_get_contents(argv[2], &script, NULL, NULL)) return 1;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vorneTest", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "vorneTest");
  WebKitUserScript* s = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
  webkit_user_content_manager_add_script(content, s);
  webkit_user_script_unref(s);
  g_free(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  const char* acceleration = getenv("BENCH_ACCELERATION");
  if (acceleration && strcmp(acceleration, "never") == 0)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), atoi(getenv("BENCH_WIDTH") ? getenv("BENCH_WIDTH") : "1440"),
                              atoi(getenv("BENCH_HEIGHT") ? getenv("BENCH_HEIGHT") : "900"));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
