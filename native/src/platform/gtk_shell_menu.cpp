// The shell's menus: menus, submenus and items that the page builds and holds by resource
// id, shown as a pop-up over the page or as the window's menu bar. Widgets are built from
// this model each time a menu is shown (a GTK widget has one parent, a model item may sit in
// several menus). Menus hold their items themselves: closing the page's handle of an item
// changes no menu, and the item gets a new handle when the page asks for it again.
// Activating an item sends the page "vorne://menu-event" with its id.
#include "platform/gtk_shell.hpp"

#if VORNE_HAVE_WEBKIT
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>

#include "core/events.hpp"
#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

using json = nlohmann::json;

struct MenuNode;
using Node = std::shared_ptr<MenuNode>;

// One entry of the menu model, whatever its kind; the kind decides which of the fields count.
// Parents share ownership of their children, so an item lives on in its menus after the page
// closes its handle.
struct MenuNode : Resource {
  // May be out of date, because closing a handle does not touch the node. handle_of checks it
  // against the table before giving it out.
  uint32_t rid = 0;  // the page's handle, while it is open
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  // The id is what the page gets when the item is chosen. The accelerator stays as the page wrote
  // it and is parsed again whenever a widget is built; predefined is a key of predefined_items().
  std::string id, text, accelerator, predefined;
  bool enabled = true, checked = false;
  // Kept as an id and looked up when the widget is built, so an image closed in the meantime
  // leaves the item with its text alone. 0 means no icon.
  uint32_t icon = 0;  // an image resource
  // The same node may sit in several lists, but never below itself: the recursive walks here would
  // not end, and the shared pointers would keep each other alive.
  std::vector<Node> children;
};

bool is_container(const std::string& kind) { return kind == "Menu" || kind == "Submenu"; }

// Items that act on the page's editing; the separator has no action.
const std::map<std::string, std::pair<const char*, const char*>>& predefined_items() {
  // The key is the page's name for the item; the pair is the label used when the item has no text,
  // and the WebKit command it runs. A null command marks an entry with nothing to run.
  static const std::map<std::string, std::pair<const char*, const char*>> items{
      {"Separator", {"", nullptr}},
      {"Undo", {"Undo", WEBKIT_EDITING_COMMAND_UNDO}},
      {"Redo", {"Redo", WEBKIT_EDITING_COMMAND_REDO}},
      {"Cut", {"Cut", WEBKIT_EDITING_COMMAND_CUT}},
      {"Copy", {"Copy", WEBKIT_EDITING_COMMAND_COPY}},
      {"Paste", {"Paste", WEBKIT_EDITING_COMMAND_PASTE}},
      {"SelectAll", {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}},
  };
  return items;
}

// This share keeps the menu bar's model alive when the page closes its handle of the menu.
Node window_menu;
GtkWidget* window_menu_bar = nullptr;
// Made with the first menu bar and reused by later ones, so the window gets a single group however
// often the bar is rebuilt.
GtkAccelGroup* accel_group = nullptr;

// Null for a closed id and also for the id of something else, such as an image, because the lookup
// checks the type.
Node node(uint32_t rid) { return find_resource_as<MenuNode>(rid); }

// [rid, kind], with a fresh handle when the page closed the last one.
json handle_of(const Node& n) {
  if (!n) return nullptr;
  // An open handle is given out again as it is. Looking the id up and comparing nodes shows
  // whether the page has closed it; only then is a new one made.
  if (n->rid == 0 || node(n->rid) != n) n->rid = add_resource(n);
  return json::array({n->rid, n->kind});
}

