/*
 * Builds small image files in memory and checks the sizes read from their headers, whether an SVG
 * draws anything by itself, and how one store call answers for a list of files. The helpers put
 * together only the bytes that the probe needs to see, so the fixtures are headers rather than
 * pictures that would decode. Two tests hand such bytes straight to the probe. The last one writes
 * files to disk and goes through the command, with the data directory pointed at a fresh folder so
 * that the copies can be counted.
 */
#include "canvas/image_probe.hpp"

#include <gtest/gtest.h>

#include "canvas/asset.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Most significant byte first: 640 is 0x280 and gives 00 00 02 80. The casts are needed because a
// braced list does not accept narrowing to char.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Keeps the low 16 bits, least significant byte first: 32 gives 20 00.
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }

// Width and height stand at offsets 16 and 20, so the first 24 bytes carry the size. The header
// chunk announces 13 bytes but is cut short by "rest", and it has no checksum.
std::string png(uint32_t w, uint32_t h) { return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + "rest"; }

// A JPEG with an EXIF orientation (big-endian TIFF) before its frame header.
std::string jpeg(uint16_t w, uint16_t h, uint16_t orientation) {
  // The directory starts at offset 8 and has one entry: tag 0x0112, type 3, count 1. The value
  // takes the first two bytes of its four-byte field, so zeros follow it. Strings with embedded
  // NULs are given explicit lengths, since they would otherwise end at the first NUL.
  std::string tiff = std::string("MM\0\x2a", 4) + be32(8) + std::string("\0\x01", 2) + std::string("\x01\x12\0\x03", 4) + be32(1) +
                     std::string{char(orientation >> 8), char(orientation)} + std::string(2, '\0') + be32(0);
  std::string exif = std::string("Exif\0\0", 6) + tiff;
  auto seg = [](uint8_t marker, const std::string& data) {
    // A segment's length counts its own two bytes but not the marker: the 15 bytes of the frame
    // header below are announced as 17.
    size_t n = data.size() + 2;
    return std::string{char(0xFF), char(marker), char(n >> 8), char(n)} + data;
  };
  // The height is stored before the width. The cases use unequal sides so that a mixed-up order
  // shows.
  std::string sof = std::string{8, char(h >> 8), char(h), char(w >> 8), char(w), 3} + std::string(9, '\1');
  return std::string("\xFF\xD8", 2) + seg(0xE0, "JFIF\0 padding") + seg(0xE1, exif) + seg(0xC2, sof) + "\xFF\xD9";
}

}  // namespace

