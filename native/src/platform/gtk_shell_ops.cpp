// The shell's own operations that the page may call ("plugin:<group>|<operation>"), after the
// grant check: native dialogs (answered from their response signal, never a nested loop),
// the opener, the window's size and state, paths and the application's metadata.
#include "platform/gtk_shell.hpp"

#if VORNE_HAVE_WEBKIT
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/app_config.hpp"
#include "core/app_paths.hpp"
#include "core/events.hpp"
#include "platform/gtk_shell_internal.hpp"
#include "platform/opener.hpp"

namespace gtk_shell {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string str_arg(const json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

GtkWindow* parent() { return main_window().window ? GTK_WINDOW(main_window().window) : nullptr; }

// ---- dialogs -------------------------------------------------------------------------------

void keep_inside(GtkWidget* w, GdkRectangle*, gpointer) {
  auto* a = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(w), "vorne-work-area"));
  if (!a || !gtk_widget_get_realized(w)) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  int nx = std::clamp(x, a->x, std::max(a->x, a->x + a->width - width));
  int ny = std::clamp(y, a->y, std::max(a->y, a->y + a->height - height));
  if (nx != x || ny != y) gtk_window_move(GTK_WINDOW(w), nx, ny);
}

}  // namespace

std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkWindow* owner = parent() ? gtk_widget_get_window(GTK_WIDGET(parent())) : nullptr;
  GdkMonitor* monitor = owner ? gdk_display_get_monitor_at_window(display, owner) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// Keeps a dialog inside the work area: never larger than it, and moved back in when it lies
// partly outside. Dialogs come at their own default size (the file chooser's is about
// 1100 x 820 px, or whatever size it was last left at), which a small screen cannot hold, and
// without a window manager nothing else would bring their buttons back on screen.
void fit_to_work_area(GtkWindow* dialog) {
  auto area = work_area();
  if (!area) return;
  GdkGeometry hints{};
  hints.max_width = area->width;
  hints.max_height = area->height;
  gtk_window_set_geometry_hints(dialog, nullptr, &hints, GDK_HINT_MAX_SIZE);
  g_object_set_data_full(G_OBJECT(dialog), "vorne-work-area", new GdkRectangle(*area),
                         [](gpointer r) { delete static_cast<GdkRectangle*>(r); });
  // Placed on every new size (the chooser resizes itself as it changes mode); once inside, a
  // window stays put, so this never fights the user or a window manager.
  g_signal_connect(dialog, "size-allocate", G_CALLBACK(keep_inside), nullptr);
}

namespace {

// The toplevel windows that exist now, to tell which one a call made.
std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) out.push_back(GTK_WINDOW(l->data));
  g_list_free(all);
  return out;
}

struct PendingDialog {
  Reply reply;
  bool multiple = false;
  bool affirmative_is_ok = true;
};

