#include "pkg/embedfs/embedfs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

embedfs::Tree site() {
    auto fs = embedfs::GetEmbeddedFS();
    EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Message());
    return (*fs)->GetTree();
}

// Tests run in the source folder, so the tree can be compared with files/ on disk.
TEST(EmbedFS, EveryFileOnDiskIsEmbeddedUnchangedWithItsHash) {
    auto tree = site();
    std::map<std::string, std::string> onDisk;
    for (const auto& e : fs::recursive_directory_iterator("files")) {
        if (e.is_regular_file()) onDisk[fs::relative(e.path(), "files").generic_string()] = slurp(e.path());
    }
    ASSERT_FALSE(onDisk.empty());
    std::size_t embeddedFiles = 0;
    for (const auto& e : tree.All()) {
        if (e.dir) continue;
        ++embeddedFiles;
        auto it = onDisk.find(std::string(e.path));
        ASSERT_NE(it, onDisk.end()) << "embedded but not on disk: " << e.path;
        EXPECT_EQ(e.data, it->second) << e.path;
        EXPECT_EQ(e.sha256, sha256Hex(it->second)) << e.path;
        EXPECT_EQ(e.Size(), it->second.size());
    }
    EXPECT_EQ(embeddedFiles, onDisk.size());
}

TEST(EmbedFS, SiteFilesAndFoldersAreEntries) {
    auto tree = site();
    for (const char* dir : {".", "assets", "css", "js"}) {
        auto st = tree.Stat(dir);
        ASSERT_TRUE(st.has_value()) << dir;
        EXPECT_TRUE(st->dir) << dir;
        EXPECT_EQ(st->Size(), 0u);
    }
    for (const char* file :
         {"favicon.ico", "assets/error.png", "css/input.css", "css/output.css", "js/theme.js", "js/popups.js"}) {
        auto st = tree.Stat(file);
        ASSERT_TRUE(st.has_value()) << file;
        EXPECT_FALSE(st->dir) << file;
        EXPECT_EQ(st->sha256.size(), 64u);
    }
    EXPECT_EQ(tree.ReadFile("js/popups.js").value(), "");
    EXPECT_EQ(tree.Stat("js/popups.js")->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto root = tree.ReadDir(".");
    ASSERT_TRUE(root.has_value());
    std::vector<std::string> names;
    for (const auto& e : *root) names.push_back(std::string(e.name) + (e.dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"assets/", "css/", "favicon.ico", "js/"}));
    auto js = tree.ReadDir("js");
    ASSERT_TRUE(js.has_value());
    ASSERT_EQ(js->size(), 2u);
    EXPECT_EQ((*js)[0].path, "js/popups.js");
    EXPECT_EQ((*js)[1].path, "js/theme.js");

    // The whole tree keeps the "files" root; the site tree is below it.
    auto whole = embedfs::Whole();
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->Stat("files")->dir);
    EXPECT_EQ(whole->ReadFile("files/js/theme.js").value(), tree.ReadFile("js/theme.js").value());
    EXPECT_FALSE(tree.Stat("files").has_value());
}

TEST(EmbedFS, BadPathsAndWrongKinds) {
    auto tree = site();
    struct Case {
        const char* path;
        bool invalid;
    } cases[] = {
        {"", true},
        {"/favicon.ico", true},
        {"css/", true},
        {"css//output.css", true},
        {"./css", true},
        {"css/../js", true},
        {"..", true},
        {"nope.txt", false},
        {"css/nope", false},
        {"CSS", false},
        {"favicon.ico/x", false},
    };
    for (const auto& c : cases) {
        auto st = tree.Stat(c.path);
        ASSERT_FALSE(st.has_value()) << c.path;
        EXPECT_EQ(st.error().Has<embedfs::InvalidPath>(), c.invalid) << c.path;
        EXPECT_EQ(st.error().Has<embedfs::NotExist>(), !c.invalid) << c.path;
        EXPECT_FALSE(tree.ReadFile(c.path).has_value()) << c.path;
    }
    EXPECT_FALSE(tree.ReadFile("css").has_value());
    EXPECT_FALSE(tree.ReadDir("favicon.ico").has_value());
    auto sub = tree.Sub("nothing");
    ASSERT_FALSE(sub.has_value());
    EXPECT_TRUE(sub.error().Has<embedfs::NotExist>());
}

TEST(EmbedFS, ServesAsTheHttpFileSystem) {
    auto got = embedfs::GetEmbeddedFS();
    ASSERT_TRUE(got.has_value());
    std::shared_ptr<const http::FileSystem> fs = *got;

    auto root = fs->Open("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE((*root)->Stat().isDir);
    EXPECT_EQ((*root)->Stat().name, "/");
    auto entries = (*root)->ReadDir();
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"assets/", "css/", "favicon.ico", "js/"}));

    auto css = fs->Open("/css/output.css");
    ASSERT_TRUE(css.has_value());
    auto info = (*css)->Stat();
    EXPECT_FALSE(info.isDir);
    EXPECT_EQ(info.name, "output.css");
    EXPECT_EQ(info.size, static_cast<std::int64_t>((*css)->Contents().size()));
    EXPECT_EQ((*css)->ContentHash(), sha256Hex((*css)->Contents()));
    EXPECT_FALSE((*css)->ReadDir().has_value());

    auto dir = fs->Open("/css");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE((*dir)->Stat().isDir);
    EXPECT_EQ((*dir)->ContentHash(), "");

    for (const char* missing : {"/nope.css", "/files/favicon.ico", "css/output.css", "/css/"}) {
        auto r = fs->Open(missing);
        ASSERT_FALSE(r.has_value()) << missing;
        EXPECT_TRUE(r.error().Has<http::NotExist>()) << missing;
    }
}

// Reads width, height and colour type from a PNG's IHDR chunk.
struct PngHeader {
    std::uint32_t width = 0, height = 0;
    int colourType = -1;
};
PngHeader pngHeader(std::string_view d) {
    PngHeader h;
    if (d.size() < 26 || d.substr(0, 8) != "\x89PNG\r\n\x1a\n" || d.substr(12, 4) != "IHDR") return h;
    auto be = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(d[at])) << 24) | (std::uint32_t(std::uint8_t(d[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(d[at + 2])) << 8) | std::uint32_t(std::uint8_t(d[at + 3]));
    };
    h.width = be(16);
    h.height = be(20);
    h.colourType = std::uint8_t(d[25]);
    return h;
}

TEST(EmbedFS, ImagesHaveTheirFormats) {
    auto tree = site();
    auto icon = pngHeader(tree.ReadFile("favicon.ico").value());
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    EXPECT_EQ(icon.colourType, 6);  // RGBA
    auto err = pngHeader(tree.ReadFile("assets/error.png").value());
    EXPECT_EQ(err.width, 1425u);
    EXPECT_EQ(err.height, 1425u);
    EXPECT_EQ(err.colourType, 3);  // palette
}

}  // namespace
