// The page's resource table and the shell's image operations: images made from RGBA bytes,
// from encoded bytes or from a file (decoded by gdk-pixbuf), read back as RGBA and size.
#include "platform/gtk_shell.hpp"

#if VORNE_HAVE_WEBKIT
#include <map>

#include "platform/gtk_shell_internal.hpp"

namespace gtk_shell {
namespace {

using json = nlohmann::json;

// Bounds on what one call may make the shell hold.
constexpr int MAX_SIDE = 16384;
// bytes_arg checks this against the number of elements, one byte apiece, before it reserves
// memory. 8192 x 8192 x 4 is exactly this limit, so "new" can't take a larger picture than that
// even when both sides are within MAX_SIDE.
constexpr size_t MAX_BYTES = 256u << 20;

// Ids count up from 1, which leaves 0 free to mean "no handle" in the menu model. Erasing an entry
// drops the table's share of the object and nothing more: whoever else holds the pointer keeps it
// alive.
struct Table {
  uint32_t next = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> items;
};
Table& table() {
  static Table t;
  return t;
}

// Bytes arrive as a JSON array of 0..255, or as the object JSON makes of a typed array
// ({"0": .., "1": ..}).
Result<std::vector<unsigned char>> bytes_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return fail(std::string(key) + " is missing");
  std::vector<unsigned char> out;
  // Refuses fractions, negatives and values above 255 before the narrowing cast, so nothing is cut
  // down to a wrong byte.
  auto take = [&](const json& v) -> Status {
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 255)
      return fail(std::string(key) + " must hold bytes (0 to 255)");
    out.push_back(static_cast<unsigned char>(v.get<int>()));
    return {};
  };
  if (it->is_array()) {
    if (it->size() > MAX_BYTES) return fail(std::string(key) + " is too large");
    out.reserve(it->size());
    for (const auto& v : *it)
      if (auto ok = take(v); !ok) return fail(ok.error());
    return out;
  }
  if (it->is_object()) {
    if (it->size() > MAX_BYTES) return fail(std::string(key) + " is too large");
    // Looks the keys up by number because a JSON object keeps them sorted as text, with "10"
    // before "2". Counting to size() also catches foreign keys: {"0": 5, "length": 1} has two
    // entries, "1" is not found, and the call fails.
    for (size_t i = 0; i < it->size(); ++i) {
      auto v = it->find(std::to_string(i));
      if (v == it->end()) return fail(std::string(key) + " must hold bytes (0 to 255)");
      if (auto ok = take(*v); !ok) return fail(ok.error());
    }
    return out;
  }
  return fail(std::string(key) + " must hold bytes (0 to 255)");
}

// Copies the pixels out and leaves the caller's reference alone, so the caller still has to
// release its own pixbuf.
Result<std::shared_ptr<Image>> image_of_pixbuf(GdkPixbuf* pixbuf) {
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w <= 0 || h <= 0 || w > MAX_SIDE || h > MAX_SIDE) return fail("image size out of range");
  // Both branches yield a reference owned here, the first by an extra ref and the second by a new
  // pixbuf, so one unref fits either way.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                      : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return fail("unsupported image layout");
  }
  auto image = std::make_shared<Image>();
  image->width = w;
  image->height = h;
  image->rgba.resize(size_t(w) * size_t(h) * 4);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // A source row may be padded, while Image rows are packed. With a width of 3 and a stride of 16,
  // row 1 is read from byte 16 and written to byte 12.
  int stride = gdk_pixbuf_get_rowstride(rgba);
  for (int y = 0; y < h; ++y)
    std::copy_n(pixels + size_t(y) * size_t(stride), size_t(w) * 4, image->rgba.begin() + size_t(y) * size_t(w) * 4);
  g_object_unref(rgba);
  return image;
}

Result<std::shared_ptr<Image>> decode(const std::vector<unsigned char>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closing is needed even after a failed write; its error is the less telling one then.
  GError* close_error = nullptr;
  // The close stands left of && so that it runs after a failed write too. The second error slot is
  // there because GLib does not allow an error that is already set to be overwritten.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : &close_error) && ok;
  g_clear_error(&close_error);
  // The loader owns this pixbuf, so its pixels must be copied before the loader is released below.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  Result<std::shared_ptr<Image>> out = pixbuf ? image_of_pixbuf(pixbuf)
                                              : fail(std::string("not a readable image: ") +
                                                     (error ? error->message : "unknown format"));
  g_clear_error(&error);
  g_object_unref(loader);
  return out;
}

