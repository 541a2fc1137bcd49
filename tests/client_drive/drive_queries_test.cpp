// Information, volume and directory queries of the drive backend against stat and statvfs of
// the same folder.
#include <fcntl.h>
#include <sys/statvfs.h>

#include "tests/client_drive/drive_test_util.hpp"

namespace {

using namespace drive_test;
using kx_rdp::drive::NixRdpdrBackend;

struct QueryTest : ::testing::Test {
  Tree tree;
  NixRdpdrBackend backend = NixRdpdrBackend::open(tree.share.string()).value();
  Server server{backend};
};

void set_mtime(const fs::path& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

TEST(DriveAttributes, Rules) {
  using kx_rdp::drive::file_attributes;
  struct Case {
    std::uint32_t mode;
    const char* name;
    std::uint32_t want;
  } cases[] = {
      {S_IFREG | 0644, "a.txt", 0x20},  {S_IFREG | 0644, ".hidden", 0x22},
      {S_IFREG | 0644, "..data", 0x20}, {S_IFDIR | 0755, "..", 0x10},
      {S_IFDIR | 0755, ".", 0x10},      {S_IFREG | 0444, "ro", 0x21},
      {S_IFDIR | 0755, "dir", 0x10},    {S_IFDIR | 0555, ".cfg", 0x13},
      {S_IFREG | 0200, "w", 0x20},      {S_IFREG | 0002, "other-w", 0x20},
      {S_IFREG | 0644, "", 0x20},
  };
  for (auto& c : cases) EXPECT_EQ(file_attributes(c.mode, c.name), c.want) << c.name;
}

TEST_F(QueryTest, FileInformationClasses) {
  write_file(tree.share / ".profile", "12345");
  ::chmod((tree.share / ".profile").c_str(), 0444);
  set_mtime(tree.share / ".profile", 1000000000);
  fs::create_directory(tree.share / "d");
  auto f = server.create("\\.profile", rd::FILE_OPEN, 0, 0x00120089);
  auto d = server.create("\\d", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
  ASSERT_EQ(f.status, rd::STATUS_SUCCESS);
  ASSERT_EQ(d.status, rd::STATUS_SUCCESS);
  struct stat st {};
  ::stat((tree.share / ".profile").c_str(), &st);

  auto [s4, b4] = server.query_info(f.file_id, fscc::FileBasicInformation);
  ASSERT_EQ(s4, rd::STATUS_SUCCESS);
  auto basic = std::get<fscc::BasicInformation>(fscc::decode_file_information(4, b4).value());
  EXPECT_EQ(b4.size(), 36u);
  EXPECT_EQ(basic.last_write_time, 126444736000000000);
  EXPECT_EQ(basic.last_access_time, 126444736000000000);
  EXPECT_EQ(basic.creation_time, fscc::filetime_from_unix(st.st_ctim.tv_sec));
  EXPECT_EQ(basic.change_time, basic.creation_time);
  EXPECT_EQ(basic.file_attributes, 0x23u);  // archive, hidden, read-only

  auto [s5, b5] = server.query_info(f.file_id, fscc::FileStandardInformation);
  ASSERT_EQ(s5, rd::STATUS_SUCCESS);
  EXPECT_EQ(b5.size(), 22u);
  EXPECT_EQ(fscc::decode_file_information(5, b5).value(),
            fscc::FileInformation(fscc::StandardInformation{5, 5, 1, 0, 0}));
  auto [sd, bd] = server.query_info(d.file_id, fscc::FileStandardInformation);
  EXPECT_EQ(
      std::get<fscc::StandardInformation>(fscc::decode_file_information(5, bd).value()).directory,
      1);

  auto [s35, b35] = server.query_info(d.file_id, fscc::FileAttributeTagInformation);
  ASSERT_EQ(s35, rd::STATUS_SUCCESS);
  EXPECT_EQ(fscc::decode_file_information(35, b35).value(),
            fscc::FileInformation(fscc::AttributeTagInformation{0x10, 0}));

  EXPECT_EQ(server.query_info(f.file_id, 6).first, rd::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(server.query_info(999, 4).first, rd::STATUS_NO_SUCH_FILE);
}

TEST_F(QueryTest, VolumeInformationClasses) {
  auto root = server.create("\\", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
  ASSERT_EQ(root.status, rd::STATUS_SUCCESS);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(tree.share.c_str(), &v), 0);

  auto [s1, b1] = server.query_volume(root.file_id, fscc::FileFsVolumeInformation);
  ASSERT_EQ(s1, rd::STATUS_SUCCESS);
  auto vol = std::get<fscc::FsVolumeInformation>(fscc::decode_volume_information(1, b1).value());
  EXPECT_EQ(vol.volume_label, "TESSEL");
  EXPECT_EQ(vol.volume_serial_number, backend.volume_serial());
  // Stable for the folder: a second backend (a new session) reports the same serial.
  auto again = NixRdpdrBackend::open(tree.share.string()).value();
  EXPECT_EQ(again.volume_serial(), backend.volume_serial());
  Tree other;
  EXPECT_NE(NixRdpdrBackend::open(other.share.string()).value().volume_serial(),
            backend.volume_serial());

  auto [s3, b3] = server.query_volume(root.file_id, fscc::FileFsSizeInformation);
  ASSERT_EQ(s3, rd::STATUS_SUCCESS);
  auto size = std::get<fscc::FsSizeInformation>(fscc::decode_volume_information(3, b3).value());
  EXPECT_EQ(size.total_allocation_units, static_cast<std::int64_t>(v.f_blocks));
  EXPECT_NEAR(static_cast<double>(size.available_allocation_units), static_cast<double>(v.f_bfree),
              1e5);
  EXPECT_EQ(size.sectors_per_allocation_unit, v.f_frsize);
  EXPECT_EQ(size.bytes_per_sector, 1u);

  auto [s5, b5] = server.query_volume(root.file_id, fscc::FileFsAttributeInformation);
  ASSERT_EQ(s5, rd::STATUS_SUCCESS);
  EXPECT_EQ(fscc::decode_volume_information(5, b5).value(),
            fscc::VolumeInformation(fscc::FsAttributeInformation{7, 260, "FAT32"}));

  auto [s7, b7] = server.query_volume(root.file_id, fscc::FileFsFullSizeInformation);
  ASSERT_EQ(s7, rd::STATUS_SUCCESS);
  auto full = std::get<fscc::FsFullSizeInformation>(fscc::decode_volume_information(7, b7).value());
  EXPECT_EQ(full.total_allocation_units, static_cast<std::int64_t>(v.f_blocks));
  EXPECT_EQ(full.caller_available_allocation_units, full.actual_available_allocation_units);
  EXPECT_NEAR(static_cast<double>(full.caller_available_allocation_units),
              static_cast<double>(v.f_bavail), 1e5);
  EXPECT_EQ(full.bytes_per_sector, 1u);

  EXPECT_EQ(server.query_volume(root.file_id, fscc::FileFsDeviceInformation).first,
            rd::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(server.query_volume(555, 1).first, rd::STATUS_NO_SUCH_FILE);
}

TEST_F(QueryTest, DirectoryQueries) {
  write_file(tree.share / "one", "1");
  write_file(tree.share / "two", "22");
  set_mtime(tree.share / "two", 1000000000);
  auto h = server.create("\\", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
  // Two entries, then no more; "." and ".." never show.
  std::vector<std::string> seen;
  auto [s1, b1] = server.query_dir(h.file_id, true, "\\*");
  ASSERT_EQ(s1, rd::STATUS_SUCCESS);
  seen.push_back(fscc::decode_directory_entry(3, b1).value().file_name);
  auto [s2, b2] = server.query_dir(h.file_id, false, "");
  ASSERT_EQ(s2, rd::STATUS_SUCCESS);
  auto second = fscc::decode_directory_entry(3, b2).value();
  seen.push_back(second.file_name);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.query_dir(h.file_id, false, "").first, rd::STATUS_NO_MORE_FILES);
  // A new initial query starts again.
  EXPECT_EQ(server.query_dir(h.file_id, true, "\\*").first, rd::STATUS_SUCCESS);

  // The entry of "two": sizes, times and attributes.
  auto [st, b] = server.query_dir(h.file_id, true, "\\two", fscc::FileDirectoryInformation);
  ASSERT_EQ(st, rd::STATUS_SUCCESS);
  EXPECT_EQ(b.size(), 64u + 6u);
  auto e = fscc::decode_directory_entry(1, b).value();
  EXPECT_EQ(e.file_name, "two");
  EXPECT_EQ(e.end_of_file, 2);
  EXPECT_EQ(e.allocation_size, 2);
  EXPECT_EQ(e.last_write_time, 126444736000000000);
  EXPECT_EQ(e.file_attributes, 0x20u);
  EXPECT_EQ(server.query_dir(h.file_id, false, "").first, rd::STATUS_NO_MORE_FILES);
  EXPECT_EQ(server.query_dir(h.file_id, true, "\\none").first, rd::STATUS_NO_SUCH_FILE);
  // Classes other than 1 and 3.
  EXPECT_EQ(server.query_dir(h.file_id, true, "\\*", fscc::FileNamesInformation).first,
            rd::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(server.query_dir(777, true, "\\*").first, rd::STATUS_NO_SUCH_FILE);

  // An empty folder.
  fs::create_directory(tree.share / "empty");
  auto eh = server.create("\\empty", rd::FILE_OPEN, rd::FILE_DIRECTORY_FILE);
  EXPECT_EQ(server.query_dir(eh.file_id, true, "\\empty\\*").first, rd::STATUS_NO_SUCH_FILE);
  // Later queries keep the folder the first query listed, whatever path they carry.
  fs::create_directory(tree.share / "sub");
  write_file(tree.share / "sub" / "x.txt", "x");
  write_file(tree.share / "sub" / "y.txt", "y");
  write_file(tree.share / "sub" / "z.log", "z");
  std::vector<std::string> txt;
  bool initial = true;
  while (true) {
    auto [s, buf] = server.query(
        rd::QueryDirectoryRequest{server.io(rd::IRP_MJ_DIRECTORY_CONTROL, h.file_id, 1), 3,
                                  static_cast<std::uint8_t>(initial),
                                  initial ? "\\sub\\*.txt" : "\\*"},
        rd::BufferReplyKind::QueryDirectory);
    if (s != rd::STATUS_SUCCESS) break;
    initial = false;
    txt.push_back(fscc::decode_directory_entry(3, buf).value().file_name);
  }
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"x.txt", "y.txt"}));
}

}  // namespace
