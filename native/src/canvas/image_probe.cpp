/*
 * Finds an image's natural size from its leading bytes, without decoding any pixels. probe_file
 * reads a bounded part of the file and hands it to probe_bytes, which picks the SVG scanner by
 * extension and otherwise recognises the raster format by its signature, so a wrongly named PNG is
 * still measured. Bytes that make no sense are not an error: the size is simply left absent. Only
 * a file that cannot be opened gives a failure.
 */
#include "canvas/image_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace image_probe {

namespace {

// An SVG larger than this is still placed; only its size and content are not read.
constexpr size_t SVG_READ_LIMIT = 32u << 20;
// A JPEG keeps its metadata ahead of the frame header, so this must leave room for large metadata;
// a frame header beyond it is not found.
constexpr size_t HEADER_READ_LIMIT = 1u << 20;

using Bytes = std::string_view;

// These readers do not test bounds: the caller must know that the bytes from `at` on exist. The
// bytes 01 02 give 258 here and 513 in le16.
uint32_t be16(Bytes b, size_t at) { return (uint8_t(b[at]) << 8) | uint8_t(b[at + 1]); }
uint32_t le16(Bytes b, size_t at) { return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8); }
uint32_t be32(Bytes b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le32(Bytes b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
uint32_t le24(Bytes b, size_t at) { return le16(b, at) | (uint8_t(b[at + 2]) << 16); }

// Sets both sides or neither, so a header with a zero side leaves the size absent.
void set_size(Info& info, double w, double h) {
  if (w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h)) {
    info.width = w;
    info.height = h;
  }
}

// The EXIF orientation of an APP1 segment's data, 1 when it has none.
int exif_orientation(Bytes d) {
  // Six bytes of signature and eight of TIFF header make 14, so the offset read at 4 below is
  // within bounds.
  if (d.size() < 14 || d.substr(0, 6) != std::string_view("Exif\0\0", 6)) return 1;
  Bytes t = d.substr(6);
  bool little = t.substr(0, 2) == "II";
  if (!little && t.substr(0, 2) != "MM") return 1;
  auto u16 = [&](size_t at) { return little ? le16(t, at) : be16(t, at); };
  auto u32 = [&](size_t at) { return little ? le32(t, at) : be32(t, at); };
  // Offsets in the TIFF part count from its byte order mark, not from the start of the segment.
  size_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 1;
  size_t count = u16(ifd);
  for (size_t i = 0; i < count; i++) {
    // Entries are 12 bytes each after a two-byte count; a count larger than the data ends the
    // search here.
    size_t e = ifd + 2 + i * 12;
    if (e + 12 > t.size()) break;
    // Tag 0x0112 is the orientation. Its 16-bit value sits in the first two bytes of the entry's
    // value field, in either byte order.
    if (u16(e) == 0x0112) return int(u16(e + 8));
  }
  return 1;
}

void probe_jpeg(Bytes b, Info& info) {
  int orientation = 1;
  // Starts after the two-byte start-of-image marker and hops from segment to segment until a frame
  // header gives the size.
  size_t p = 2;
  while (p + 4 <= b.size()) {
    if (uint8_t(b[p]) != 0xFF) return;
    uint8_t marker = uint8_t(b[p + 1]);
    // Any number of 0xFF fill bytes may stand before a marker, so only one byte is passed.
    if (marker == 0xFF) {
      p++;
      continue;
    }
    // These markers stand alone, with no length after them; reading one would send the walk
    // astray.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      p += 2;
      continue;
    }
    size_t len = be16(b, p + 2);
    // The length counts its own two bytes, so a smaller one is malformed.
    if (len < 2) return;
    if (marker == 0xE1 && p + 4 + (len - 2) <= b.size()) {
      int o = exif_orientation(b.substr(p + 4, len - 2));
      // A file may hold several APP1 segments, such as EXIF and then XMP; one without an
      // orientation must not undo the one found.
      if (o != 1) orientation = o;
    }
    // C4, C8 and CC lie in the frame header range but are not frame headers: Huffman tables, a
    // reserved code and arithmetic coding conditions.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (p + 9 > b.size()) return;
      // Height comes before width in a frame header, after the length and one byte of sample
      // precision.
      double h = be16(b, p + 5), w = be16(b, p + 7);
      // Orientations 5 to 8 turn the picture a quarter, as the page shows it.
      if (orientation >= 5 && orientation <= 8) std::swap(w, h);
      set_size(info, w, h);
      return;
    }
    p += 2 + len;
  }
}

