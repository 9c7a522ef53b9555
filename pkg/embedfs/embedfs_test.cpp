/*
 * Checks the compiled-in file tree, and the HTTP file system over it, against independent sources:
 * the files/ folder, the npm packages under node_modules, and palette and image values written out
 * here. All tests but the HTTP one start at site(), which takes the Tree out of GetEmbeddedFS(),
 * and then look entries up by path. Digests and decompression are recomputed with OpenSSL and
 * zlib, so stored hashes and gzip forms are not merely compared with themselves. Disk paths are
 * relative, so the working directory matters.
 */
#include "pkg/embedfs/embedfs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Gives lower-case hex, the form Entry::sha256 uses, high half of each byte first: 0xe3 becomes
// "e3". The buffer has room for OpenSSL's largest digest, while `len` receives the 32 bytes
// SHA-256 writes.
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

std::string gunzip(std::string_view data) {
    z_stream z{};
    // 15 is zlib's largest window; adding 16 makes inflate accept the gzip wrapper only, so raw
    // deflate or zlib-wrapped data fails.
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    // Each turn yields at most 16384 bytes, so a 40000-byte file needs at least three.
    // Z_STREAM_END leaves the loop, and so does an error, including Z_BUF_ERROR when truncated
    // input allows no more progress.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    // Input left over after the stream's end counts as failure too, so a second gzip member or
    // trailing bytes cannot pass. The marker text then makes the caller's comparison fail.
    return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not one whole gzip stream>";
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, so a missing source shows up as a content mismatch.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns a copy of the Tree; the copy shares the entry vector through its shared_ptr, so it stays
// usable after the local result is gone.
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
        // Keys are relative to files/ with forward slashes, the same form as Entry::path, so both
        // sides can be matched as plain strings.
        if (e.is_regular_file()) onDisk[fs::relative(e.path(), "files").generic_string()] = slurp(e.path());
    }
    ASSERT_FALSE(onDisk.empty());
    std::size_t embeddedFiles = 0;
    for (const auto& e : tree.All()) {
        // Vendor files are compared with the npm packages in the next test; counting them here
        // would upset the total checked after the loop.
        if (e.dir || e.path.starts_with("vendor/")) continue;
        ++embeddedFiles;
        auto it = onDisk.find(std::string(e.path));
        ASSERT_NE(it, onDisk.end()) << "embedded but not on disk: " << e.path;
        EXPECT_EQ(e.data, it->second) << e.path;
        EXPECT_EQ(e.sha256, sha256Hex(it->second)) << e.path;
        EXPECT_EQ(e.Size(), it->second.size());
        // An empty gzip form is allowed, since it means compression was not worthwhile. A form
        // that is present must unpack to the same bytes, carry its own digest and be strictly
        // smaller.
        if (!e.gzip.empty()) {
            EXPECT_EQ(gunzip(e.gzip), it->second) << e.path;
            EXPECT_EQ(e.gzipSha256, sha256Hex(e.gzip)) << e.path;
            EXPECT_LT(e.gzip.size(), e.Size()) << e.path;
        }
    }
    // The loop shows that each embedded file exists on disk; equal counts add the other direction,
    // that no disk file was left out.
    EXPECT_EQ(embeddedFiles, onDisk.size());
    // Text is kept compressed; the empty script and the already compressed image are not.
    EXPECT_FALSE(tree.Stat("css/output.css")->gzip.empty());
    EXPECT_TRUE(tree.Stat("js/popups.js")->gzip.empty());
    EXPECT_TRUE(tree.Stat("assets/error.png")->gzip.empty());
}