json new_resource(std::shared_ptr<Resource> r) { return json(add_resource(std::move(r))); }

}  // namespace

uint32_t add_resource(std::shared_ptr<Resource> resource) {
  auto rid = table().next++;
  table().items[rid] = std::move(resource);
  return rid;
}

// Gives null for an unknown id. The returned share keeps the object alive even if the page closes
// the id while it is in use.
std::shared_ptr<Resource> find_resource(uint32_t rid) {
  auto it = table().items.find(rid);
  return it == table().items.end() ? nullptr : it->second;
}

// Reads the number as 64 bits first, so 4294967297 is refused instead of being cut down to id 1.
// Zero passes here but finds nothing in the table.
Result<uint32_t> rid_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
    return fail(std::string(key) + " must be a resource id");
  return it->get<uint32_t>();
}

GdkPixbuf* pixbuf_of(const Image& image) {
  // g_bytes_new copies the pixels, and the pixbuf takes its own reference to that copy, so
  // dropping ours leaves the pixbuf as its owner.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return p;
}

Result<json> resources_operation(const std::string& op, const json& args) {
  auto rid = rid_arg(args);
  if (!rid) return fail(rid.error());
  // Closing an id that is already gone is harmless, as a second close of a file would be.
  table().items.erase(*rid);
  return json(nullptr);
}

Result<json> image_operation(const std::string& op, const json& args) {
  if (op == "new") {
    auto w = args.find("width"), h = args.find("height");
    if (w == args.end() || h == args.end() || !w->is_number_unsigned() || !h->is_number_unsigned() ||
        w->get<uint64_t>() == 0 || h->get<uint64_t>() == 0 || w->get<uint64_t>() > MAX_SIDE ||
        h->get<uint64_t>() > MAX_SIDE)
      return fail("width and height must be whole numbers from 1 to " + std::to_string(MAX_SIDE));
    auto rgba = bytes_arg(args, "rgba");
    if (!rgba) return fail(rgba.error());
    // Both sides were checked above, so the product can't overflow. A 2 x 3 image needs exactly 24
    // bytes; a shorter or longer buffer is refused, since readers of the image rely on width * 4
    // bytes a row.
    size_t want = w->get<size_t>() * h->get<size_t>() * 4;
    if (rgba->size() != want)
      return fail("rgba holds " + std::to_string(rgba->size()) + " bytes; a " + std::to_string(w->get<size_t>()) +
                  " x " + std::to_string(h->get<size_t>()) + " image needs " + std::to_string(want));
    auto image = std::make_shared<Image>();
    image->width = w->get<int>();
    image->height = h->get<int>();
    image->rgba = std::move(*rgba);
    return new_resource(image);
  }
  if (op == "from_bytes") {
    auto bytes = bytes_arg(args, "bytes");
    if (!bytes) return fail(bytes.error());
    auto image = decode(*bytes);
    if (!image) return fail(image.error());
    return new_resource(*image);
  }
  if (op == "from_path") {
    auto it = args.find("path");
    if (it == args.end() || !it->is_string() || it->get<std::string>().empty() || it->get<std::string>()[0] != '/')
      return fail("from_path needs an absolute path");
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(it->get<std::string>().c_str(), &error);
    if (!pixbuf) {
      std::string text = error ? error->message : "unknown format";
      g_clear_error(&error);
      return fail("cannot read the image " + it->get<std::string>() + ": " + text);
    }
    auto image = image_of_pixbuf(pixbuf);
    // The image has its own copy of the pixels by now, so the pixbuf goes before the result is
    // checked and neither outcome leaks it.
    g_object_unref(pixbuf);
    if (!image) return fail(image.error());
    return new_resource(*image);
  }
  // The operations from here on need an existing image, so the id is settled before the
  // operation's name is looked at.
  auto rid = rid_arg(args);
  if (!rid) return fail(rid.error());
  auto image = find_resource_as<Image>(*rid);
  if (!image) return fail("no image with resource id " + std::to_string(*rid));
  if (op == "size") return json{{"width", image->width}, {"height", image->height}};
  // Goes out as an array of numbers, a form that "new" takes back as its rgba.
  if (op == "rgba") return json(image->rgba);
  return fail("plugin:image|" + op + " is not supported by this shell");
}

}  // namespace gtk_shell

#endif