void probe_webp(Bytes b, Info& info) {
  // Thirty bytes cover the furthest read of the three layouts, the 24-bit height at 27.
  if (b.size() < 30) return;
  Bytes chunk = b.substr(12, 4);
  // In a lossy frame the low 14 bits are the size and the top two a scaling hint, hence the mask.
  if (chunk == "VP8 " && uint8_t(b[23]) == 0x9d && uint8_t(b[24]) == 0x01 && uint8_t(b[25]) == 0x2a)
    set_size(info, le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
  else if (chunk == "VP8L" && uint8_t(b[20]) == 0x2f) {
    // Two 14-bit fields, each one less than the side: 0x4003 holds 3 and 1, a picture of 4 by 2.
    uint32_t bits = le32(b, 21);
    set_size(info, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
  } else if (chunk == "VP8X")
    set_size(info, le24(b, 24) + 1, le24(b, 27) + 1);
}

void probe_raster(Bytes b, Info& info) {
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && b.substr(12, 4) == "IHDR")
    set_size(info, be32(b, 16), be32(b, 20));
  else if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    set_size(info, le16(b, 6), le16(b, 8));
  else if (b.size() >= 4 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8)
    probe_jpeg(b, info);
  else if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP")
    probe_webp(b, info);
  else if (b.size() >= 26 && b.substr(0, 2) == "BM") {
    // A 12-byte header is the old form with 16-bit sides. The later ones use signed 32-bit sides,
    // where a negative height means rows stored from the top down.
    if (le32(b, 14) == 12)
      set_size(info, le16(b, 18), le16(b, 20));
    else
      set_size(info, std::abs(int32_t(le32(b, 18))), std::abs(int32_t(le32(b, 22))));
  }
}

// ---------------------------------------------------------------- SVG

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Drops a namespace prefix, so "svg:Path" is matched as "path".
std::string local_lower(std::string_view name) {
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos) name = name.substr(colon + 1);
  return text::to_lower(name);
}

// The value of one attribute in a tag's attribute text.
std::optional<std::string_view> attribute(std::string_view attrs, std::string_view want) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (space(attrs[i]) || attrs[i] == '/')) i++;
    size_t start = i;
    while (i < attrs.size() && !space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') i++;
    std::string_view name = attrs.substr(start, i - start);
    while (i < attrs.size() && space(attrs[i])) i++;
    std::string_view value;
    if (i < attrs.size() && attrs[i] == '=') {
      i++;
      while (i < attrs.size() && space(attrs[i])) i++;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char q = attrs[i++];
        size_t end = attrs.find(q, i);
        // An unclosed quote takes the rest of the text as its value.
        if (end == std::string_view::npos) end = attrs.size();
        value = attrs.substr(i, end - i);
        i = end + 1;
      } else {
        size_t vs = i;
        while (i < attrs.size() && !space(attrs[i])) i++;
        value = attrs.substr(vs, i - vs);
      }
    }
    // A name is empty at a stray '=' or at the end of the text; its value belongs to nothing and
    // is dropped.
    if (name.empty()) {
      i++;
      continue;
    }
    // The match is case-sensitive, as "viewBox" needs, and the first of two equal names wins. An
    // attribute without '=' gives an empty value, not none.
    if (name == want) return value;
  }
  return std::nullopt;
}

// Takes a number off the front of `s` and leaves the rest there: "24px" gives 24 and leaves "px".
// In "2em" the 'e' has no digits after it, so it stays with the unit.
std::optional<double> number_prefix(std::string_view& s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", which are no lengths.
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  s.remove_prefix(size_t(end - s.data()));
  return v;
}