void add_filters(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str_arg(f, "name", "Files").c_str());
    if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext) {
        if (!e.is_string()) continue;
        std::string pattern = e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void file_dialog(bool save, const json& args, Reply reply) {
  bool directory = !save && bool_arg(args, "directory");
  bool multiple = !save && bool_arg(args, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = str_arg(args, "title", save ? "Save" : "Open");
  auto before = toplevels();
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent(), action, save ? "_Save" : "_Open", "_Cancel");
  // The chooser makes its own dialog as it is created, used where no desktop portal shows one.
  for (GtkWindow* w : toplevels())
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && std::find(before.begin(), before.end(), w) == before.end()) fit_to_work_area(w);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Without a place of its own the chooser opens on its Recent list, where a typed path is not
  // taken (Return does nothing and Open stays disabled): it starts in the home folder instead.
  if (str_arg(args, "defaultPath").empty()) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (auto path = str_arg(args, "defaultPath"); !path.empty()) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      fs::path p(path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  add_filters(chooser, args);
  auto* pending = new PendingDialog{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<PendingDialog*>(data);
                     json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       json list = json::array();
                       for (GSList* f = files; f; f = f->next) {
                         list.push_back(static_cast<char*>(f->data));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (p->multiple) answer = list;
                       else if (!list.empty()) answer = list[0];
                     }
                     p->reply(answer);
                     delete p;
                     g_object_unref(d);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// {message, title?, kind?: "info"|"warning"|"error", buttons?: "Ok"|"OkCancel"|"YesNo"|
// {ok, cancel}, okLabel?, cancelLabel?} -> true when the affirmative button was chosen.
void message_dialog(const json& args, Reply reply) {
  std::string kind = str_arg(args, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  std::string ok = str_arg(args, "okLabel", str_arg(args, "okButtonLabel"));
  std::string cancel = str_arg(args, "cancelLabel", str_arg(args, "cancelButtonLabel"));
  if (auto b = args.find("buttons"); b != args.end()) {
    if (b->is_string()) {
      std::string preset = b->get<std::string>();
      if (preset == "OkCancel") {
        if (ok.empty()) ok = "Ok";
        if (cancel.empty()) cancel = "Cancel";
      } else if (preset == "YesNo") {
        if (ok.empty()) ok = "Yes";
        if (cancel.empty()) cancel = "No";
      } else if (ok.empty()) {
        ok = "Ok";
      }
    } else if (b->is_object()) {
      ok = str_arg(*b, "ok", str_arg(*b, "yes", ok));
      cancel = str_arg(*b, "cancel", str_arg(*b, "no", cancel));
    }
  }
  if (ok.empty()) ok = "Ok";
  std::string title = str_arg(args, "title", std::string(app_config::PRODUCT_NAME));
  // The title doubles as the heading (without a window manager there is no title bar), and the
  // message scrolls under it, so that a long one never pushes the heading or the buttons off
  // the screen, whatever the window's size.
  GtkWidget* dialog = gtk_message_dialog_new(parent(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  GtkWidget* label = gtk_label_new(str_arg(args, "message").c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
  int room = 0;
  if (GtkWindow* owner = parent()) {
    int w = 0, h = 0;
    gtk_window_get_size(owner, &w, &h);
    room = h;
  }
  if (auto area = work_area()) room = room > 0 ? std::min(room, area->height) : area->height;
  // What the heading, the spacing and the buttons take besides the message.
  constexpr int CHROME = 170;
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), std::max(80, (room > 0 ? room : 600) - CHROME));
  gtk_container_add(GTK_CONTAINER(scroll), label);
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), scroll, TRUE, TRUE, 0);
  gtk_widget_show_all(scroll);
  if (!cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  // A question's safe answer is the default: Enter keeps what is (the answer that acts, "Quit
  // without saving", "Overwrite", is reached with Tab or the arrows), and the focus ring shows
  // which button Enter presses before any key was typed.
  GtkResponseType safe = cancel.empty() ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), safe);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), safe)) gtk_widget_grab_focus(button);
  // The theme's own ring (a faint dashed line) does not show on the dark dialog: the focused
  // button is drawn with a ring that does.
  static GtkCssProvider* ring = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "button:focus { outline: 2px solid #3fc8dc; outline-offset: -4px; }", -1, nullptr);
    return p;
  }();
  for (GtkResponseType r : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), r))
      gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(ring),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The window hides the focus ring until a key is typed when it is mapped; it is shown after that.
  g_signal_connect_after(dialog, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) { gtk_window_set_focus_visible(GTK_WINDOW(w), TRUE); }),
                         nullptr);
  // Once it is on the screen it takes the keyboard, also where no window manager gives a new
  // window the focus (the keys would still reach it through the owner's grab, but unseen).
  g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  fit_to_work_area(GTK_WINDOW(dialog));
  auto* pending = new PendingDialog{std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* p = static_cast<PendingDialog*>(data);
                     question_answered(response == GTK_RESPONSE_OK);
                     p->reply(json(response == GTK_RESPONSE_OK));
                     delete p;
                     GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(d));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // The keys go back to the window the question was asked over.
                     if (owner && gtk_widget_get_window(GTK_WIDGET(owner)))
                       gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(owner)), GDK_CURRENT_TIME);
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

