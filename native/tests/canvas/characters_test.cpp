/*
 * Checks how imported files are copied into two stores, characters and wallpapers, and removed
 * again. DataHome redirects XDG_DATA_HOME to a fresh folder, so the commands write there and the
 * tests can inspect the result. Characters must have a model extension and matching content, while
 * wallpapers take any regular file. Stored files get a ULID as their name, both stores have a size
 * cap, and clearing is confined to the store's own folder.
 */
#include "canvas/characters.hpp"

#include <gtest/gtest.h>

#include "canvas/wallpaper.hpp"
#include "test_support.hpp"
#include "util/ulid.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// env reads base, so base must stay declared before it. dir only builds the expected path and
// creates nothing.
struct DataHome {
  fs::path base = test_support::fresh_dir("data-home");
  test_support::EnvVar env{"XDG_DATA_HOME", base.string()};
  fs::path dir(const char* folder) const { return base / "dev.vorne.davaduru" / folder; }
};

// sha256sum prints 64 hexadecimal digits and then the file name, which is cut off.
std::string sha256(const fs::path& p) { return test_support::run({"sha256sum", p.string()}).out.substr(0, 64); }

std::string error_of(const Result<json>& r) { return r ? "ok" : r.error(); }

}  // namespace

// The 12-byte glTF binary header: magic, version, the file's length.
std::string glb_header(std::uint32_t version, std::uint32_t length) {
  std::string h = "glTF";
  // Writes both numbers with the lowest byte first, as the format requires: 20 becomes 14 00 00
  // 00.
  for (auto v : {version, length})
    for (int i = 0; i < 4; ++i) h += char((v >> (8 * i)) & 0xff);
  return h;
}

TEST(Characters, StoresOnlyGltfModels) {
  DataHome home;
  fs::path src = test_support::fresh_dir("models");
  // The 12 header bytes and 8 more make the declared 20, so the length check passes.
  test_support::write_file(src / "Robot.GLB", glb_header(2, 20) + "JSONJSON");
  test_support::write_file(src / "model.obj", "v 0 0 0");
  test_support::write_file(src / "model", "no extension");

  for (const char* name : {"model.obj", "model"}) {
    auto r = test_support::call("character_store_file", {{"sourcePath", (src / name).string()}});
    EXPECT_EQ(error_of(r), "only .glb or .gltf models are supported") << name;
  }
  // A refused extension is reported before the store's folder is even created.
  EXPECT_FALSE(fs::exists(home.dir("characters")));
  auto missing = test_support::call("character_store_file", {{"sourcePath", "/no/such/robot.glb"}});
  EXPECT_EQ(error_of(missing), "source path not found: /no/such/robot.glb");

  // Takes the raw reply, because parsing would hide that filePath comes first; the compared prefix
  // has 13 characters.
  auto text = test_support::call_text("character_store_file", {{"sourcePath", (src / "Robot.GLB").string()}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->substr(0, 13), "{\"filePath\":\"");
  auto r = json::parse(*text);
  fs::path stored = r["filePath"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), home.dir("characters"));
  // The extension is kept but put in lower case, while originalName keeps the user's spelling.
  EXPECT_EQ(stored.extension(), ".glb");
  EXPECT_TRUE(ulid::is_canonical(stored.stem().string()));
  EXPECT_EQ(r["originalName"], "Robot.GLB");
  EXPECT_EQ(sha256(stored), sha256(src / "Robot.GLB"));
}

TEST(Characters, AFileThatIsNotAModelIsRefusedWithTheReason) {
  DataHome home;
  fs::path src = test_support::fresh_dir("not-models");
  // Most entries break one thing at a time: old.glb declares its true length of 12, so just the
  // version is wrong, and cut.glb declares 4096 bytes but holds 16. other.gltf is valid JSON
  // without an asset version.
  const std::vector<std::pair<std::pair<const char*, std::string>, const char*>> cases = {
      {{"notes.glb", "# my notes, renamed"}, "not a 3D model: the file does not begin with the glTF binary header"},
      {{"empty.glb", ""}, "not a 3D model: the file does not begin with the glTF binary header"},
      {{"old.glb", glb_header(1, 12)}, "not a 3D model: glTF binary version 1 is not supported"},
      {{"cut.glb", glb_header(2, 4096) + "JSON"}, "not a 3D model: the glTF binary is cut short or has extra bytes"},
      {{"page.gltf", "<html><body>hello</body></html>"}, "not a 3D model: the file is not glTF JSON"},
      {{"other.gltf", R"({"name":"a package.json"})"}, "not a 3D model: the glTF JSON has no asset version"},
  };
  for (const auto& [file, reason] : cases) {
    test_support::write_file(src / file.first, file.second);
    auto r = test_support::call("character_store_file", {{"sourcePath", (src / file.first).string()}});
    EXPECT_EQ(error_of(r), reason) << file.first;
  }
  // The content is checked before anything is created in the data folder.
  EXPECT_FALSE(fs::exists(home.dir("characters")));
  test_support::write_file(src / "ok.gltf", R"({"asset":{"version":"2.0"},"scenes":[]})");
  EXPECT_EQ(error_of(test_support::call("character_store_file", {{"sourcePath", (src / "ok.gltf").string()}})), "ok");
}

