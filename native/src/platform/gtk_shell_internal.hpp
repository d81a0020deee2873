#pragma once
// Shared between the shell's window code and its own operations ("plugin:<group>|<op>").
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace gtk_shell {

// Answers one call exactly once (on the main thread).
using Reply = std::function<void(Result<nlohmann::json>)>;

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};
Window& main_window();

// Runs fn on the GTK main thread (at once when already there).
void on_main(std::function<void()> fn);

// The shell's own operations, after the grant check. `reply` may be called later (dialogs).
void handle_operation(const std::string& group, const std::string& operation, const nlohmann::json& args,
                      Reply reply);

}  // namespace gtk_shell