// The self-hosted libraries and font are the pinned npm packages' files, unchanged.
TEST(EmbedFS, VendorFilesAreThePackagesFiles) {
    auto tree = site();
    const fs::path npm = "../../node_modules";
    struct Case {
        const char* path;
        fs::path source;
    } cases[] = {
        {"vendor/htmx.min.js", npm / "htmx.org/dist/htmx.min.js"},
        {"vendor/alpinejs.min.js", npm / "alpinejs/dist/cdn.min.js"},
        {"vendor/alpinejs-persist.min.js", npm / "@alpinejs/persist/dist/cdn.min.js"},
        {"vendor/alpinejs-focus.min.js", npm / "@alpinejs/focus/dist/cdn.min.js"},
        {"vendor/ubuntu-mono/400.css", npm / "@fontsource/ubuntu-mono/400.css"},
        {"vendor/ubuntu-mono/700-italic.css", npm / "@fontsource/ubuntu-mono/700-italic.css"},
        {"vendor/ubuntu-mono/files/ubuntu-mono-latin-400-normal.woff2",
         npm / "@fontsource/ubuntu-mono/files/ubuntu-mono-latin-400-normal.woff2"},
        {"vendor/ubuntu-mono/LICENSE", npm / "@fontsource/ubuntu-mono/LICENSE"},
    };
    for (const auto& c : cases) {
        auto data = tree.ReadFile(c.path);
        ASSERT_TRUE(data.has_value()) << c.path;
        EXPECT_EQ(*data, slurp(c.source)) << c.path;
    }
    // Every face the embedded stylesheets name in their first choice is there.
    for (const char* css : {"400.css", "700.css", "400-italic.css", "700-italic.css"}) {
        std::string text(tree.ReadFile(std::string("vendor/ubuntu-mono/") + css).value());
        // Starts at the first "url(./files/" and then moves on from at + 1, without which the same
        // match would be found forever. For "url(./files/a.woff2)" at position 0, `end` is 19 and
        // the 15 characters from position 4 are "./files/a.woff2".
        for (std::size_t at = text.find("url(./files/"); at != std::string::npos; at = text.find("url(./", at + 1)) {
            auto end = text.find(')', at);
            std::string file = text.substr(at + 4, end - at - 4);  // "./files/..."
            // Sources in other formats are passed over, so their files need not be embedded.
            if (!file.ends_with(".woff2")) continue;
            // Dropping the leading "./" matters because the tree refuses "." elements.
            EXPECT_TRUE(tree.Stat("vendor/ubuntu-mono/" + file.substr(2)).has_value()) << css << ": " << file;
        }
    }
}

TEST(EmbedFS, SiteFilesAndFoldersAreEntries) {
    auto tree = site();
    for (const char* dir : {".", "assets", "css", "js"}) {
        auto st = tree.Stat(dir);
        ASSERT_TRUE(st.has_value()) << dir;
        EXPECT_TRUE(st->dir) << dir;
        // Folders carry no data, and Size() is the length of that data.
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
    // An empty file still has a digest, that of zero bytes, whereas a folder's sha256 is empty.
    EXPECT_EQ(tree.Stat("js/popups.js")->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto root = tree.ReadDir(".");
    ASSERT_TRUE(root.has_value());
    std::vector<std::string> names;
    // The slash is added here to mark folders, so one comparison covers names, kinds and order.
    for (const auto& e : *root) names.push_back(std::string(e.name) + (e.dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"assets/", "css/", "favicon.ico", "js/", "vendor/"}));
    auto js = tree.ReadDir("js");
    ASSERT_TRUE(js.has_value());
    ASSERT_EQ(js->size(), 2u);
    // Entries from ReadDir keep their path from the tree's root, not from the folder that was
    // read.
    EXPECT_EQ((*js)[0].path, "js/popups.js");
    EXPECT_EQ((*js)[1].path, "js/theme.js");

    // The whole tree keeps the "files" root; the site tree is below it.
    auto whole = embedfs::Whole();
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->Stat("files")->dir);
    EXPECT_EQ(whole->ReadFile("files/js/theme.js").value(), tree.ReadFile("js/theme.js").value());
    // Sub-tree paths are rebased: what the whole tree calls "files/js/theme.js" is "js/theme.js"
    // here, and "files" itself no longer exists.
    EXPECT_FALSE(tree.Stat("files").has_value());
}