// "CmdOrCtrl+Shift+K" and the like, in GTK's terms; nothing when it does not parse.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
  std::string spec;
  // "+" separates; a "+" where a part should start is the plus key itself ("Ctrl++").
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    // In "Ctrl++" the first plus ends "Ctrl"; the second finds an empty part and becomes its text,
    // so the parts are "Ctrl" and "+".
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Whatever stands before the last part must be a modifier, in upper or lower case. One unknown
  // word refuses the whole text rather than leaving a shortcut with fewer keys than asked for.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      spec += "<Control>";
    else if (m == "shift") spec += "<Shift>";
    else if (m == "alt" || m == "option") spec += "<Alt>";
    else if (m == "super" || m == "meta") spec += "<Super>";
    else return std::nullopt;
  }
  static const std::map<std::string, std::string> names{
      {"enter", "Return"}, {"return", "Return"}, {"esc", "Escape"}, {"escape", "Escape"}, {"space", "space"},
      {"tab", "Tab"}, {"backspace", "BackSpace"}, {"delete", "Delete"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"}, {"right", "Right"}, {"home", "Home"}, {"end", "End"}, {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"plus", "plus"}, {"+", "plus"}, {"minus", "minus"}, {"insert", "Insert"}};
  auto key = parts.back();
  // The key is looked up in lower case, but a longer name missing from the table goes on with its
  // own case, as GTK's key names depend on it. "CmdOrCtrl+Shift+K" ends as "<Control><Shift>k",
  // and "Ctrl+Esc" as "<Control>Escape".
  if (auto it = names.find(lower(key)); it != names.end()) spec += it->second;
  else if (key.size() == 1) spec += lower(key);
  else spec += key;  // F1..F24 and other key names GTK knows
  guint keyval = 0;
  GdkModifierType mods = GdkModifierType(0);
  gtk_accelerator_parse(spec.c_str(), &keyval, &mods);
  // GTK reports text it can't parse by a key value of 0.
  if (keyval == 0) return std::nullopt;
  return std::pair{keyval, mods};
}

// Runs when the user chooses an item. `data` is the heap-held Node that build_item connected,
// which keeps the model item alive as long as the handler.
void activated(GtkMenuItem* item, gpointer data) {
  const Node& n = *static_cast<Node*>(data);
  if (n->kind == "Check") {
    // The widget has changed its tick by now; copying it back lets the next build show the same
    // state. The event below is still sent, without the new state, which the page can ask for with
    // "is_checked".
    n->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  } else if (n->kind == "Predefined") {
    auto it = predefined_items().find(n->predefined);
    if (it != predefined_items().end() && it->second.second && main_window().view)
      webkit_web_view_execute_editing_command(main_window().view, it->second.second);
    // A predefined item acts on the web view itself, so the page gets no menu event for it.
    return;
  }
  events::emit("vorne://menu-event", json{{"id", n->id}});
}

// Declared ahead because build_item and build_menu call each other, one level of submenu at a
// time.
GtkWidget* build_menu(const MenuNode& container, bool in_bar);

GtkWidget* build_item(const Node& n, bool in_bar) {
  if (n->kind == "Predefined" && n->predefined == "Separator") return gtk_separator_menu_item_new();
  std::string text = n->text;
  // at() can't throw here: create refuses a predefined name that is not in the table.
  if (text.empty() && n->kind == "Predefined") text = predefined_items().at(n->predefined).first;
  GtkWidget* item = n->kind == "Check" ? gtk_check_menu_item_new() : gtk_menu_item_new();
  GtkWidget* label = gtk_accel_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Ties the label to the item, so that a shortcut added to the item further down shows up in the
  // label.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  if (auto image = n->kind == "Icon" ? find_resource_as<Image>(n->icon) : nullptr) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GdkPixbuf* full = pixbuf_of(*image);
    // Scaled to 16 x 16 whatever the image's proportions. The image widget takes its own
    // reference, so both pixbufs are released here.
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
    g_object_unref(small);
    g_object_unref(full);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  // Must come before the handler is connected: changing the tick activates the item in GTK, and
  // building a menu would otherwise send the page an event nobody caused.
  if (n->kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
  gtk_widget_set_sensitive(item, n->enabled);
  // An item with a submenu ends here, with neither a shortcut nor a handler, so opening it sends
  // the page nothing.
  if (is_container(n->kind)) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(*n, in_bar));
    return item;
  }
  if (auto accel = n->accelerator.empty() ? std::nullopt : parse_accelerator(n->accelerator)) {
    // In the window's menu bar the combination works while the window has focus; a pop-up
    // only shows it.
    if (in_bar && accel_group)
      gtk_widget_add_accelerator(item, "activate", accel_group, accel->first, accel->second, GTK_ACCEL_VISIBLE);
    else
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->first, accel->second);
  }
  // The handler gets its own heap-held share of the node, deleted along with the connection. The
  // model may thus drop the item while a menu showing it is still open.
  g_signal_connect_data(item, "activate", G_CALLBACK(activated), new Node(n),
                        [](gpointer p, GClosure*) { delete static_cast<Node*>(p); }, G_CONNECT_AFTER);
  return item;
}

