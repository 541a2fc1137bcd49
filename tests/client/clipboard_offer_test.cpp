// The file offer: which entries a walk of local paths or the browser's list yields, and how the
// server's File Contents Requests against them are answered.
#include "client/src/clipboard_offer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/src/clipboard.hpp"

namespace kx_rdp::clipboard {
namespace {

namespace cl = rdp::cliprdr;
namespace fs = std::filesystem;

struct Dir {
  Dir() {
    char tmpl[] = "/tmp/kx-offer-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  fs::path path;
};

std::vector<std::string> wire_names(const LocalFiles& f) {
  std::vector<std::string> out;
  for (const auto& d : f.descriptors) out.push_back(d.wire_name());
  return out;
}

// The formats announced for each kind of local item: text and image have one each; files have
// none of their own (they go out through the file-copy initiation, whose two formats follow),
// and neither has an empty slot.
TEST(ClipboardOffer, AnnouncedFormatsOfEachLocalItem) {
  LocalFiles files;
  files.descriptors.resize(1);
  files.sources.resize(1);
  struct Case {
    const char* name;
    std::optional<LocalItem> item;
    std::vector<cl::ClipboardFormat> formats;
  };
  const Case cases[] = {
      {"text", LocalItem{LocalText{"hi"}}, {{cl::CF_UNICODETEXT, ""}}},
      {"image", LocalItem{LocalImage{{1, 2, 3}}}, {{cl::CF_DIB, ""}}},
      {"files", LocalItem{files}, {}},
      {"nothing", std::nullopt, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(announced_formats(k.item), k.formats) << k.name;
  EXPECT_EQ(file_copy_formats(),
            (std::vector<cl::ClipboardFormat>{{0xC0FE, "FileGroupDescriptorW"},
                                              {0xC0FD, "Preferred DropEffect"}}));
}

TEST(ClipboardOffer, WireNamesReplaceCharactersFilesCannotCarry) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain ✓.txt", "plain ✓.txt"},
               {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
               {std::string("tab\there\x7f"), "tab_here_"},
               {"\xc2\x85"
                "x",
                "_x"}};
  for (const auto& c : cases) EXPECT_EQ(wire_name(c.in), c.out) << c.in;
}

TEST(ClipboardOffer, TheWalkSkipsLinksAndStopsBelowSixtyFourLevels) {
  Dir d;
  fs::create_directories(d.path / "top" / "sub");
  std::ofstream(d.path / "top" / "f.txt") << "12345";
  std::ofstream(d.path / "top" / "sub" / "g") << "";
  std::ofstream(d.path / "plain") << "xy";
  fs::create_symlink(d.path / "plain", d.path / "top" / "link");
  fs::create_symlink(d.path / "plain", d.path / "toplink");
  auto list = offer_paths(
      {(d.path / "plain").string(), (d.path / "top").string(), (d.path / "toplink").string()});
  ASSERT_TRUE(list) << list.error().message();
  auto names = wire_names(*list);
  std::sort(names.begin() + 2, names.end());  // listing order inside the folder is the system's
  EXPECT_EQ(names,
            (std::vector<std::string>{"plain", "top", "top\\f.txt", "top\\sub", "top\\sub\\g"}));
  EXPECT_EQ(list->descriptors[0].size, 2u);
  EXPECT_TRUE(list->descriptors[1].is_directory());
  EXPECT_FALSE(list->descriptors[1].size);
  EXPECT_TRUE(list->descriptors[0].last_write_time);

  // 70 nested folders: the walk lists down to 64 levels below the top-level folder.
  fs::path deep = d.path / "deep";
  fs::path p = deep;
  for (int i = 0; i < 70; ++i) p /= "a";
  fs::create_directories(p);
  auto deep_list = offer_paths({deep.string()});
  ASSERT_TRUE(deep_list);
  EXPECT_EQ(deep_list->descriptors.size(), 1u + 64u);

  // A path that cannot be read fails the whole offer.
  auto missing = offer_paths({(d.path / "plain").string(), (d.path / "gone").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("读取失败: ", 0), 0u);
}

TEST(ClipboardOffer, TenThousandEntriesAreTheMost) {
  Dir d;
  for (const auto& [files, ok] : {std::pair{9'999, true}, std::pair{10'000, false}}) {
    fs::path folder = d.path / std::to_string(files);
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) std::ofstream(folder / std::to_string(i));
    auto list = offer_paths({folder.string()});
    EXPECT_EQ(bool(list), ok) << files;
    if (list)
      EXPECT_EQ(list->descriptors.size(), 10'000u);
    else
      EXPECT_EQ(list.error().message(), "条目超过上限 10000");
  }
}

TEST(ClipboardOffer, PeerEntriesAreCheckedAndLongNamesSkipped) {
  using E = clipboard_files::PeerEntry;
  auto list = offer_peer_entries({E{{"docs"}, true, 0, std::nullopt},
                                  E{{"docs", "a:b.txt"}, false, 5, 1000},
                                  E{{std::string(259, 'x')}, false, 1, std::nullopt},
                                  E{{std::string(260, 'y')}, false, 1, std::nullopt},
                                  E{{"dir", std::string(255, 'z')}, false, 1, std::nullopt},
                                  E{{"dirr", std::string(255, 'z')}, false, 1, std::nullopt}});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->descriptors.size(), 4u);
  EXPECT_EQ(list->descriptors[1].wire_name(), "docs\\a_b.txt");
  EXPECT_EQ(list->descriptors[1].last_write_time, 1000u * 10000u + 116444736000000000u);
  EXPECT_EQ(list->sources[3].peer, 4u);  // indices count the skipped entries
  EXPECT_TRUE(cl::encode_file_list(list->descriptors));
  struct Bad {
    std::vector<std::string> path;
    std::string message;
  } bad[] = {{{}, "清单里有空的条目"},
             {{"a", ""}, "清单里的路径不合法"},
             {{"..", "a"}, "清单里的路径不合法"},
             {std::vector<std::string>(66, "p"), "清单里的路径不合法"}};
  for (const auto& b : bad) {
    auto r = offer_peer_entries({E{b.path, false, 1, std::nullopt}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.message);
  }
  EXPECT_TRUE(offer_peer_entries({E{std::vector<std::string>(65, "p"), false, 1, std::nullopt}}));
}

TEST(ClipboardOffer, ContentsAreServedFromDiskWithoutFollowingLinks) {
  Dir d;
  std::string data(5'000'000, 'q');
  std::ofstream(d.path / "f.bin") << data;
  fs::create_directories(d.path / "folder");
  auto local = make_shared_local_item();
  {
    auto list = offer_paths({(d.path / "f.bin").string(), (d.path / "folder").string()});
    ASSERT_TRUE(list);
    local->item = std::move(*list);
  }
  auto ask = [&](std::int32_t lindex, std::uint32_t flags, std::uint64_t pos, std::uint32_t n) {
    cl::FileContentsRequest r;
    r.stream_id = 77;
    r.lindex = lindex;
    r.dw_flags = flags;
    r.position = pos;
    r.cb_requested = n;
    auto s = serve_file_contents(local, r);
    EXPECT_FALSE(s.forward);
    EXPECT_TRUE(s.response);
    EXPECT_EQ(s.response->stream_id, 77u);
    return *s.response;
  };
  auto size = ask(0, cl::FILECONTENTS_SIZE, 0, 8);
  EXPECT_EQ(*cl::decode_file_size(size.data), 5'000'000u);
  EXPECT_EQ(ask(0, cl::FILECONTENTS_RANGE, 0, 8 << 20).data.size(), 4'194'304u);
  EXPECT_EQ(ask(0, cl::FILECONTENTS_RANGE, 4'999'990, 100).data.size(), 10u);
  EXPECT_TRUE(ask(0, cl::FILECONTENTS_RANGE, 6'000'000, 100).data.empty());
  EXPECT_FALSE(ask(1, cl::FILECONTENTS_SIZE, 0, 8).ok);  // a folder
  EXPECT_FALSE(ask(2, cl::FILECONTENTS_SIZE, 0, 8).ok);  // beyond the list
  EXPECT_FALSE(ask(-1, cl::FILECONTENTS_RANGE, 0, 8).ok);
  // The listed file replaced by a link afterwards is not read through it.
  fs::remove(d.path / "f.bin");
  std::ofstream(d.path / "secret") << "secret";
  fs::create_symlink(d.path / "secret", d.path / "f.bin");
  EXPECT_FALSE(ask(0, cl::FILECONTENTS_RANGE, 0, 8).ok);
  // Peer entries: sizes from the list, ranges forwarded with the entry's index, clipped.
  using E = clipboard_files::PeerEntry;
  local->item = *offer_peer_entries({E{{"p"}, false, 10, std::nullopt}});
  cl::FileContentsRequest r;
  r.stream_id = 9;
  r.dw_flags = cl::FILECONTENTS_RANGE;
  r.position = 4;
  r.cb_requested = 100;
  auto s = serve_file_contents(local, r);
  ASSERT_TRUE(s.forward);
  EXPECT_EQ(s.forward->len, 6u);
  EXPECT_EQ(s.forward->offset, 4u);
  r.position = 10;
  EXPECT_TRUE(serve_file_contents(local, r).response->data.empty());
}

// A folder of the walk replaced by a link after the offer: its files are not read through the
// link, at any depth. The offered path's own folders are taken as given.
TEST(ClipboardOffer, FoldersOfTheWalkReplacedByLinksAreNotFollowed) {
  Dir d;
  fs::create_directories(d.path / "real" / "top" / "mid");
  std::ofstream(d.path / "real" / "top" / "mid" / "f.txt") << "mine";
  std::ofstream(d.path / "real" / "top" / "g.txt") << "also";
  fs::create_directories(d.path / "outside" / "mid");
  std::ofstream(d.path / "outside" / "mid" / "f.txt") << "secret";
  std::ofstream(d.path / "outside" / "g.txt") << "secret";
  // The parent offers the folder through a link of its own: that part is followed.
  fs::create_directory_symlink(d.path / "real", d.path / "via");
  auto local = make_shared_local_item();
  auto list = offer_paths({(d.path / "via" / "top").string()});
  ASSERT_TRUE(list);
  auto all = wire_names(*list);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"top", "top\\g.txt", "top\\mid", "top\\mid\\f.txt"}));
  const auto index = [&](const std::string& name) {
    auto names = wire_names(*list);
    return std::int32_t(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::int32_t f = index("top\\mid\\f.txt"), g = index("top\\g.txt");
  local->item = *list;
  auto read = [&](std::int32_t lindex) {
    cl::FileContentsRequest r;
    r.stream_id = 5;
    r.lindex = lindex;
    r.dw_flags = cl::FILECONTENTS_RANGE;
    r.cb_requested = 100;
    auto s = serve_file_contents(local, r);
    EXPECT_TRUE(s.response);
    return s.response->ok ? std::string(s.response->data.begin(), s.response->data.end())
                          : std::string("(refused)");
  };
  EXPECT_EQ(read(f), "mine");
  EXPECT_EQ(read(g), "also");
  // "mid" becomes a link to the outside folder; then "top" itself.
  fs::remove_all(d.path / "real" / "top" / "mid");
  fs::create_directory_symlink(d.path / "outside" / "mid", d.path / "real" / "top" / "mid");
  EXPECT_EQ(read(f), "(refused)");
  EXPECT_EQ(read(g), "also");
  fs::remove_all(d.path / "real" / "top");
  fs::create_directory_symlink(d.path / "outside", d.path / "real" / "top");
  EXPECT_EQ(read(g), "(refused)");
}

}  // namespace
}  // namespace kx_rdp::clipboard
