/*
 * Drives the storing, importing, deleting and serving of asset files, the writing of snapshots and
 * the saving of exports, against real files on disk. The asset and snapshot tests first point
 * XDG_DATA_HOME at a fresh directory, so the code under test resolves its folders there and a test
 * can count files from an empty start. Some calls go by command name with JSON arguments, others
 * straight to the C++ functions. A refusal is checked by its error text and, in most places, by
 * what is left on disk.
 */
#include "canvas/asset.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "canvas/canvix_web.hpp"
#include "core/app_config.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a data directory of its own, so "was the folder created" can be asked.
struct DataHome {
  // Must stay declared above `env`: members are initialised in declaration order, and `env` reads
  // `base`.
  fs::path base = test_support::fresh_dir("data-home");
  // Held as a member so the override lasts as long as the test's `home` object. Calls into the
  // asset code belong inside that lifetime.
  test_support::EnvVar env{"XDG_DATA_HOME", base.string()};
  fs::path app() const { return base / "dev.vorne.davaduru"; }
  fs::path assets() const { return app() / "assets"; }
};

// sha256sum prints 64 hex digits and then the file name. Keeping only the digits lets two files
// with different paths compare equal.
std::string sha256(const fs::path& p) {
  auto r = test_support::run({"sha256sum", p.string()});
  return r.out.substr(0, 64);
}

// The output keeps the newline that stat prints, which is why expected values look like "600\n".
std::string stat_mode(const fs::path& p) { return test_support::run({"stat", "-c", "%a", p.string()}).out; }

// Counts direct children only. With the error_code overload a missing directory gives the end
// iterator instead of throwing, so 0 means either empty or absent; a test that cares about the
// difference has to ask fs::exists.
size_t entries(const fs::path& dir) {
  std::error_code ec;
  return std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator());
}

// Eight signature bytes followed by text that is no real image data. The snapshot test cuts this
// to seven bytes or pads it past the limit to get near misses.
std::string png_bytes() { return std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture"; }

}  // namespace

TEST(Asset, StoresPastedBytesUnderAUlidWithKindAndDisplayName) {
  DataHome home;
  struct Case {
    std::string name, hint;
    std::string ext, mime, kind, original;  // original "*" : "pasted-<secs>.png"
  };
  // A usable extension in the name wins over the hint, while a non-empty hint wins for the MIME
  // type: "a.mp4" with audio/mp4 keeps that type but has kind "video". With no usable extension
  // the hint supplies one, as "clip." gets "mov". Only "report", which has no dot, also has the
  // extension added to its display name.
  const std::vector<Case> cases = {
      {"", "image/png", "png", "image/png", "image", "*"},
      {"Photo.JPG", "", "jpg", "image/jpeg", "image", "Photo.JPG"},
      {"notes", "text/csv", "", "text/csv", "other", "notes"},
      {"clip.", "video/quicktime", "mov", "video/quicktime", "video", "clip."},
      {"a.mp4", "audio/mp4", "mp4", "audio/mp4", "video", "a.mp4"},
      {"x.p$g", "", "", "application/octet-stream", "other", "x.p$g"},
      {"report", "application/pdf", "pdf", "application/pdf", "doc", "report.pdf"},
      // A hint with spaces is not blank: kept as given, known to no table.
      {"shot", " image/png ", "", " image/png ", "other", "shot"},
      // Hostile names reach only `originalName`; the stored file stays in the folder.
      {"../../x.png", "", "png", "image/png", "image", "../../x.png"},
      {"a.\x01/\x02", "image/gif", "gif", "image/gif", "image", "a.\x01/\x02"},
      {"evil.pn\ng", "", "", "application/octet-stream", "other", "evil.pn\ng"},
      {".bashrc", "", "", "application/octet-stream", "other", ".bashrc"},
      {"dir.d/README", "", "", "application/octet-stream", "other", "dir.d/README"},
      {"song.ThisExtensionIsTooLong", "audio/mpeg", "mp3", "audio/mpeg", "audio", "song.ThisExtensionIsTooLong"},
      {"\u2003\u3000", "image/webp", "webp", "image/webp", "image", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " | " + c.hint);
    // 250 is 0xfa, which is not valid UTF-8 on its own, so a detour through text would change the
    // stored bytes compared below.
    json bytes = json::array({1, 2, 3, 250});
    auto r = test_support::call("asset_store_bytes", {{"bytes", bytes}, {"suggestedName", c.name}, {"mimeTypeHint", c.hint}});
    ASSERT_TRUE(r) << r.error();
    const std::string id = (*r)["id"];
    EXPECT_TRUE(ulid::is_canonical(id));
    fs::path path = (*r)["filePath"].get<std::string>();
    // Without an extension the file name is the bare id, with no trailing dot.
    EXPECT_EQ(path, home.assets() / (c.ext.empty() ? id : id + "." + c.ext));
    EXPECT_EQ((*r)["mimeType"], c.mime);
    EXPECT_EQ((*r)["kind"], c.kind);
    EXPECT_EQ((*r)["sizeBytes"], 4);
    if (c.original == "*") {
      std::string o = (*r)["originalName"];
      // "pasted-" is 7 characters and ".webp" 5, so a length above 12 means something stands
      // between them even for the longest extension used here.
      EXPECT_TRUE(o.starts_with("pasted-") && o.ends_with("." + c.ext) && o.size() > 12) << o;
    } else {
      EXPECT_EQ((*r)["originalName"], c.original);
    }
    EXPECT_EQ(test_support::read_file(path), std::string("\x01\x02\x03\xfa", 4));
    EXPECT_EQ(stat_mode(path), "600\n");
  }
  // One file per call: no temporary stays behind, and the hostile names did not move a file out of
  // the folder.
  EXPECT_EQ(entries(home.assets()), cases.size());

  // Zero bytes are a valid asset. The raw reply text is used because a parsed json object sorts
  // its keys, which would hide the field order checked below.
  auto text = test_support::call_text("asset_store_bytes", {{"bytes", json::array()}, {"suggestedName", "a.txt"}, {"mimeTypeHint", ""}});
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text).size(), 6u);
  EXPECT_EQ(text->substr(0, 7), "{\"id\":\"");
  EXPECT_NE(text->find("\"kind\":\"doc\",\"mimeType\":\"text/plain\",\"sizeBytes\":0,\"originalName\":\"a.txt\",\"filePath\":"),
            std::string::npos);
}