GtkWidget* build_menu(const MenuNode& container, bool in_bar) {
  GtkWidget* menu = gtk_menu_new();
  if (in_bar && accel_group) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const auto& child : container.children) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(child, in_bar));
  return menu;
}

// Rebuilds the window's menu bar from the model after any change.
void refresh_window_menu() {
  GtkWidget* box = menu_bar_slot();
  // Without a place for the bar there is nothing to build; the model keeps the menu for a later
  // refresh.
  if (!box) return;
  if (window_menu_bar) {
    // Destroying the old bar also takes its items' shortcuts out of the group, so a rebuild does
    // not register them twice. The pointer is cleared because the code below may return without
    // making a new bar.
    gtk_widget_destroy(window_menu_bar);
    window_menu_bar = nullptr;
  }
  if (!window_menu) return;
  if (!accel_group) {
    accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(main_window().window), accel_group);
  }
  window_menu_bar = gtk_menu_bar_new();
  // The window menu itself gets no widget: its children become the entries of the bar. Passing
  // true makes their shortcuts live, down through the submenus.
  for (const auto& child : window_menu->children)
    gtk_menu_shell_append(GTK_MENU_SHELL(window_menu_bar), build_item(child, true));
  gtk_box_pack_start(GTK_BOX(box), window_menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), window_menu_bar, 0);
  gtk_widget_show_all(window_menu_bar);
}

// Compares nodes by identity, not by id, and counts the root as part of itself. It answers two
// questions: whether a change touches the window's bar, and whether an insertion would make a menu
// hold itself.
bool contains(const Node& root, const Node& wanted) {
  if (!root) return false;
  if (root == wanted) return true;
  return std::any_of(root->children.begin(), root->children.end(), [&](const Node& c) { return contains(c, wanted); });
}

// Declared ahead because options may nest: create reads its "items" through items_of and item_of,
// which come back to create.
Result<Node> create(const std::string& kind, const json& options);

// An item given as [rid, kind] (made earlier) or as the options of a new one.
Result<Node> item_of(const json& v) {
  // Only the rid is used; the kind beside it is not compared with the node.
  if (v.is_array() && !v.empty() && v[0].is_number_unsigned()) {
    auto rid = v[0].get<uint64_t>();
    auto n = rid > UINT32_MAX ? nullptr : node(uint32_t(rid));
    if (!n) return fail("no menu item with resource id " + std::to_string(rid));
    return n;
  }
  if (!v.is_object()) return fail("a menu item is [rid, kind] or its options");
  // The keys are tried in this order and the first one present decides: options with both "items"
  // and "checked" make a Submenu. An "item" key goes before the rest.
  std::string kind = v.contains("item") ? "Predefined"
                     : v.contains("items") ? "Submenu"
                     : v.contains("checked") ? "Check"
                     : v.contains("icon") ? "Icon"
                                          : "MenuItem";
  return create(kind, v);
}

// One item ([rid, kind] or options) or a list of them.
Result<std::vector<Node>> items_of(const json& v) {
  std::vector<Node> out;
  // A leading number tells a handle from a list: [7, "Check"] is one item, [[7, "Check"], {"text":
  // "Open"}] is two. An empty array is an empty list.
  if (v.is_object() || (v.is_array() && !v.empty() && v[0].is_number())) {
    auto one = item_of(v);
    if (!one) return fail(one.error());
    out.push_back(*one);
    return out;
  }
  if (!v.is_array()) return fail("items must be a list of menu items");
  for (const auto& i : v) {
    auto one = item_of(i);
    if (!one) return fail(one.error());
    out.push_back(*one);
  }
  return out;
}