TEST(EmbedFS, BadPathsAndWrongKinds) {
    auto tree = site();
    struct Case {
        const char* path;
        // True for paths refused by their form, false for clean paths that name nothing. Lookup is
        // case-sensitive ("CSS"), and going below a file ("favicon.ico/x") counts as not existing.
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
    // The path exists but is of the wrong kind, which must fail rather than give empty bytes or an
    // empty list.
    EXPECT_FALSE(tree.ReadFile("css").has_value());
    EXPECT_FALSE(tree.ReadDir("favicon.ico").has_value());
    auto sub = tree.Sub("nothing");
    ASSERT_FALSE(sub.has_value());
    EXPECT_TRUE(sub.error().Has<embedfs::NotExist>());
}

TEST(EmbedFS, ServesAsTheHttpFileSystem) {
    auto got = embedfs::GetEmbeddedFS();
    ASSERT_TRUE(got.has_value());
    // Held through the base interface, so the calls below go the way a file server's would.
    std::shared_ptr<const http::FileSystem> fs = *got;

    auto root = fs->Open("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE((*root)->Stat().isDir);
    // The HTTP side names the root "/", where the tree's own entry says ".".
    EXPECT_EQ((*root)->Stat().name, "/");
    auto entries = (*root)->ReadDir();
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name + (e.isDir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"assets/", "css/", "favicon.ico", "js/", "vendor/"}));

    auto css = fs->Open("/css/output.css");
    ASSERT_TRUE(css.has_value());
    auto info = (*css)->Stat();
    EXPECT_FALSE(info.isDir);
    EXPECT_EQ(info.name, "output.css");
    EXPECT_EQ(info.size, static_cast<std::int64_t>((*css)->Contents().size()));
    EXPECT_EQ((*css)->ContentHash(), sha256Hex((*css)->Contents()));
    EXPECT_FALSE((*css)->ReadDir().has_value());
    EXPECT_TRUE((*css)->StableContents());
    auto gz = (*css)->GzipContents();
    ASSERT_TRUE(gz.has_value());
    EXPECT_EQ(gunzip(gz->data), (*css)->Contents());
    EXPECT_EQ(gz->hash, sha256Hex(gz->data));

    auto dir = fs->Open("/css");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE((*dir)->Stat().isDir);
    EXPECT_EQ((*dir)->ContentHash(), "");

    // The HTTP side reports each of these as NotExist, even "/css/", whose trailing slash the tree
    // would call invalid. "css/output.css" fails for lacking its leading slash, and
    // "/files/favicon.ico" because the root is already the "files" folder.
    for (const char* missing : {"/nope.css", "/files/favicon.ico", "css/output.css", "/css/"}) {
        auto r = fs->Open(missing);
        ASSERT_FALSE(r.has_value()) << missing;
        EXPECT_TRUE(r.error().Has<http::NotExist>()) << missing;
    }
}