TEST(Characters, LimitsAndFoldersOfBothStores) {
  DataHome home;
  fs::path src = test_support::fresh_dir("sizes");
  // truncate sets the size without writing data, so files of hundreds of megabytes cost little
  // time or disk space. An existing file keeps its beginning.
  auto sparse = [&](const char* name, const char* size) {
    fs::path p = src / name;
    EXPECT_EQ(test_support::run({"truncate", "-s", size, p.string()}).exit_code, 0);
    return p.string();
  };
  // One byte above 256 * 1024 * 1024 = 268435456. The file has no glTF header, yet the size is
  // what gets reported, so that check comes first.
  EXPECT_EQ(error_of(test_support::call("character_store_file", {{"sourcePath", sparse("big.glb", "268435457")}})),
            "Import requires a regular file no larger than 256 MB");
  EXPECT_EQ(error_of(test_support::call("wallpaper_store_file", {{"sourcePath", sparse("big.png", "134217729")}})),
            "Import requires a regular file no larger than 128 MB");
  // A directory passes the first steps and fails in the copy.
  fs::create_directory(src / "folder.jpg");
  EXPECT_EQ(error_of(test_support::call("wallpaper_store_file", {{"sourcePath", (src / "folder.jpg").string()}})),
            "Import requires a regular file no larger than 128 MB");
  // is_empty throws when the folder is missing, so this shows that the folder was created and that
  // no partial copy stayed in it.
  EXPECT_TRUE(fs::is_empty(home.dir("wallpapers")));
  EXPECT_TRUE(fs::is_empty(home.dir("characters")));

  // Must come before sparse, which extends these 12 bytes to the length the header declares. A
  // file exactly at the cap is accepted.
  test_support::write_file(src / "fits.glb", glb_header(2, 268435456));
  auto fits = test_support::call("character_store_file", {{"sourcePath", sparse("fits.glb", "268435456")}});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fs::file_size((*fits)["filePath"].get<std::string>()), 268'435'456u);
}

TEST(Wallpaper, AnyFileIsAcceptedAndClearsStayInTheirOwnFolder) {
  DataHome home;
  fs::path src = test_support::fresh_dir("walls");
  test_support::write_file(src / "sunset", "raw");
  test_support::write_file(src / "notes.TXT", "not a picture");

  auto bare = wallpaper::store_file((src / "sunset").string());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(fs::path(bare->filePath).parent_path(), home.dir("wallpapers"));
  // Without an extension in the source, the whole file name is the ULID.
  EXPECT_TRUE(ulid::is_canonical(fs::path(bare->filePath).filename().string()));
  EXPECT_EQ(bare->originalName, "sunset");
  auto text = wallpaper::store_file((src / "notes.TXT").string());
  ASSERT_TRUE(text);
  EXPECT_EQ(fs::path(text->filePath).extension(), ".txt");

  // A wallpaper is outside the characters' folder: refused there, and it stays.
  auto wrong = test_support::call("character_clear_file", {{"filePath", bare->filePath}});
  EXPECT_TRUE(error_of(wrong).starts_with("refusing to delete outside " + home.dir("characters").string() + ": "))
      << error_of(wrong);
  EXPECT_TRUE(fs::exists(bare->filePath));

  // The same path is accepted by the store that owns it.
  EXPECT_EQ(error_of(test_support::call("wallpaper_clear_file", {{"filePath", bare->filePath}})), "ok");
  EXPECT_FALSE(fs::exists(bare->filePath));
  // Already gone: still fine.
  EXPECT_EQ(error_of(test_support::call("wallpaper_clear_file", {{"filePath", bare->filePath}})), "ok");
}
