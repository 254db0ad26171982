// vnex report in a real browser: headless Chromium loads the page, a script
// of the test clicks in it, and the DOM it leaves is checked; screenshots
// are kept under build/artifacts/.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "client/results/run_writer.h"
#include "tests/client/server_process.h"

namespace vnex::results {
namespace {

namespace fs = std::filesystem;
using client::testing::PrivateHome;
using client::testing::RunCommand;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream s(path ? path : "");
  for (std::string dir; std::getline(s, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// Debian's chromium with its own headless modes; a fresh profile each time.
class Chromium {
 public:
  explicit Chromium(const fs::path& scratch) : mScratch(scratch) { mBinary = FindOnPath("chromium"); }
  bool Found() const { return !mBinary.empty(); }

  int Run(std::vector<std::string> extra, const fs::path& page, std::string* out) {
    fs::path profile = mScratch / ("profile" + std::to_string(++mRuns));
    fs::create_directories(profile);
    std::vector<std::string> args{mBinary,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.string()};
    // Its sandbox cannot work for root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (auto& e : extra) args.push_back(e);
    args.push_back("file://" + page.string());
    std::string err;
    return RunCommand(args, out, &err);
  }

  std::string DumpDom(const fs::path& page) {
    std::string out;
    EXPECT_EQ(Run({"--dump-dom", "--virtual-time-budget=5000"}, page, &out), 0);
    return out;
  }
  void Screenshot(const fs::path& page, const fs::path& png) {
    fs::create_directories(png.parent_path());
    std::string out;
    EXPECT_EQ(Run({"--screenshot=" + png.string(), "--window-size=1280,2200", "--hide-scrollbars"}, page, &out), 0);
    EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 10000u) << png;
  }

 private:
  std::string mBinary;
  fs::path mScratch;
  int mRuns = 0;
};

// What the test's script finds in the page and does to it; run after the
// page's own script, allowed by the page's nonce.
const char* kProbe = R"JS(
(function () {
  var out = {};
  function rects() {
    return Array.prototype.map.call(document.querySelectorAll('#treemap rect'), function (r) {
      return { w: +r.getAttribute('width'), h: +r.getAttribute('height'), size: +r.getAttribute('data-size'),
               kind: r.getAttribute('data-kind'), node: r.getAttribute('data-node') };
    });
  }
  function total() { return +document.getElementById('treemap').getAttribute('data-total'); }
  function crumbs() { return document.getElementById('crumbs').textContent; }
  function column(table, k) {
    return Array.prototype.map.call(document.querySelectorAll('#' + table + ' tbody tr'), function (tr) {
      return tr.children[k].getAttribute('data-value');
    });
  }
  out.total = total(); out.rects = rects(); out.crumbs = crumbs();
  var g = document.querySelector('#treemap g.zoom');
  out.zoomSize = g ? +g.querySelector('rect').getAttribute('data-size') : -1;
  if (g) g.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  out.zoomedTotal = total(); out.zoomedRects = rects(); out.zoomedCrumbs = crumbs();
  var back = document.querySelector('#crumbs button');
  if (back) back.click();
  out.backTotal = total();
  var heads = document.querySelectorAll('#mailboxes th');
  out.sorts = [];
  for (var k = 0; k < heads.length; k++) {
    heads[k].click(); var asc = column('mailboxes', k);
    heads[k].click(); var desc = column('mailboxes', k);
    out.sorts.push({ asc: asc, desc: desc, numeric: heads[k].className.indexOf('num') >= 0 });
  }
  out.images = document.querySelectorAll('img').length;
  out.pwned = document.body.getAttribute('data-pwned');
  out.alerted = window.__alerted || 0;
  out.bodyText = document.body.textContent;
  out.largest = column('largest', 0);
  out.archive = Array.prototype.map.call(document.querySelectorAll('#archive tbody tr'), function (tr) {
    return [+tr.children[0].getAttribute('data-value'), +tr.children[1].getAttribute('data-value'),
            +tr.children[2].getAttribute('data-value')];
  });
  var pre = document.createElement('pre');
  pre.id = 'probe';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
)JS";

// The page with the probe added, loaded in Chromium; the probe's findings.
nlohmann::json Probe(Chromium& chrome, const fs::path& page, const fs::path& scratch) {
  std::string html = ReadFile(page);
  std::smatch m;
  // The nonce is in the head, well within what std::regex can search.
  std::string head = html.substr(0, html.find("</head>"));
  EXPECT_TRUE(std::regex_search(head, m, std::regex("nonce-([0-9a-f]+)")));
  // window.alert is watched before the page's script runs.
  std::string watch = "<script nonce=\"" + m[1].str() + "\">window.__alerted=0;window.alert=function(){window.__alerted++;};</script>";
  html.insert(html.find("<script type=\"application/json\""), watch);
  html.insert(html.rfind("</body>"), "<script nonce=\"" + m[1].str() + "\">" + kProbe + "</script>");
  fs::path probed = scratch / "probed.html";
  std::ofstream(probed, std::ios::binary) << html;
  std::string dom = chrome.DumpDom(probed);
  // Found by hand: the dump is megabytes, too much for std::regex.
  const std::string open = "<pre id=\"probe\">";
  size_t start = dom.find(open), end = start == std::string::npos ? start : dom.find("</pre>", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the probe left nothing; the page's script failed?\n" << dom.substr(0, 2000);
    return {};
  }
  // The DOM dump escapes &, < and > in text.
  std::string text;
  for (size_t i = start + open.size(); i < end;) {
    if (dom.compare(i, 4, "&lt;") == 0) text += '<', i += 4;
    else if (dom.compare(i, 4, "&gt;") == 0) text += '>', i += 4;
    else if (dom.compare(i, 5, "&amp;") == 0) text += '&', i += 5;
    else text += dom[i++];
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_TRUE(j.is_object()) << text.substr(0, 500);
  return j;
}

// Every rectangle's area is its size at one scale: the map's area over the total.
void ExpectProportional(const nlohmann::json& rects, double total) {
  ASSERT_GT(total, 0);
  ASSERT_FALSE(rects.empty());
  const double scale = 1200.0 * 600.0 / total;
  double area = 0;
  for (const auto& r : rects) {
    double a = r["w"].get<double>() * r["h"].get<double>();
    area += a;
    EXPECT_NEAR(a / (r["size"].get<double>() * scale), 1.0, 0.01) << r.dump();
  }
  EXPECT_NEAR(area / (1200.0 * 600.0), 1.0, 0.01);
}


FolderValues Folder(const std::string& path, int level, int64_t index, int64_t above, int64_t size,
                    const std::string& owner) {
  FolderValues f;
  f.path = path;
  f.dirLevel = level;
  f.dirIndex = index;
  f.dirIndexAbove = above;
  f.size = f.sizeOnDisk = size;
  f.owner = owner;
  f.dateMostRecent = 45000.0;
  return f;
}

RecordValues Attachment(const std::string& name, const std::string& ext, int64_t size, double created) {
  RecordValues r;
  r.uid = "AA-" + name;
  r.filename = name;
  r.ext = ext;
  r.size = size;
  r.fileType = 0;
  r.created = created;
  return r;
}

RunStart Start(const std::string& pst) {
  RunStart s;
  s.kind = "pst";
  s.pstPath = pst;
  s.version = "6.0.203";
  return s;
}

std::string Vnex(std::vector<std::string> args) {
  args.insert(args.begin(), VNEX_PATH);
  std::string out, err;
  int rc = RunCommand(args, &out, &err);
  EXPECT_EQ(rc, 0) << err;
  return out;
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mChrome.Found()) << "no chromium on PATH (scripts/setup.sh installs it)";
  }
  fs::path Root() const { return mHome.Root(); }
  PrivateHome mHome;
  Chromium mChrome{mHome.Root()};
};

TEST_F(Report, TreemapIsProportionalZoomsAndTablesSortAndNoFolderNameRunsAsCode) {
  const std::string db = (Root() / "r.sqlite").string();
  auto store = ResultsStore::Open(db);
  ASSERT_TRUE(store) << store.error().description;
  auto w = RunWriter::Start(std::move(*store), Start("/mail/a.pst"));
  ASSERT_TRUE(w);
  const std::string evil = "<script>alert(1)</script>";
  const std::string evilOwner = "\"><img src=x onerror=\"document.body.setAttribute('data-pwned',1)\">";
  // a.pst\ (root, 10) > Inbox (300) > Projects (1200), <script> (500); Sent (2000); Archive (0) > 2023 (990)
  (*w)->AddFolder(Folder("a.pst\\", 1, 1, 0, 10, "alice"), {});
  (*w)->AddFolder(Folder("a.pst\\Inbox\\", 2, 2, 1, 300, "alice"),
                  {Attachment("big.PDF", "PDF", 2 << 20, 44000), Attachment("b.zip", "zip", 200 << 10, 45500)});
  (*w)->AddFolder(Folder("a.pst\\Inbox\\Projects\\", 3, 3, 2, 1200, evilOwner), {});
  (*w)->AddFolder(Folder("a.pst\\Inbox\\" + evil + "\\", 3, 4, 2, 500, "alice"),
                  {Attachment(evil + ".html", "html", 6 << 20, 44500)});
  (*w)->AddFolder(Folder("a.pst\\Sent\\", 2, 5, 1, 2000, "bob"), {});
  (*w)->AddFolder(Folder("a.pst\\Archive\\", 2, 6, 1, 0, "bob"), {});
  (*w)->AddFolder(Folder("a.pst\\Archive\\2023\\", 3, 7, 6, 990, "bob"), {});
  ASSERT_TRUE((*w)->Finish({0, ""}));
  auto w2 = RunWriter::Start((*w)->TakeStore(), Start("/mail/b.pst"));
  ASSERT_TRUE(w2);
  (*w2)->AddFolder(Folder("b.pst\\Inbox\\", 2, 8, 9, 7000, "carol"), {});
  ASSERT_TRUE((*w2)->Finish({0, ""}));

  fs::path page = Root() / "report.html";
  Vnex({"report", "--db", db, "--run", "1", "--run", "2", "--html", page.string()});
  std::string html = ReadFile(page);
  // Folder names and owners travel as data, never as markup.
  EXPECT_EQ(html.find(evil), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));  // no other address
  EXPECT_EQ(html.find("https://"), std::string::npos);

  auto j = Probe(mChrome, page, Root());
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["total"], 10 + 300 + 1200 + 500 + 2000 + 990 + 7000);
  ExpectProportional(j["rects"], j["total"]);
  EXPECT_EQ(j["rects"].size(), 2u);  // the two files
  // The largest zoomable cell is b.pst's Inbox? It has no children: a.pst\ is the one.
  EXPECT_EQ(j["zoomSize"], 5000);
  EXPECT_EQ(j["zoomedTotal"], 5000);
  ExpectProportional(j["zoomedRects"], 5000);
  EXPECT_EQ(j["zoomedRects"].size(), 4u);  // Sent, Inbox, Archive, the root's own messages
  EXPECT_NE(j["zoomedCrumbs"].get<std::string>().find("a.pst"), std::string::npos);
  EXPECT_EQ(j["backTotal"], j["total"]);