// ---- opener --------------------------------------------------------------------------------

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application can open it";
    g_clear_error(&error);
    return fail("cannot open " + uri + ": " + text);
  }
  return {};
}

Result<json> open_path(const json& args) {
  std::string path = str_arg(args, "path");
  std::error_code ec;
  if (path.empty() || path[0] != '/') return fail("open_path needs an absolute path");
  if (!fs::exists(path, ec)) return fail("no such file: " + path);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return fail("cannot open " + path);
  auto done = launch_uri(uri);
  g_free(uri);
  if (!done) return fail(done.error());
  return json(nullptr);
}

Result<json> reveal(const json& args) {
  std::vector<std::string> paths;
  if (auto p = str_arg(args, "path"); !p.empty()) paths.push_back(p);
  if (auto it = args.find("paths"); it != args.end() && it->is_array())
    for (auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return fail("reveal_item_in_dir needs a path");
  for (auto& p : paths) {
    if (p.empty() || p[0] != '/') return fail("reveal_item_in_dir needs absolute paths");
    if (auto done = platform::opener::reveal(p); !done) return fail(done.error());
  }
  return json(nullptr);
}

// ---- window --------------------------------------------------------------------------------

// Accepts {width, height}, {value: {width, height}}, {value: {Logical|Physical: {...}}} and
// {value: {type, data: {...}}}; sizes are logical unless said to be physical.
std::optional<std::pair<double, double>> size_arg(const json& args, bool& physical) {
  physical = false;
  const json* v = &args;
  if (auto it = args.find("value"); it != args.end() && it->is_object()) v = &*it;
  if (auto it = v->find("type"); it != v->end() && it->is_string()) {
    physical = it->get<std::string>() == "Physical";
    if (auto d = v->find("data"); d != v->end() && d->is_object()) v = &*d;
  }
  for (auto name : {"Logical", "Physical"}) {
    if (auto it = v->find(name); it != v->end() && it->is_object()) {
      physical = std::string_view(name) == "Physical";
      v = &*it;
    }
  }
  auto w = v->find("width"), h = v->find("height");
  if (w == v->end() || h == v->end() || !w->is_number() || !h->is_number()) return std::nullopt;
  return std::pair{w->get<double>(), h->get<double>()};
}

// What the toolkit draws over the page itself (a select's open list, the file chooser's rows)
// takes the page theme's colours instead of the toolkit theme's blue: `accent` for the chosen
// row, `background` and `text` for the list. Only "#rrggbb" colours are taken, as they go into a
// style sheet.
static Result<json> set_toolkit_colors(const json& args) {
  auto colour = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const auto& v = it->get_ref<const std::string&>();
    if (v.size() != 7 || v[0] != '#' ||
        !std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    return v;
  };
  auto accent = colour("accent"), background = colour("background"), text = colour("text");
  if (!accent || !background || !text) return fail("set_toolkit_colors needs accent, background and text as #rrggbb");
  static GtkCssProvider* provider = nullptr;
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css =
      // The select list is a tree view in a popup window that carries no style class of its own,
      // so the rule is on the tree view itself.
      "window.popup, treeview.view, menu, .menu { background-color: " + *background + "; color: " + *text + "; }\n"
      "treeview.view:selected, treeview.view:selected:focus, menu menuitem:hover, .menu menuitem:hover {"
      " background-color: mix(" + *background + ", " + *accent + ", 0.35); color: " + *text + "; }\n";
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  return json(nullptr);
}

Result<json> window_op(const std::string& op, const json& args) {
  GtkWidget* widget = main_window().window;
  if (!widget) return fail("the window is gone");
  GtkWindow* w = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  int scale = gtk_widget_get_scale_factor(widget);
  auto size_json = [&](int width, int height) { return json{{"width", width * scale}, {"height", height * scale}}; };
  if (op == "set_size") {
    bool physical = false;
    auto size = size_arg(args, physical);
    if (!size || size->first <= 0 || size->second <= 0) return fail("set_size needs a positive width and height");
    double f = physical ? 1.0 / scale : 1.0;
    int width = std::max(1, int(size->first * f));
    int height = std::max(1, int(size->second * f));
    // A size kept from a larger screen never reaches past this one's work area: the page's dock
    // and menu bar stay on the screen.
    if (auto area = work_area()) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
    }
    gtk_window_resize(w, width, height);
    return json(nullptr);
  }
  if (op == "inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(main_window().view), &a);
    return size_json(a.width, a.height);
  }
  if (op == "outer_size") {
    if (!gdk) return size_json(0, 0);
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return size_json(r.width, r.height);
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (op == "internal_toggle_maximize") {
    if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return json(nullptr);
  }
  if (op == "is_maximized") return json(bool(st & GDK_WINDOW_STATE_MAXIMIZED));
  if (op == "is_minimized") return json(bool(st & GDK_WINDOW_STATE_ICONIFIED));
  if (op == "is_fullscreen") return json(bool(st & GDK_WINDOW_STATE_FULLSCREEN));
  if (op == "is_always_on_top") return json(bool(st & GDK_WINDOW_STATE_ABOVE));
  if (op == "is_focused") return json(bool(gtk_window_is_active(w)));
  if (op == "is_visible") return json(bool(gtk_widget_get_visible(widget)));
  if (op == "is_resizable") return json(bool(gtk_window_get_resizable(w)));
  if (op == "is_decorated") return json(bool(gtk_window_get_decorated(w)));
  if (op == "is_closable" || op == "is_maximizable" || op == "is_minimizable" || op == "is_enabled") return json(true);
  if (op == "scale_factor") return json(double(scale));
  if (op == "title") return json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (op == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (op == "set_toolkit_colors") return set_toolkit_colors(args);
  if (op == "get_all_windows") return json::array({std::string(app_config::WINDOW.label)});
  return fail("plugin:window|" + op + " is not supported by this shell");
}

// ---- paths ---------------------------------------------------------------------------------

Result<fs::path> base_directory(const json& which) {
  static const std::pair<int, const char*> names[] = {
      {1, "Audio"}, {2, "Cache"}, {3, "Config"}, {4, "Data"}, {5, "LocalData"}, {6, "Document"},
      {7, "Download"}, {8, "Picture"}, {9, "Public"}, {10, "Video"}, {11, "Resource"}, {12, "Temp"},
      {13, "AppConfig"}, {14, "AppData"}, {15, "AppLocalData"}, {16, "AppCache"}, {17, "AppLog"},
      {18, "Desktop"}, {19, "Executable"}, {20, "Font"}, {21, "Home"}, {22, "Runtime"}, {23, "Template"}};
  std::string name;
  if (which.is_number_integer()) {
    for (auto& [n, s] : names)
      if (n == which.get<int>()) name = s;
  } else if (which.is_string()) {
    name = which.get<std::string>();
  }
  auto special = [](GUserDirectory d) -> Result<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return fail("that folder is not set up for this user");
    return fs::path(p);
  };
  fs::path app = app_paths::data_dir();
  fs::path cache = fs::path(g_get_user_cache_dir()) / std::string(app_config::IDENTIFIER);
  if (name == "AppConfig" || name == "AppData" || name == "AppLocalData") return app;
  if (name == "AppCache") return cache;
  if (name == "AppLog") return app / "logs";
  if (name == "Home") return fs::path(g_get_home_dir());
  if (name == "Temp") return fs::path(g_get_tmp_dir());
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return fs::path(g_get_user_data_dir());
  if (name == "Runtime") return fs::path(g_get_user_runtime_dir());
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Executable") return fs::read_symlink("/proc/self/exe").parent_path();
  if (name == "Font") return fs::path(g_get_user_data_dir()) / "fonts";
  return fail("unknown base directory");
}

Result<json> path_op(const std::string& op, const json& args) {
  if (op == "join") {
    auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return fail("join needs paths");
    fs::path out;
    for (auto& p : *it) {
      if (!p.is_string()) return fail("join needs text paths");
      out /= p.get<std::string>();
    }
    return json(out.lexically_normal().string());
  }
  if (op == "resolve_directory") {
    auto base = base_directory(args.contains("directory") ? args["directory"] : json());
    if (!base) return fail(base.error());
    auto rel = str_arg(args, "path");
    return json((rel.empty() ? *base : (*base / rel).lexically_normal()).string());
  }
  std::string path = str_arg(args, "path");
  fs::path p(path);
  if (op == "basename") return json(p.filename().string());
  if (op == "dirname") return json(p.parent_path().string());
  if (op == "extname") {
    auto e = p.extension().string();
    return json(e.empty() ? e : e.substr(1));
  }
  if (op == "is_absolute") return json(p.is_absolute());
  if (op == "normalize") return json(p.lexically_normal().string());
  if (op == "resolve") {
    fs::path out;
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (auto& q : *it)
        if (q.is_string()) out /= q.get<std::string>();
    } else {
      out = p;
    }
    if (!out.is_absolute()) out = fs::current_path() / out;
    return json(out.lexically_normal().string());
  }
  return fail("plugin:path|" + op + " is not supported by this shell");
}

}  // namespace