TEST(ImageProbe, ReadsTheNaturalSizeOfEachKind) {
  // An empty w or h expects the probe to report no size at all, which is different from a size of
  // 0.
  struct Case {
    std::string name, ext, bytes;
    std::optional<double> w, h;
  };
  // Both length fields stay zero, so the size has to come out without them being right.
  std::string vp8l = std::string("RIFF\0\0\0\0WEBPVP8L\0\0\0\0\x2f", 21);
  // Each side is stored minus one in 14 bits, the width lowest: 639 | 479 << 14 is 7848575,
  // written least significant byte first.
  uint32_t bits = (640 - 1) | ((480 - 1) << 14);
  vp8l += std::string{char(bits), char(bits >> 8), char(bits >> 16), char(bits >> 24)} + std::string(8, '\0');
  // Orientation 6 swaps the sides, 800x600 to 600x800. The BMP height is stored as -8 and reported
  // as 8. In SVG, 1in and 72pt are both 96 pixels, and a missing height follows from the viewBox:
  // 100 * 25 / 50 is 50. Percentages without a viewBox give no size.
  const std::vector<Case> cases = {
      {"png", "png", png(640, 360), 640, 360},
      {"gif", "gif", "GIF89a" + le16(32) + le16(16) + "rest", 32, 16},
      {"jpeg upright", "jpg", jpeg(800, 600, 1), 800, 600},
      {"jpeg turned a quarter", "jpg", jpeg(800, 600, 6), 600, 800},
      {"webp lossless", "webp", vp8l, 640, 480},
      {"bmp, bottom-up", "bmp", "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string("\x10\0\0\0", 4) + std::string("\xF8\xFF\xFF\xFF", 4) + "rest", 16, 8},
      {"truncated png", "png", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt, std::nullopt},
      {"svg width and height", "svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16"><path d="M0 0h1"/></svg>)", 24, 16},
      {"svg units", "svg", R"(<svg width='1in' height="72pt"><rect/></svg>)", 96, 96},
      {"svg viewBox only", "svg", R"(<?xml version="1.0"?><!-- icon --><svg viewBox="0 0 48,24"><circle/></svg>)", 48, 24},
      {"svg width and viewBox", "svg", R"(<svg width="100" viewBox="0 0 50 25"><circle/></svg>)", 100, 50},
      {"svg percentages", "svg", R"(<svg width="100%" height="100%"><rect/></svg>)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = image_probe::probe_bytes(c.bytes, c.ext);
    EXPECT_EQ(info.width, c.w) << c.name;
    EXPECT_EQ(info.height, c.h) << c.name;
  }
}

TEST(ImageProbe, AnSvgThatDrawsNothingIsNamed) {
  struct Case {
    std::string name, svg;
    bool nothing, symbols;
  };
  // A shape counts only outside <symbol>, <defs> and comments, while a <use> counts as drawing.
  // The two flags are independent: a sprite that uses its own symbol has symbols and still draws.
  // With a root other than <svg> both flags stay false, even if an <svg> stands further inside.
  const std::vector<Case> cases = {
      {"sprite", R"(<svg><symbol id="a" viewBox="0 0 24 24"><path d="M0 0"/></symbol><symbol id="b"><circle/></symbol></svg>)", true, true},
      {"defs only", R"(<svg><defs><linearGradient id="g"/><rect id="r"/></defs></svg>)", true, false},
      {"empty", R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", true, false},
      {"sprite that uses a symbol", R"(<svg><symbol id="a"><path/></symbol><use href="#a"/></svg>)", false, true},
      {"shape after defs", R"(<svg><defs><clipPath id="c"><rect/></clipPath></defs><g clip-path='url(#c)'><path d="M0 0"/></g></svg>)", false, false},
      {"prefixed names", R"(<svg:svg xmlns:svg="http://www.w3.org/2000/svg"><svg:rect width="1" height="1"/></svg:svg>)", false, false},
      {"a '>' inside an attribute", R"(<svg><desc>a > b</desc><text x="1" data-x="a>b">Hi</text></svg>)", false, false},
      {"shapes only in a comment", R"(<svg><!-- <path d="M0 0"/> --><defs/></svg>)", true, false},
      {"not an svg", R"(<html><body><svg><path/></svg></body></html>)", false, false},
  };
  for (const auto& c : cases) {
    auto info = image_probe::probe_bytes(c.svg, "svg");
    EXPECT_EQ(info.drawsNothing, c.nothing) << c.name;
    EXPECT_EQ(info.hasSymbols, c.symbols) << c.name;
  }
}

TEST(ImageProbe, StoresManyFilesInOneCallEachAnsweredOnItsOwn) {
  fs::path data = test_support::fresh_dir("data-home");
  test_support::EnvVar env{"XDG_DATA_HOME", data.string()};
  fs::path src = test_support::fresh_dir("drop");
  test_support::write_file(src / "icon.svg", R"(<svg width="24" height="24" viewBox="0 0 24 24"><path fill="currentColor" d="M0 0h24v24z"/></svg>)");
  test_support::write_file(src / "sprite.svg", R"(<svg><symbol id="a"><path/></symbol></svg>)");
  test_support::write_file(src / "photo.png", png(300, 200));
  test_support::write_file(src / "notes.txt", "text");
  // gone.png is never written, so it stands for a file that is missing when the call comes.
  std::vector<std::string> paths = {(src / "icon.svg").string(), (src / "sprite.svg").string(), (src / "photo.png").string(),
                                    (src / "notes.txt").string(), (src / "gone.png").string()};

  auto r = test_support::call("asset_store_files", {{"sourcePaths", paths}});
  // The call succeeds as a whole although three of the five paths fail. A failure is told in that
  // path's own entry, at the same index as the path.
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  const json& icon = (*r)[0];
  EXPECT_EQ(icon["ok"], true);
  EXPECT_EQ(icon["width"], 24);
  EXPECT_EQ(icon["asset"]["originalName"], "icon.svg");
  EXPECT_EQ(icon["asset"]["mimeType"], "image/svg+xml");
  EXPECT_TRUE(fs::exists(icon["asset"]["filePath"].get<std::string>()));
  EXPECT_EQ((*r)[1]["error"], "the file draws nothing: it only defines <symbol>s for other SVG files to use");
  EXPECT_EQ((*r)[2]["height"], 200);
  EXPECT_EQ((*r)[3]["error"], "not an image file");
  EXPECT_EQ((*r)[4]["ok"], false);
  EXPECT_EQ((*r)[4]["sourcePath"], paths[4]);
  // Only the two that show something were copied.
  size_t stored = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(data / "dev.vorne.davaduru" / "assets")) stored++;
  EXPECT_EQ(stored, 2u);

  // The repeated path is one that was stored above, so only the count, one over the limit, can
  // make the whole call fail.
  auto many = test_support::call("asset_store_files", {{"sourcePaths", std::vector<std::string>(asset::STORE_FILES_LIMIT + 1, paths[0])}});
  EXPECT_FALSE(many);
}