// The palette of both themes, as the stylesheet source declares it and the compiled sheet carries it.
TEST(EmbedFS, StylesheetsCarryBothPalettes) {
    auto tree = site();
    std::string input(tree.ReadFile("css/input.css").value());
    std::string output(tree.ReadFile("css/output.css").value());
    // The block that follows `selector`, up to its closing brace.
    auto block = [](const std::string& css, std::string_view selector) {
        // The " {" ends the selector, so ".ubuntu-mono-regular" cannot match
        // ".ubuntu-mono-regular-italic {". The first match wins, and exactly one space is expected
        // before the brace.
        auto at = css.find(std::string(selector) + " {");
        if (at == std::string::npos) return std::string();
        // Stops at the first closing brace, so a block with nested braces would be cut short.
        auto end = css.find('}', at);
        return css.substr(at, end - at);
    };
    struct Colour {
        const char* name;
        const char* light;
        const char* dark;
    } palette[] = {
        {"rosewater", "hsl(11, 59%, 67%)", "hsl(10, 56%, 91%)"},
        {"flamingo", "hsl(0, 60%, 67%)", "hsl(0, 59%, 88%)"},
        {"pink", "hsl(316, 73%, 69%)", "hsl(316, 72%, 86%)"},
        {"mauve", "hsl(266, 85%, 58%)", "hsl(267, 84%, 81%)"},
        // Darker than the published 44% in the light theme, for text contrast.
        {"red", "hsl(347, 87%, 36%)", "hsl(343, 81%, 75%)"},
        {"dark-red", "hsl(343, 50%, 82%)", "hsl(316, 19%, 27%)"},
        {"maroon", "hsl(355, 76%, 59%)", "hsl(350, 65%, 77%)"},
        {"peach", "hsl(22, 99%, 52%)", "hsl(23, 92%, 75%)"},
        {"yellow", "hsl(35, 77%, 49%)", "hsl(41, 86%, 83%)"},
        {"dark-yellow", "hsl(35, 50%, 85%)", "hsl(41, 30%, 25%)"},
        {"green", "hsl(109, 58%, 40%)", "hsl(115, 54%, 76%)"},
        {"dark-green", "hsl(109, 35%, 85%)", "hsl(115, 25%, 22%)"},
        {"teal", "hsl(183, 74%, 35%)", "hsl(170, 57%, 73%)"},
        {"sky", "hsl(197, 97%, 46%)", "hsl(189, 71%, 73%)"},
        {"sapphire", "hsl(189, 70%, 42%)", "hsl(199, 76%, 69%)"},
        {"blue", "hsl(220, 91%, 54%)", "hsl(217, 92%, 76%)"},
        {"dark-blue", "hsl(220, 50%, 85%)", "hsl(217, 30%, 25%)"},
        {"lavender", "hsl(231, 97%, 72%)", "hsl(232, 97%, 85%)"},
        {"text", "hsl(234, 16%, 35%)", "hsl(226, 64%, 88%)"},
        {"subtext1", "hsl(233, 13%, 41%)", "hsl(227, 35%, 80%)"},
        {"subtext0", "hsl(233, 10%, 47%)", "hsl(228, 24%, 72%)"},
        {"overlay2", "hsl(232, 10%, 53%)", "hsl(228, 17%, 64%)"},
        {"overlay1", "hsl(231, 10%, 59%)", "hsl(230, 13%, 55%)"},
        {"overlay0", "hsl(228, 11%, 65%)", "hsl(231, 11%, 47%)"},
        {"surface2", "hsl(227, 12%, 71%)", "hsl(233, 12%, 39%)"},
        {"surface1", "hsl(225, 14%, 77%)", "hsl(234, 13%, 31%)"},
        {"surface0", "hsl(223, 16%, 83%)", "hsl(237, 16%, 23%)"},
        {"base", "hsl(220, 23%, 95%)", "hsl(240, 21%, 15%)"},
        {"mantle", "hsl(220, 22%, 92%)", "hsl(240, 21%, 12%)"},
        {"crust", "hsl(220, 21%, 89%)", "hsl(240, 23%, 9%)"},
        // Text on the light accent buttons, dark in both themes.
        {"ink", "hsl(240, 23%, 9%)", "hsl(240, 23%, 9%)"},
    };
    // Guards against a colour being dropped from the table, which would otherwise just go
    // unchecked.
    EXPECT_EQ(std::size(palette), 31u);
    for (const std::string* css : {&input, &output}) {
        std::string light = block(*css, ":root"), dark = block(*css, ".dark");
        ASSERT_FALSE(light.empty());
        ASSERT_FALSE(dark.empty());
        for (const auto& c : palette) {
            // Matches the whole declaration, such as "--red: hsl(347, 87%, 36%);". The leading
            // dashes keep "red" from matching "--dark-red", and spacing must agree exactly.
            EXPECT_NE(light.find(fmt::format("--{}: {};", c.name, c.light)), std::string::npos) << c.name;
            EXPECT_NE(dark.find(fmt::format("--{}: {};", c.name, c.dark)), std::string::npos) << c.name;
        }
        EXPECT_NE(block(*css, "[x-cloak]").find("display: none !important;"), std::string::npos);
        for (const char* font : {".ubuntu-mono-regular {", ".ubuntu-mono-bold {", ".ubuntu-mono-regular-italic {",
                                 ".ubuntu-mono-bold-italic {"}) {
            EXPECT_NE(css->find(font), std::string::npos) << font;
        }
        // The page links the font's stylesheet (from the font service or /static/); a
        // missing web font falls back to a monospace face, never to serif.
        EXPECT_EQ(css->find("@import url("), std::string::npos);
        EXPECT_NE(block(*css, ".ubuntu-mono-regular").find("monospace;"), std::string::npos);
        // Rules out "sans-serif" as well. An absent block would pass here, but the line above
        // fails on it.
        EXPECT_EQ(block(*css, ".ubuntu-mono-regular").find("serif"), std::string::npos);
    }
    // Looked up in the source sheet only; each colour needs a line such as "--color-red:
    // var(--red);".
    std::string theme = block(input, "@theme inline");
    for (const auto& c : palette) {
        EXPECT_NE(theme.find(fmt::format("--color-{}: var(--{});", c.name, c.name)), std::string::npos) << c.name;
    }
}

// Reads width, height and colour type from a PNG's IHDR chunk.
struct PngHeader {
    // These defaults are what pngHeader returns for data that is not a PNG, and they match none of
    // the expected values.
    std::uint32_t width = 0, height = 0;
    int colourType = -1;
};
PngHeader pngHeader(std::string_view d) {
    PngHeader h;
    // Offset 25 is the last byte read, hence the minimum of 26. The 8-byte signature and a 4-byte
    // chunk length come before the chunk type at offset 12.
    if (d.size() < 26 || d.substr(0, 8) != "\x89PNG\r\n\x1a\n" || d.substr(12, 4) != "IHDR") return h;
    auto be = [&](std::size_t at) {
        // Big-endian: 00 00 05 91 gives 5 * 256 + 145 = 1425. Going through uint8_t first matters
        // where char is signed, since 0x91 would otherwise extend its sign over the higher bytes.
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
    // The icon holds PNG data despite its .ico name.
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