void handle_operation(const std::string& group, const std::string& op, const json& args, Reply reply) {
  if (group == "sql") {
    // Answered on the database's own thread; the reply goes back through the main loop.
    if (!hooks().sql) return reply(fail("plugin:sql|" + op + " is not available"));
    hooks().sql("plugin:sql|" + op, args, [reply](Result<nlohmann::ordered_json> r) { reply(std::move(r)); });
    return;
  }
  if (group == "dialog") {
    if (op == "message") return message_dialog(args, std::move(reply));
    return file_dialog(op == "save", args, std::move(reply));
  }
  if (group == "opener") {
    if (op == "open_url") {
      std::string url = str_arg(args, "url");
      if (!app_config::opener_url_allowed(url)) return reply(fail("Not allowed to open url " + url));
      auto done = launch_uri(url);
      return reply(done ? Result<json>(json(nullptr)) : Result<json>(fail(done.error())));
    }
    if (op == "open_path") return reply(open_path(args));
    return reply(reveal(args));
  }
  if (group == "image") return reply(image_operation(op, args));
  if (group == "resources") return reply(resources_operation(op, args));
  if (group == "menu") return reply(menu_operation(op, args));
  if (group == "window") return reply(window_op(op, args));
  if (group == "path") return reply(path_op(op, args));
  if (group == "app") {
    if (op == "name") return reply(json(std::string(app_config::PRODUCT_NAME)));
    if (op == "version") return reply(json(std::string(app_config::VERSION)));
    if (op == "identifier") return reply(json(std::string(app_config::IDENTIFIER)));
    if (op == "shell_version") return reply(json(std::to_string(WEBKIT_MAJOR_VERSION) + "." + std::to_string(WEBKIT_MINOR_VERSION) + "." + std::to_string(WEBKIT_MICRO_VERSION)));
    if (op == "supports_multiple_windows") return reply(json(false));
  }
  if (group == "event") {
    if (op == "listen" || op == "unlisten") return reply(json(nullptr));  // the page listens through `on`
    if (op == "emit" || op == "emit_to") {
      std::string name = str_arg(args, "event");
      if (name.empty()) return reply(fail("emit needs an event name"));
      events::emit(name, args.contains("payload") ? args["payload"] : json(nullptr));
      return reply(json(nullptr));
    }
  }
  if (group == "webview" && op == "internal_toggle_devtools") return reply(fail("Devtools are disabled in release builds"));
  reply(fail("plugin:" + group + "|" + op + " is not supported by this shell"));
}

}  // namespace gtk_shell

#endif