// Elements that hold shapes for others to use or describe the file; nothing inside them draws.
bool hides(const std::string& name) {
  static constexpr std::array<std::string_view, 19> names = {
      "defs",   "symbol",   "clippath", "mask",  "pattern", "marker", "lineargradient", "radialgradient", "filter",
      "metadata", "title",  "desc",     "style", "script",  "font",   "font-face",      "glyph",          "missing-glyph",
      "cursor"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool draws(const std::string& name) {
  static constexpr std::array<std::string_view, 11> names = {"path",  "rect", "circle", "ellipse", "line",         "polyline",
                                                             "polygon", "text", "image",  "use",     "foreignobject"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// A single pass over the tags, not a full XML parser. `hidden` equals the number of open elements
// that hide their content, so a shape counts as drawn only while it is zero.
void probe_svg(Bytes text, Info& info) {
  std::vector<std::pair<std::string, bool>> open;  // element name, hides its content
  int hidden = 0;
  bool root_seen = false, drawn = false;
  size_t i = 0;
  auto skip_to = [&](std::string_view end) {
    size_t at = text.find(end, i);
    // A missing end mark moves to the end of the text, which ends the scan.
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt;
    Bytes rest = text.substr(i);
    // Comments and CDATA must be tested before the plain "<!" below, which they also begin with.
    if (rest.starts_with("<!--")) {
      skip_to("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      skip_to("]]>");
      continue;
    }
    if (rest.starts_with("<?")) {
      skip_to("?>");
      continue;
    }
    if (rest.starts_with("<!")) {
      skip_to(">");
      continue;
    }
    if (rest.starts_with("</")) {
      skip_to(">");
      // A closing tag closes the innermost open element whatever its name; one with nothing open
      // is ignored.
      if (!open.empty()) {
        if (open.back().second) hidden--;
        open.pop_back();
      }
      continue;
    }
    // An opening tag: its name, then its attributes up to a '>' outside quotes.
    size_t n = i + 1;
    while (n < text.size() && !space(text[n]) && text[n] != '>' && text[n] != '/') n++;
    std::string name = local_lower(text.substr(i + 1, n - i - 1));
    size_t e = n;
    char quote = 0;
    while (e < text.size() && (quote || text[e] != '>')) {
      if (quote && text[e] == quote)
        quote = 0;
      else if (!quote && (text[e] == '"' || text[e] == '\''))
        quote = text[e];
      e++;
    }
    // For "<rect/>" n stands at the slash and e at the '>', so the attributes are empty once the
    // slash is taken off.
    bool self_closing = e > n && e <= text.size() && text[e - 1] == '/';
    Bytes attrs = text.substr(n, (e > n ? e - n : 0) - (self_closing ? 1 : 0));
    i = e + 1;
    if (!root_seen) {
      root_seen = true;
      // Another root leaves everything unset, drawsNothing included, so such a file is not
      // reported as empty.
      if (name != "svg") return;
      auto w = attribute(attrs, "width").and_then(svg_length);
      auto h = attribute(attrs, "height").and_then(svg_length);
      std::optional<double> vw, vh;
      if (auto vb = attribute(attrs, "viewBox")) {
        std::string spaced(*vb);
        for (char& c : spaced)
          if (c == ',') c = ' ';
        std::string_view s = spaced;
        // Each call takes its number off `s`, so the order of the four matters; the first two are
        // only checked for being numbers.
        auto x = number_prefix(s), y = number_prefix(s), a = number_prefix(s), b = number_prefix(s);
        if (x && y && a && b && *a > 0 && *b > 0) vw = *a, vh = *b;
      }
      // A missing side follows from the viewBox ratio: width 100 with a viewBox of 200 by 100
      // gives height 50. With neither side the viewBox is the size.
      if (w && h)
        set_size(info, *w, *h);
      else if (w && vw)
        set_size(info, *w, *w * *vh / *vw);
      else if (h && vh)
        set_size(info, *h * *vw / *vh, *h);
      else if (vw)
        set_size(info, *vw, *vh);
    }
    if (name == "symbol") info.hasSymbols = true;
    // Tested before this element is pushed. Names alone decide: a shape made invisible by its
    // style still counts as drawn.
    if (hidden == 0 && draws(name)) drawn = true;
    if (!self_closing) {
      bool h = hides(name);
      if (h) hidden++;
      open.emplace_back(std::move(name), h);
    }
  }
  info.drawsNothing = root_seen && !drawn;
}

}  // namespace

// The unit must follow the number directly: "1in" gives 96, while "24 px" and "50%" match no unit
// and give none.
std::optional<double> svg_length(std::string_view s) {
  auto v = number_prefix(s);
  if (!v || *v <= 0) return std::nullopt;
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string unit = text::to_lower(s);
  static const std::pair<std::string_view, double> units[] = {
      {"", 1},   {"px", 1},  {"pt", 4.0 / 3}, {"pc", 16}, {"in", 96},
      {"cm", 96 / 2.54}, {"mm", 96 / 25.4}, {"q", 96 / 101.6}, {"em", 16}, {"ex", 8}, {"rem", 16}};
  for (auto& [u, k] : units)
    if (u == unit) return *v * k;
  return std::nullopt;
}

Info probe_bytes(std::string_view bytes, std::string_view ext) {
  Info info;
  if (ext == "svg")
    probe_svg(bytes, info);
  else
    probe_raster(bytes, info);
  return info;
}

Result<Info> probe_file(const std::string& path, std::string_view ext) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symlink.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("could not read " + path + ": " + std::strerror(errno));
  size_t limit = ext == "svg" ? SVG_READ_LIMIT : HEADER_READ_LIMIT;
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    // Tested after the append, so the buffer may pass the limit by less than one chunk.
    if (buf.size() >= limit) break;
  }
  ::close(fd);
  // An SVG cut at the limit cannot be judged empty: only its size is taken.
  Info info = probe_bytes(buf, ext);
  if (ext == "svg" && buf.size() >= limit) info.drawsNothing = false;
  return info;
}

}  // namespace image_probe