  // Every column sorts both ways.
  ASSERT_EQ(j["sorts"].size(), 7u);
  for (const auto& s : j["sorts"]) {
    std::vector<std::string> asc = s["asc"], desc = s["desc"];
    ASSERT_EQ(asc.size(), 2u);
    std::vector<std::string> rev(desc.rbegin(), desc.rend());
    EXPECT_EQ(asc, rev);
    if (s["numeric"]) EXPECT_LE(std::stod(asc[0]), std::stod(asc[1]));
    else EXPECT_LE(asc[0], asc[1]);
  }
  EXPECT_EQ(j["sorts"][4]["asc"], (std::vector<std::string>{"5000", "7000"}));

  // The hostile texts are shown, as text; nothing of them ran.
  EXPECT_EQ(j["images"], 0);
  EXPECT_TRUE(j["pwned"].is_null());
  EXPECT_EQ(j["alerted"], 0);
  EXPECT_NE(j["bodyText"].get<std::string>().find(evil), std::string::npos);
  EXPECT_NE(j["bodyText"].get<std::string>().find("onerror="), std::string::npos);
  // Largest attachments first; the archive rule: at least 1 MiB selects two.
  EXPECT_EQ(j["largest"][0], evil + ".html");
  bool seen = false;
  for (const auto& row : j["archive"]) {
    if (row[0] == 1 << 20) {
      seen = true;
      EXPECT_EQ(row[1], 2);
      EXPECT_EQ(row[2], (6 << 20) + (2 << 20));
    }
  }
  EXPECT_TRUE(seen);
  mChrome.Screenshot(page, fs::path(VNEX_ARTIFACTS) / "report.png");
}

TEST_F(Report, FiftyThousandFoldersStayReadable) {
  const std::string db = (Root() / "big.sqlite").string();
  auto store = ResultsStore::Open(db);
  ASSERT_TRUE(store);
  auto w = RunWriter::Start(std::move(*store), Start("/mail/big.pst"));
  ASSERT_TRUE(w);
  std::mt19937 rng(7);
  int64_t total = 0, index = 1;
  (*w)->AddFolder(Folder("big.pst\\", 1, index++, 0, 0, "o"), {});
  // 50 mailboxes-like folders of 999 folders each, sizes spread over orders of magnitude.
  for (int a = 0; a < 50; ++a) {
    int64_t parent = index;
    std::string base = "big.pst\\Box " + std::to_string(a) + "\\";
    (*w)->AddFolder(Folder(base, 2, index++, 1, 0, "owner" + std::to_string(a % 7)), {});
    for (int f = 0; f < 999; ++f) {
      int64_t size = static_cast<int64_t>(std::pow(10.0, std::uniform_real_distribution<double>(1, 7)(rng)));
      total += size;
      (*w)->AddFolder(Folder(base + "F" + std::to_string(f) + "\\", 3, index++, parent, size, "o"), {});
    }
  }
  ASSERT_TRUE((*w)->Finish({0, ""}));
  fs::path page = Root() / "big.html";
  Vnex({"report", "--db", db, "--latest", "--html", page.string()});
  auto j = Probe(mChrome, page, Root());
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["total"], total);
  ExpectProportional(j["rects"], j["total"]);
  ExpectProportional(j["zoomedRects"], j["zoomedTotal"]);
  // Small folders are gathered, so the map stays a map.
  EXPECT_LE(j["zoomedRects"].size(), 301u);
  bool aggregate = false;
  for (const auto& r : j["zoomedRects"]) aggregate = aggregate || r["kind"] == "aggregate";
  EXPECT_TRUE(aggregate);
  mChrome.Screenshot(page, fs::path(VNEX_ARTIFACTS) / "report-50000-folders.png");
}

}  // namespace
}  // namespace vnex::results