// Each line carries characters of two, three and four UTF-8 bytes. The text comes to 408,890 bytes
// but only 288,890 characters, so a size counted in characters would fail.
TEST(Asset, StoresPastedTextAsItsUtf8Bytes) {
  DataHome home;
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n";
  auto r = test_support::call("asset_store_text", {{"text", text}, {"suggestedName", "pasted.txt"}, {"mimeTypeHint", "text/plain"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["kind"], "doc");
  EXPECT_EQ((*r)["originalName"], "pasted.txt");
  EXPECT_EQ((*r)["sizeBytes"], text.size());
  // Compared as a bool so that a mismatch does not print both long strings.
  EXPECT_TRUE(test_support::read_file((*r)["filePath"].get<std::string>()) == text);
}

// The limit is inclusive: PASTE_LIMIT bytes are stored, one more is refused. The missing folder
// after the refusal shows that the size is checked before any directory is made.
TEST(Asset, PasteLimitComesBeforeAnyDiskWork) {
  DataHome home;
  std::string big(asset::PASTE_LIMIT + 1, 'x');
  auto refused = asset::store_bytes(big, "big.bin", "");
  EXPECT_EQ(refused.error(), "Pasted assets must be smaller than 64 MB");
  EXPECT_FALSE(fs::exists(home.assets()));

  // Drops the buffer from one over the limit to exactly the limit.
  big.pop_back();
  auto stored = asset::store_bytes(big, "big.bin", "");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->sizeBytes, asset::PASTE_LIMIT);
  EXPECT_EQ(fs::file_size(stored->filePath), asset::PASTE_LIMIT);
}

TEST(Asset, ImportsFilesAsExactCopies) {
  DataHome home;
  fs::path src = test_support::fresh_dir("import");
  // 70,000 bytes plus "end" gives the 70,003 expected below. The distinct tail would expose a copy
  // that stopped early.
  test_support::write_file(src / "Holiday.JPEG", std::string(70'000, 'j') + "end");
  test_support::write_file(src / "Makefile", "all:\n");

  auto r = test_support::call("asset_store_file", {{"sourcePath", (src / "Holiday.JPEG").string()}});
  ASSERT_TRUE(r) << r.error();
  fs::path stored = (*r)["filePath"].get<std::string>();
  // The extension is lowercased for the stored name, while originalName keeps "Holiday.JPEG" as it
  // was.
  EXPECT_EQ(stored, home.assets() / ((*r)["id"].get<std::string>() + ".jpeg"));
  EXPECT_EQ((*r)["mimeType"], "image/jpeg");
  EXPECT_EQ((*r)["kind"], "image");
  EXPECT_EQ((*r)["originalName"], "Holiday.JPEG");
  EXPECT_EQ((*r)["sizeBytes"], 70'003);
  EXPECT_EQ(sha256(stored), sha256(src / "Holiday.JPEG"));
  // Created like any new file: 0666 less the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this is 0644. Imports differ here from pasted assets, which are 0600 in
  // the first test.
  EXPECT_EQ(fs::status(stored).permissions(), fs::perms(0666 & ~mask));

  auto bare = test_support::call("asset_store_file", {{"sourcePath", (src / "Makefile").string()}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["filePath"], (home.assets() / (*bare)["id"].get<std::string>()).string());
  EXPECT_EQ((*bare)["mimeType"], "application/octet-stream");
  EXPECT_EQ((*bare)["kind"], "other");
}

TEST(Asset, ImportRefusesWhatIsNotASmallRegularFile) {
  DataHome home;
  fs::path src = test_support::fresh_dir("import-bad");
  fs::path sparse = src / "huge.mp4";
  // 536,870,913 is 512 * 1024 * 1024 + 1, one byte over the limit. truncate makes a sparse file,
  // so the size costs almost no disk space.
  ASSERT_EQ(test_support::run({"truncate", "-s", "536870913", sparse.string()}).exit_code, 0);
  test_support::write_file(src / "real.png", "png");
  // The link points to a small regular file that would be accepted itself, so a refusal means the
  // link is not followed.
  fs::create_symlink(src / "real.png", src / "link.png");
  fs::create_directory(src / "folder.png");

  const std::string limit = "Import requires a regular file no larger than 512 MB";
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{sparse, limit},
                                         {src / "link.png", limit},
                                         {src / "folder.png", limit},
                                         {src / "missing.png", "source path not found: " + (src / "missing.png").string()}}) {
    auto r = test_support::call("asset_store_file", {{"sourcePath", c.path.string()}});
    // On an unexpected success the text "stored" is compared instead, so the check fails without
    // calling error() on a result that holds a value.
    EXPECT_EQ(r ? "stored" : r.error(), c.error) << c.path;
  }
  EXPECT_EQ(entries(home.assets()), 0u);
}

TEST(Asset, DeletesOnlyInsideTheAssetsFolder) {
  DataHome home;
  // A path that is gone counts as deleted, and the folder appears.
  auto gone = test_support::call("asset_delete_file", {{"filePath", (home.assets() / "01ARZ3NDEKTSV4RRFFQ69G5FAV.png").string()}});
  EXPECT_TRUE(gone && gone->is_null());
  EXPECT_TRUE(fs::is_directory(home.assets()));

  fs::path outside = home.app() / "keep.png";
  test_support::write_file(outside, "keep");
  // The path begins with the assets folder as text, yet ".." leads to keep.png one level up. A
  // plain prefix comparison would let it through.
  auto refused = test_support::call("asset_delete_file", {{"filePath", (home.assets() / ".." / "keep.png").string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing to delete outside ")) << refused.error();
  EXPECT_TRUE(fs::exists(outside));

  auto stored = asset::store_bytes("abc", "a.txt", "");
  ASSERT_TRUE(stored);
  auto deleted = test_support::call("asset_delete_file", {{"filePath", stored->filePath}});
  EXPECT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(stored->filePath));
}

TEST(Asset, StoredFilesAreServedWithoutTypeSniffing) {
  DataHome home;
  // A stored "picture" whose bytes look like a page must never be run as one.
  auto stored = asset::store_bytes("<html><script>alert(1)</script>", "shot.png", "");
  ASSERT_TRUE(stored);
  // Only slashes are escaped, so the absolute path travels as one segment behind the leading
  // slash.
  std::string encoded;
  for (char c : stored->filePath) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  auto answer = app_config::serve_asset("/" + encoded, std::nullopt);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.mime, "image/png");
  auto nosniff = std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"};
  EXPECT_NE(std::find(answer.headers.begin(), answer.headers.end(), nosniff), answer.headers.end());
}

TEST(Asset, SnapshotsArePngsInTheirOwnFolder) {
  DataHome home;
  fs::path snaps = home.app() / "snapshots";
  const std::string refused = "Snapshot must be a PNG smaller than 20 MB";
  // The signature is valid and the length is then set to exactly one over the limit, so size alone
  // can cause the refusal.
  std::string too_big = png_bytes() + std::string(asset::SNAPSHOT_LIMIT, 'p');
  too_big.resize(asset::SNAPSHOT_LIMIT + 1);
  // Empty input, a signature one byte short, a JPEG header and the oversized PNG all get the same
  // message. The explicit length 10 keeps the zero bytes that a C string would lose.
  for (const std::string& bad : {std::string(), png_bytes().substr(0, 7), std::string("\xff\xd8\xff\xe0JFIF\0", 10), too_big}) {
    auto r = asset::snapshot_write(bad);
    EXPECT_EQ(r ? "stored" : r.error(), refused) << bad.size();
  }
  auto via_command = test_support::call("canvix_snapshot_write", {{"bytes", json::array({255, 216, 255})}});
  EXPECT_EQ(via_command ? "stored" : via_command.error(), refused);
  // Checked before the first good write, since that write creates the folder.
  EXPECT_FALSE(fs::exists(snaps));

  // The same eight signature bytes in decimal. They are enough on their own: nothing after the
  // signature is needed for a snapshot to be accepted.
  std::vector<uint8_t> signature = {137, 80, 78, 71, 13, 10, 26, 10};
  auto a = test_support::call("canvix_snapshot_write", {{"bytes", signature}});
  auto b = test_support::call("canvix_snapshot_write", {{"bytes", signature}});
  ASSERT_TRUE(a && b);
  // Equal bytes still give two files, because each name is a new ULID and not derived from the
  // content.
  EXPECT_NE(*a, *b);
  for (const auto& p : {a->get<std::string>(), b->get<std::string>()}) {
    EXPECT_EQ(fs::path(p).parent_path(), snaps);
    EXPECT_TRUE(ulid::is_canonical(fs::path(p).stem().string()));
    EXPECT_EQ(fs::path(p).extension(), ".png");
    EXPECT_EQ(fs::file_size(p), 8u);
    EXPECT_EQ(stat_mode(p), "600\n");
  }
}

TEST(Asset, AFolderThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  // The byte 0xff cannot occur in UTF-8, though Linux allows it in a file name.
  fs::path base = test_support::fresh_dir("utf8") / "bad\xff";
  test_support::EnvVar env("XDG_DATA_HOME", base.string());
  fs::path app = base / "dev.vorne.davaduru";
  auto pasted = asset::store_bytes("abc", "a.png", "");
  EXPECT_EQ(pasted ? "stored" : pasted.error(), "target path was not valid UTF-8");
  // The source path is valid, so only the target path can be the cause of the error.
  fs::path src = test_support::fresh_dir("utf8-src") / "w.png";
  test_support::write_file(src, "w");
  auto imported = asset::store_file(src.string());
  EXPECT_EQ(imported ? "stored" : imported.error(), "target path was not valid UTF-8");
  EXPECT_EQ(entries(app / "assets"), 0u);
  auto snap = asset::snapshot_write(png_bytes());
  EXPECT_EQ(snap ? "stored" : snap.error(), "snapshot path was not valid UTF-8");
  EXPECT_EQ(entries(app / "snapshots"), 0u);
}

TEST(CanvixWeb, ExportsReplaceWholeFilesAndKeepTheirPermissions) {
  fs::path dir = test_support::fresh_dir("export");
  fs::path existing = dir / "poster.png";
  test_support::write_file(existing, "an older, longer export");
  // 0640 differs from the 0644 a new file gets under a 022 umask, so finding it afterwards shows
  // that the old mode was carried over.
  fs::permissions(existing, fs::perms(0640));

  auto r = test_support::call("canvix_save_bytes", {{"path", existing.string()}, {"bytes", json::array({1, 2})}});
  ASSERT_TRUE(r) << r.error();
  // The old content was longer, so a write that did not replace the whole file would leave a tail
  // here.
  EXPECT_EQ(test_support::read_file(existing), std::string("\x01\x02", 2));
  EXPECT_EQ(stat_mode(existing), "640\n");

  fs::path fresh = dir / "new.svg";
  // Pins the umask so that 0666 & ~022 gives 0644 on every machine. It is process-wide, so it is
  // put back before the ASSERT that could leave the test early.
  mode_t before = ::umask(022);
  auto saved = canvix_web::save_bytes(fresh.string(), "<svg/>");
  ::umask(before);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stat_mode(fresh), "644\n");  // like any other file saved for the user

  auto missing = test_support::call("canvix_save_bytes", {{"path", (dir / "nope" / "a.png").string()}, {"bytes", json::array()}});
  EXPECT_EQ(missing ? "saved" : missing.error(), "parent dir missing: " + (dir / "nope").string());
  EXPECT_FALSE(fs::exists(dir / "nope"));

  // One byte over the limit is refused while the existing file keeps its two bytes.
  auto big = canvix_web::save_bytes(existing.string(), std::string(canvix_web::EXPORT_LIMIT + 1, 'x'));
  EXPECT_EQ(big ? "saved" : big.error(), "Export exceeds the 256MB save limit.");
  EXPECT_EQ(test_support::read_file(existing), std::string("\x01\x02", 2));
  EXPECT_EQ(entries(dir), 2u);  // no temporary left beside them
}