// A value of another type counts as missing and gives the empty string.
std::string str_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Node> create(const std::string& kind, const json& options) {
  static const std::vector<std::string> kinds{"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return fail("unknown menu kind: " + kind);
  if (!options.is_object() && !options.is_null()) return fail("menu options must be an object");
  // Null options become an empty object, so the lookups below need no case of their own.
  const json opts = options.is_object() ? options : json::object();
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->text = str_of(opts, "text");
  if (auto it = opts.find("enabled"); it != opts.end() && it->is_boolean()) n->enabled = it->get<bool>();
  if (auto it = opts.find("checked"); it != opts.end() && it->is_boolean()) n->checked = it->get<bool>();
  n->accelerator = str_of(opts, "accelerator");
  // Checked here so that the page hears about a bad shortcut; build_item would leave it out
  // without a word.
  if (!n->accelerator.empty() && !parse_accelerator(n->accelerator))
    return fail("unrecognised accelerator: " + n->accelerator);
  if (kind == "Predefined") {
    n->predefined = str_of(opts, "item");
    if (!predefined_items().count(n->predefined))
      return fail("predefined menu item " + (n->predefined.empty() ? opts.value("item", json()).dump() : n->predefined) +
                  " is not supported by this shell");
  }
  if (kind == "Icon") {
    // A missing or null icon is allowed and leaves 0. A given one must name an open image at this
    // moment.
    if (auto it = opts.find("icon"); it != opts.end() && !it->is_null()) {
      auto rid = rid_arg(opts, "icon");
      if (!rid || !find_resource_as<Image>(*rid)) return fail("icon must be an image resource id");
      n->icon = *rid;
    }
  }
  if (auto it = opts.find("items"); it != opts.end()) {
    if (!is_container(kind)) return fail("only a menu or submenu holds items");
    auto children = items_of(*it);
    if (!children) return fail(children.error());
    n->children = std::move(*children);
  }
  // Registered after the checks, so a refused item gets no handle. It must also come before the id
  // is settled, as the default is made from it: handle 7 gives "menu-7".
  n->rid = add_resource(n);
  n->id = str_of(opts, "id");
  if (n->id.empty()) n->id = "menu-" + std::to_string(n->rid);
  return n;
}

// Searches below the root but does not test the root itself. An item is followed by its own
// children before its next sibling, and where ids repeat the first one met wins.
Node find_by_id(const Node& root, const std::string& id) {
  for (const auto& c : root->children) {
    if (c->id == id) return c;
    if (auto found = find_by_id(c, id)) return found;
  }
  return nullptr;
}

// {x, y}, {Logical|Physical: {x, y}} or {type, data: {x, y}}: logical pixels over the page.
std::optional<std::pair<int, int>> point_arg(const json& args) {
  auto it = args.find("at");
  if (it == args.end() || !it->is_object()) return std::nullopt;
  // Steps inwards to the object that holds x and y, pointing into args without copying.
  const json* v = &*it;
  bool physical = false;
  if (auto t = v->find("type"); t != v->end() && t->is_string()) {
    physical = t->get<std::string>() == "Physical";
    if (auto d = v->find("data"); d != v->end() && d->is_object()) v = &*d;
  }
  for (auto name : {"Logical", "Physical"})
    if (auto n = v->find(name); n != v->end() && n->is_object()) {
      physical = std::string_view(name) == "Physical";
      v = &*n;
    }
  auto x = v->find("x"), y = v->find("y");
  if (x == v->end() || y == v->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  int scale = main_window().view ? gtk_widget_get_scale_factor(GTK_WIDGET(main_window().view)) : 1;
  // Physical pixels are divided by the view's scale: at a scale of 2, {"Physical": {"x": 301, "y":
  // 100}} gives 150 and 50, the half pixel being cut off.
  double f = physical ? 1.0 / scale : 1.0;
  return std::pair{int(x->get<double>() * f), int(y->get<double>() * f)};
}

Status popup(const MenuNode& container, const json& args) {
  auto* view = main_window().view;
  GdkWindow* target = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
  // The position and the pop-up both refer to the view's GDK window, which does not exist until
  // the view is realized.
  if (!target) return fail("the window is not shown");
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (auto at = point_arg(args)) {
    std::tie(x, y) = *at;
  } else if (pointer) {
    // Without a usable "at" the menu opens at the pointer, measured from the view's window; with
    // no pointer either, it opens at 0, 0.
    gdk_window_get_device_position(target, pointer, &x, &y, nullptr);
  }
  GtkWidget* menu = build_menu(container, false);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(view), nullptr);
  // Destroyed after the chosen item's activation has run.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       return G_SOURCE_REMOVE;
                     }, m, nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(menu);
  // The page's call is the trigger; GTK wants an event to take its grab from.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event owns a reference to its window and gdk_event_free releases it, so one is added here
  // for it to take.
  trigger->button.window = GDK_WINDOW(g_object_ref(target));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 3;
  trigger->button.x = x;
  trigger->button.y = y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  GdkRectangle rect{x, y, 1, 1};
  // Returns without waiting for a choice. The page's call is answered right away, and what the
  // user picks comes later through `activated`.
  gtk_menu_popup_at_rect(GTK_MENU(menu), target, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  return {};
}

}  // namespace

