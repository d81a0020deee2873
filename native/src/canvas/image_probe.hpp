#pragma once
// What an image file looks like before the page loads it: its natural size from the header of a
// PNG, JPEG (with its EXIF turn), GIF, WebP or BMP, or from the root element of an SVG, and
// whether an SVG draws anything at all (a sprite of <symbol>s only defines shapes for others).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace image_probe {

struct Info {
  // The size a browser shows the image at; absent when the file does not say.
  std::optional<double> width;
  std::optional<double> height;
  // An SVG with no shape outside <defs>, <symbol> and the like: it renders empty.
  bool drawsNothing = false;
  // That SVG defines <symbol>s (a sprite sheet).
  bool hasSymbols = false;
};

// `ext` is the lower-cased extension; "svg" reads the text, the others their header bytes.
Info probe_bytes(std::string_view bytes, std::string_view ext);

// Reads as much of the file as the probe needs: the whole of an SVG (within a limit), the first
// megabyte of anything else.
Result<Info> probe_file(const std::string& path, std::string_view ext);

// An SVG length as CSS pixels ("24", "24px", "1in", "2em"); none for percentages and garbage.
std::optional<double> svg_length(std::string_view text);

}  // namespace image_probe
