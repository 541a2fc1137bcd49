#include "common/rdp/rdpdr/fscc.hpp"

#include <gtest/gtest.h>

#include "common/rdp/core/pdu_error.hpp"

namespace {

using namespace rdp::rdpdr::fscc;
using base::Bytes;
using base::from_hex;

template <class T>
T value(base::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

TEST(Fscc, FiletimeOfUnixSeconds) {
  EXPECT_EQ(filetime_from_unix(0), 116444736000000000);
  EXPECT_EQ(filetime_from_unix(1000000000), 126444736000000000);
}

TEST(Fscc, FileInformationSizesAndRoundTrips) {
  struct Case {
    FileInformation info;
    size_t size;
  } cases[] = {
      {BasicInformation{1, 2, 3, 4, FILE_ATTRIBUTE_ARCHIVE}, 36},
      {StandardInformation{4096, 100, 1, 0, 0}, 22},
      {AttributeTagInformation{FILE_ATTRIBUTE_DIRECTORY, 0}, 8},
      {EndOfFileInformation{1 << 20}, 8},
      {AllocationInformation{8192}, 8},
      {DispositionInformation{1}, 1},
      {RenameInformation{1, 0, "\\new name.txt"}, 6 + 2 * 13 + 2},
  };
  for (auto& c : cases) {
    Bytes b = value(encode_file_information(c.info));
    EXPECT_EQ(b.size(), c.size) << c.info.index();
    EXPECT_EQ(value(decode_file_information(information_class(c.info), b)), c.info)
        << c.info.index();
    if (b.size() > 1) {
      auto short_one =
          decode_file_information(information_class(c.info), base::ByteView(b).first(b.size() - 1));
      if (!std::holds_alternative<RenameInformation>(c.info)) {
        EXPECT_FALSE(short_one.ok()) << c.info.index();
      }
    }
  }
  // MS-FSCC's 40-byte basic information (with its reserved tail) is read too.
  Bytes forty(40, 0);
  forty[32] = 0x20;
  EXPECT_EQ(std::get<BasicInformation>(value(decode_file_information(FileBasicInformation, forty)))
                .file_attributes,
            0x20u);
  // An empty disposition buffer marks the file for deletion.
  EXPECT_EQ(std::get<DispositionInformation>(
                value(decode_file_information(FileDispositionInformation, {})))
                .delete_pending,
            1);
  EXPECT_TRUE(
      std::holds_alternative<OtherInformation>(value(decode_file_information(99, from_hex("01")))));
}

TEST(Fscc, BasicInformationGoldenLayout) {
  Bytes b = value(
      encode_file_information(BasicInformation{filetime_from_unix(1000000000), 0, 0, 0, 0x21}));
  EXPECT_EQ(
      b, from_hex("0080ff44d138c101 0000000000000000 0000000000000000 0000000000000000 21000000"));
}

TEST(Fscc, VolumeInformation) {
  struct Case {
    VolumeInformation info;
    size_t size;
  } cases[] = {
      {FsVolumeInformation{filetime_from_unix(5), 0xDEADBEEF, 0, "TESSEL"}, 18 + 12},
      {FsSizeInformation{1000, 500, 4096, 1}, 24},
      {FsAttributeInformation{7, 260, "FAT32"}, 12 + 10},
      {FsFullSizeInformation{1000, 400, 400, 4096, 1}, 32},
      {FsDeviceInformation{7, 0}, 8},
  };
  for (auto& c : cases) {
    Bytes b = value(encode_volume_information(c.info));
    EXPECT_EQ(b.size(), c.size) << c.info.index();
    EXPECT_EQ(value(decode_volume_information(volume_information_class(c.info), b)), c.info);
    EXPECT_FALSE(decode_volume_information(volume_information_class(c.info),
                                           base::ByteView(b).first(b.size() - 1))
                     .ok());
  }
  Bytes vol = value(encode_volume_information(FsVolumeInformation{0, 0x01020304, 0, "AB"}));
  EXPECT_EQ(vol, from_hex("0000000000000000 04030201 04000000 00 00 41004200"));
  EXPECT_FALSE(decode_volume_information(2, {}).ok());
}

TEST(Fscc, DirectoryEntrySizesAndRoundTrips) {
  DirectoryEntry e{0, 1, 2, 3, 4, 5, 6, FILE_ATTRIBUTE_ARCHIVE, 0, "", "a.txt"};
  struct Case {
    std::uint32_t cls;
    size_t fixed;
  } cases[] = {{FileDirectoryInformation, 64},
               {FileFullDirectoryInformation, 68},
               {FileBothDirectoryInformation, 94},
               {FileNamesInformation, 12}};
  for (auto& c : cases) {
    Bytes b = value(encode_directory_entry(c.cls, e));
    EXPECT_EQ(b.size(), c.fixed + 10) << c.cls;
    auto back = value(decode_directory_entry(c.cls, b));
    EXPECT_EQ(back.file_name, "a.txt");
    if (c.cls != FileNamesInformation) {
      EXPECT_EQ(back, e) << c.cls;
    }
    for (size_t n = 0; n < b.size(); ++n)
      EXPECT_FALSE(decode_directory_entry(c.cls, base::ByteView(b).first(n)).ok());
  }
  Bytes dir = value(encode_directory_entry(FileDirectoryInformation, e));
  EXPECT_EQ(dir[60], 10);  // FileNameLength
  EXPECT_EQ(dir[56], 0x20);
  auto bad = encode_directory_entry(FileAttributeTagInformation, e);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(rdp::is_kind(bad.error(), rdp::PduErrorKind::UnsupportedValue));
}

}  // namespace