// Hands out a reference to the one pointer, so the code that makes the box can store it here for
// refresh_window_menu. It is null until then.
GtkWidget*& menu_bar_slot() {
  static GtkWidget* box = nullptr;
  return box;
}

// "new" and "create_default" make a menu and answer with its handle and id. The rest start from an
// existing item's rid, change or read the model, and go through `changed` when what is shown may
// differ.
Result<json> menu_operation(const std::string& op, const json& args) {
  if (op == "new") {
    auto kind = str_of(args, "kind");
    auto made = create(kind, args.contains("options") ? args["options"] : json::object());
    if (!made) return fail(made.error());
    return json::array({(*made)->rid, (*made)->id});
  }
  if (op == "create_default") {
    json edit{{"text", "Edit"},
              {"items", json::array({json{{"item", "Undo"}}, json{{"item", "Redo"}}, json{{"item", "Separator"}},
                                     json{{"item", "Cut"}}, json{{"item", "Copy"}}, json{{"item", "Paste"}},
                                     json{{"item", "SelectAll"}}})}};
    // Goes through create as the page's own options would: the "items" key makes the Edit entry a
    // Submenu and the "item" keys make its children Predefined.
    auto made = create("Menu", json{{"items", json::array({edit})}});
    if (!made) return fail(made.error());
    return json::array({(*made)->rid, (*made)->id});
  }

  auto rid = rid_arg(args);
  if (!rid) return fail(rid.error());
  auto n = node(*rid);
  if (!n) return fail("no menu item with resource id " + std::to_string(*rid));
  // Call it after the model has been changed, since the bar is rebuilt from the model. A menu
  // outside the bar needs nothing, as its widgets are made when it next pops up; one already open
  // stays as it was.
  auto changed = [&]() -> Result<json> {
    if (contains(window_menu, n)) refresh_window_menu();
    return json(nullptr);
  };
  auto need_container = [&]() -> Status {
    if (!is_container(n->kind)) return fail("a " + n->kind + " holds no items");
    return {};
  };

  if (op == "append" || op == "prepend" || op == "insert") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    auto added = items_of(args.contains("items") ? args["items"] : json());
    if (!added) return fail(added.error());
    // The whole list is checked before anything is inserted, so a refusal leaves the children
    // untouched. If A holds B, appending A to B is refused because A contains B; appending B to
    // itself is refused in the same way.
    for (auto a : *added)
      if (contains(a, n)) return fail("a menu cannot hold itself");
    size_t at = op == "append" ? n->children.size() : 0;
    if (op == "insert") {
      auto p = args.find("position");
      // A position equal to the number of children is valid and appends.
      if (p == args.end() || !p->is_number_unsigned() || p->get<size_t>() > n->children.size())
        return fail("position must be from 0 to " + std::to_string(n->children.size()));
      at = p->get<size_t>();
    }
    // The new items keep their own order: prepending x, y to a menu holding a gives x, y, a.
    n->children.insert(n->children.begin() + long(at), added->begin(), added->end());
    return changed();
  }
  if (op == "remove") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    auto item = item_of(args.contains("item") ? args["item"] : json());
    if (!item) return fail(item.error());
    // Matches the node itself, and the first place it is found: an item added twice to the menu
    // stays in the other place.
    auto it = std::find(n->children.begin(), n->children.end(), *item);
    if (it == n->children.end()) return fail("that item is not in this menu");
    n->children.erase(it);
    return changed();
  }
  if (op == "remove_at") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    auto p = args.find("position");
    if (p == args.end() || !p->is_number_unsigned()) return fail("position must be a whole number");
    // A position past the end is not an error here; the answer is null, as nothing was removed.
    if (p->get<size_t>() >= n->children.size()) return json(nullptr);
    // This share keeps the item alive once it is out of the list, until handle_of has given the
    // page a handle to it.
    auto removed = n->children[p->get<size_t>()];
    n->children.erase(n->children.begin() + long(p->get<size_t>()));
    json answer = handle_of(removed);
    changed();
    return answer;
  }
  if (op == "items") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    json out = json::array();
    // Children whose handles the page has closed get new ones here, so the list can be used as it
    // stands.
    for (const auto& c : n->children) out.push_back(handle_of(c));
    return out;
  }
  if (op == "get") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    // A missing id is searched for as the empty string, which matches nothing because create
    // replaces empty ids; the answer is then null.
    return handle_of(find_by_id(n, str_of(args, "id")));
  }
  if (op == "text") return json(n->text.empty() && n->kind == "Predefined" ? predefined_items().at(n->predefined).first : n->text);
  if (op == "set_text") {
    auto t = args.find("text");
    if (t == args.end() || !t->is_string()) return fail("text must be a string");
    // An empty text on a predefined item brings its built-in label back.
    n->text = t->get<std::string>();
    return changed();
  }
  if (op == "is_enabled") return json(n->enabled);
  if (op == "set_enabled") {
    auto e = args.find("enabled");
    if (e == args.end() || !e->is_boolean()) return fail("enabled must be true or false");
    n->enabled = e->get<bool>();
    return changed();
  }
  if (op == "is_checked" || op == "set_checked") {
    if (n->kind != "Check") return fail("only a check item is checked");
    if (op == "is_checked") return json(n->checked);
    auto c = args.find("checked");
    if (c == args.end() || !c->is_boolean()) return fail("checked must be true or false");
    // Sends no menu event, even when the bar is rebuilt, because build_item sets the tick before
    // it connects the handler.
    n->checked = c->get<bool>();
    return changed();
  }
  if (op == "set_accelerator") {
    auto a = args.find("accelerator");
    std::string text = a != args.end() && a->is_string() ? a->get<std::string>() : "";
    // A missing or null value clears the shortcut. A value of another type is refused, so that a
    // mistake does not clear it too.
    if (a != args.end() && !a->is_null() && !a->is_string()) return fail("accelerator must be text or null");
    if (!text.empty() && !parse_accelerator(text)) return fail("unrecognised accelerator: " + text);
    n->accelerator = text;
    return changed();
  }
  if (op == "set_icon") {
    if (n->kind != "Icon") return fail("only an icon item has an icon");
    // As in create, a missing or null icon means none, which here takes away the one the item had.
    if (auto i = args.find("icon"); i == args.end() || i->is_null()) {
      n->icon = 0;
    } else {
      auto image = rid_arg(args, "icon");
      if (!image || !find_resource_as<Image>(*image)) return fail("icon must be an image resource id");
      n->icon = *image;
    }
    return changed();
  }
  if (op == "popup") {
    if (auto ok = need_container(); !ok) return fail(ok.error());
    if (auto shown = popup(*n, args); !shown) return fail(shown.error());
    return json(nullptr);
  }
  if (op == "set_as_window_menu" || op == "set_as_app_menu") {
    if (n->kind != "Menu") return fail("only a menu can be the window's menu bar");
    // Must be read before window_menu is replaced. The old menu gets a new handle if the page had
    // closed it, so the page can put it back later; setting the same menu again answers null.
    json previous = window_menu && window_menu != n ? handle_of(window_menu) : json(nullptr);
    window_menu = n;
    refresh_window_menu();
    return previous;
  }
  // Roles of a global application menu that this desktop does not have; nothing to do.
  if (op == "set_as_help_menu_for_nsapp" || op == "set_as_windows_menu_for_nsapp") return json(nullptr);
  return fail("plugin:menu|" + op + " is not supported by this shell");
}

}  // namespace gtk_shell

#endif
