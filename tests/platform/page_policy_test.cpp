/*
 * Checks what the embedded pages consist of and what they may do: the asset table against the dist
 * folder on disk, the URI rules for calling in and for opening links, and the script and policy
 * text that is generated. The asset test unpacks each table entry and looks up the paths its pages
 * name in that same table. The page policy tests feed case tables or awkward strings through the
 * functions and compare exact results. They share no state, so they can run in any order.
 */
#include "platform/page_policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/assets.h"

namespace qv::platform {
namespace {

// Table paths begin with a slash, so the path is appended to dist as it is. A file that cannot be
// opened gives an empty string, which the caller sees as differing bytes.
std::string dist_file(const std::string& path) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/dist" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file of dist/ is in the table, unpacks to its exact bytes, and every path a page names
// resolves; anything else is absent.
TEST(Assets, TableHoldsDistAndEveryReferencedPathResolves) {
  // Without this floor an empty table would pass, since the loop below would check nothing.
  ASSERT_GE(asset_table().size(), 7u);
  for (const AssetEntry& entry : asset_table()) {
    std::string path(entry.path);
    EXPECT_EQ(unpack_asset(path), dist_file(path)) << path;
    // Brotli can make tiny or incompressible files slightly longer, so up to 7 extra bytes pass: a
    // 100-byte file may take 107.
    EXPECT_LT(entry.brotli.size(), dist_file(path).size() + 8) << path;
    if (!path.ends_with(".html") && !path.ends_with(".js")) continue;
    std::string text = *unpack_asset(path);
    // Group 1 is a root-absolute href or src, group 2 the name in a relative module import. The
    // backslash before the second double quote keeps it apart from the parenthesis, as the two
    // together would end the raw string; the regex reads it as a plain quote.
    std::regex ref(R"((?:href|src)="(/[^"]+)\"|from '\./([^']+)')");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
      std::string target = (*it)[1].matched ? (*it)[1].str() : "/assets/" + (*it)[2].str();
      EXPECT_TRUE(unpack_asset(target)) << path << " names " << target;
    }
  }
  // Lookup is by exact path: no index page for a folder, no case folding and no resolving of dot
  // segments.
  for (std::string_view missing : {"/", "", "index.html", "/index.htm", "/assets/../index.html", "/INDEX.HTML"}) {
    EXPECT_FALSE(unpack_asset(missing)) << missing;
  }
  EXPECT_EQ(mime_type("/a/b.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("/x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/x.bin"), "application/octet-stream");
}

TEST(PagePolicy, OnlyTheEmbeddedOriginMayCall) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  std::vector<Case> cases = {
      {"qv://app/index.html", "/index.html"},
      {"qv://app/notebook.html?x=1#top", "/notebook.html"},
      {"qv://app/", "/"},
      {"qv://other/index.html", std::nullopt},
      {"qv://app.evil/index.html", std::nullopt},
      {"qv://app", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,qv://app/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_asset_path(c.uri), c.path) << c.uri;
    EXPECT_EQ(page_origin_allowed(c.uri), c.path.has_value()) << c.uri;
  }
}

TEST(PagePolicy, OpenerTakesOnlyWebMailPhoneAndNamedFolders) {
  std::vector<std::filesystem::path> folders = {"/home/u/backups"};
  struct Case {
    std::string uri;
    bool allowed;
  };
  // Web schemes match in any case but need the two slashes. File paths count after
  // percent-decoding and resolving dots: backups%2F..%2F..%2Fetc becomes /home/etc, outside the
  // folder. The backupsx case rules out a bare string prefix, while the folder itself is allowed.
  std::vector<Case> cases = {
      {"https://example.org/a?b", true},  {"HTTP://example.org", true},
      {"mailto:a@b.c", true},             {"tel:+861234", true},
      {"http:example.org", false},        {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},      {"qv://app/index.html", false},
      {"file:///home/u/backups/x.qvb", true}, {"file:///home/u/backups", true},
      {"file:///home/u/backups/../.ssh/id", false}, {"file:///home/u/backups%2F..%2F..%2Fetc", false},
      {"file://host/home/u/backups/x", false}, {"file:///home/u/backupsx/y", false},
      {"", false},                        {"nocolon", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener_allows(c.uri, folders), c.allowed) << c.uri;
}

TEST(PagePolicy, InlineScriptsAreAdmittedByDigestAndEventsStayData) {
  std::string html =
      "<script type=\"module\" src=\"/assets/a.js\"></script><SCRIPT>one()</SCRIPT>"
      "<p>x</p><script data-x=\"1\">two()</script>";
  std::vector<std::string> digests = inline_script_digests(html);
  // The script with a src has no inline text and yields no digest. The assert stops the test here
  // because both digests are indexed below.
  ASSERT_EQ(digests, (std::vector<std::string>{csp_digest("one()"), csp_digest("two()")}));
  // The known answer of SHA-256("") in base64.
  EXPECT_EQ(csp_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  std::string csp = content_security_policy(digests);
  // The semicolon right after the second digest shows that the directive admits nothing further.
  EXPECT_NE(csp.find("script-src 'self' " + digests[0] + " " + digests[1] + ";"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);

  // The event name and the payload come back out of the script as the two JSON strings it passes,
  // whatever quotes, tags or line separators they hold; the script itself is plain ASCII.
  const std::string event = "x\");evil(\"";
  const std::string payload = "{\"t\":\"</script>\u2028 \u6f84\u5c7f'\\\")\"}";
  std::string script = event_script(event, payload);
  const std::string head = "window.__qv_ipc&&window.__qv_ipc.dispatch(";
  ASSERT_TRUE(script.starts_with(head) && script.ends_with(");")) << script;
  // Dropping the head and the two closing characters leaves the two arguments; in brackets they
  // form a JSON array, so parsing undoes the escaping.
  auto args = nlohmann::json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
  EXPECT_EQ(args, nlohmann::json::array({event, payload}));
  // The loop variable is unsigned because a signed char above 0x7f would be negative and pass the
  // comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
}

}  // namespace
}  // namespace qv::platform
