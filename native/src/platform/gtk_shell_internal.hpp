#pragma once
// Shared between the shell's window code and its own operations ("plugin:<group>|<op>").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gtk_shell.hpp"
#include "util/result.hpp"

namespace gtk_shell {

// The hooks the shell was started with.
const Hooks& hooks();

// Answers one call exactly once (on the main thread).
// Answers keep their keys in the order they were built (see dispatcher::ojson).
using Reply = std::function<void(Result<nlohmann::ordered_json>)>;

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};
Window& main_window();

// Runs fn on the GTK main thread (at once when already there).
void on_main(std::function<void()> fn);

// Objects the page holds by resource id (images, menus and menu items), until it closes
// them. Main thread only.
struct Resource {
  virtual ~Resource() = default;
};
uint32_t add_resource(std::shared_ptr<Resource> resource);
std::shared_ptr<Resource> find_resource(uint32_t rid);
template <class T>
std::shared_ptr<T> find_resource_as(uint32_t rid) {
  return std::dynamic_pointer_cast<T>(find_resource(rid));
}
Result<uint32_t> rid_arg(const nlohmann::json& args, const char* key = "rid");

// A decoded image: straight (not premultiplied) RGBA rows, top to bottom.
struct Image : Resource {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};
// A pixbuf sharing nothing with the image; the caller unrefs it.
GdkPixbuf* pixbuf_of(const Image& image);

Result<nlohmann::json> image_operation(const std::string& operation, const nlohmann::json& args);
Result<nlohmann::json> resources_operation(const std::string& operation, const nlohmann::json& args);
Result<nlohmann::json> menu_operation(const std::string& operation, const nlohmann::json& args);

// Whether the display's OpenGL is drawn in software. start_software_probe, called before the
// toolkit opens the display, lets the question be answered meanwhile; draws_in_software then
// waits for that answer (or asks on the spot) and keeps it.
void start_software_probe();
bool draws_in_software();

// Keeps the page's tooltips from showing after a press until the pointer moves.
void guard_tooltips(GtkWidget* view);

// Holds the keys typed after a button press until the page has seen the press, so that they reach
// what the press focused.
void keep_keys_behind_presses(WebKitUserContentManager* content, GtkWidget* view);

// The work area of the monitor the main window is on (the primary monitor before it is shown).
std::optional<GdkRectangle> work_area();

// Keeps a dialog inside the work area of the main window's monitor, whatever size it asks for.
// Called before it shows.
void fit_to_work_area(GtkWindow* dialog);

// The box inside the window above the web view that holds the window's menu bar.
GtkWidget*& menu_bar_slot();

// The not-responding notice. stall_overlay puts the view into an overlay that holds it (and
// returns the overlay); page_silent_for, called about every second while a ping of the page is
// unanswered, shows it once the silence is long enough; page_answers takes it away.
GtkWidget* stall_overlay(GtkWidget* view);
void page_silent_for(gint64 silent_us);
void page_answers();
// The notice's Reload: what stopped the page is held (as after a stall the shell finds itself) and
// the page's process is ended and the page loaded again.
void reload_stalled_page();

// The user answered one of the page's questions; a No while a quit waits keeps the app open even
// when the page is too stuck to hear the answer.
void question_answered(bool affirmative);

// The shell's own operations, after the grant check. `reply` may be called later (dialogs).
void handle_operation(const std::string& group, const std::string& operation, const nlohmann::json& args,
                      Reply reply);

}  // namespace gtk_shell
