#include <gtest/gtest.h>

#include <cstring>

#include "common/rdp/cliprdr/cliprdr.hpp"
#include "common/rdp/core/pdu_error.hpp"

namespace {

using namespace rdp::cliprdr;
using base::Bytes;
using base::from_hex;
using base::to_hex;

ClipPdu header_of(const Bytes& b) {
  auto p = decode_header(b);
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : ClipPdu{};
}

// The client capabilities example of MS-RDPECLIP 4.1.3.
TEST(CliprdrPdu, CapabilitiesGolden) {
  Bytes golden = from_hex("07000000100000000100000001000c00020000000e000000");
  GeneralCapability caps{CB_CAPS_VERSION_2, CB_USE_LONG_FORMAT_NAMES | CB_STREAM_FILECLIP_ENABLED |
                                                CB_FILECLIP_NO_FILE_PATHS};
  EXPECT_EQ(to_hex(encode_capabilities(caps)), to_hex(golden));
  auto decoded = decode_capabilities(header_of(golden));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, caps);
}

TEST(CliprdrPdu, CapabilitiesSkipUnknownSetsAndDefaultWhenAbsent) {
  // Two sets: an unknown type 9 of 8 bytes, then the general set.
  Bytes two = from_hex(
      "0700000018000000020000000900080011223344"
      "01000c000100000014000000");
  auto caps = decode_capabilities(header_of(two));
  ASSERT_TRUE(caps) << caps.error().to_string();
  EXPECT_EQ(caps->version, CB_CAPS_VERSION_1);
  EXPECT_EQ(caps->general_flags, CB_STREAM_FILECLIP_ENABLED | CB_CAN_LOCK_CLIPDATA);
  auto none =
      decode_capabilities(header_of(from_hex("07000000040000000000"
                                             "0000")));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (GeneralCapability{CB_CAPS_VERSION_1, 0}));
}

TEST(CliprdrPdu, SimplePdusGolden) {
  struct Case {
    Bytes got;
    const char* hex;
  } cases[] = {
      {encode_monitor_ready(), "0100000000000000"},
      {encode_format_list_response(true), "0300010000000000"},
      {encode_format_list_response(false), "0300020000000000"},
      {encode_format_data_request(CF_UNICODETEXT), "04000000040000000d000000"},
      {encode_format_data_response({false, {}}), "0500020000000000"},
      {encode_format_data_response({true, {0x61, 0x00, 0x00, 0x00}}), "050001000400000061000000"},
      {encode_lock_clipdata(7), "0a0000000400000007000000"},
      {encode_unlock_clipdata(7), "0b0000000400000007000000"},
      {encode_file_size_response(3, 0x100000001ull), "090001000c000000030000000100000001000000"},
      {encode_file_contents_response({false, 3, {}}), "090002000400000003000000"},
  };
  for (auto& c : cases) EXPECT_EQ(to_hex(c.got), c.hex);
}

TEST(CliprdrPdu, FormatListRoundTripsInEveryNameMode) {
  std::vector<ClipboardFormat> formats = {{CF_UNICODETEXT, ""},
                                          {0xC0F0, "HTML Format"},
                                          {0xC0F1, "Rich Text Format"},
                                          {0xC100, "FileGroupDescriptorW"},
                                          {0xC200, "naïve €"}};
  struct Case {
    FormatNameMode mode;
    std::vector<std::string> names;  // what the peer sees after the cut
  } cases[] = {
      {{true, false}, {"", "HTML Format", "Rich Text Format", "FileGroupDescriptorW", "naïve €"}},
      {{false, false}, {"", "HTML Format", "Rich Text Forma", "FileGroupDescri", "naïve €"}},
      {{false, true}, {"", "HTML Format", "Rich Text Format", "FileGroupDescriptorW", "naïve €"}},
  };
  for (auto& c : cases) {
    Bytes pdu = encode_format_list(formats, c.mode);
    auto header = header_of(pdu);
    EXPECT_EQ(header.msg_flags, c.mode.ascii ? CB_ASCII_NAMES : 0);
    auto decoded = decode_format_list(header, c.mode.long_names);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    ASSERT_EQ(decoded->size(), formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
      EXPECT_EQ((*decoded)[i].id, formats[i].id);
      EXPECT_EQ((*decoded)[i].name, c.names[i])
          << "mode long=" << c.mode.long_names << " ascii=" << c.mode.ascii;
    }
  }
  // Long names: id then NUL-terminated UTF-16LE.
  EXPECT_EQ(to_hex(encode_format_list(std::vector<ClipboardFormat>{{13, ""}, {0xC0F0, "A"}}, {})),
            "020000000e0000000d0000000000f0c000004100"
            "0000");
}

TEST(CliprdrPdu, FileContentsRequestRoundTrip) {
  FileContentsRequest range{9, 2, FILECONTENTS_RANGE, 0x1'0000'0010ull, 65536, 0x55};
  Bytes pdu = encode_file_contents_request(range);
  EXPECT_EQ(to_hex(pdu),
            "080000001c0000000900000002000000020000001000000001000000000001005500000"
            "0");
  auto back = decode_file_contents_request(header_of(pdu));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, range);
  FileContentsRequest size{1, 0, FILECONTENTS_SIZE, 0, 8, std::nullopt};
  auto back2 = decode_file_contents_request(header_of(encode_file_contents_request(size)));
  ASSERT_TRUE(back2);
  EXPECT_EQ(*back2, size);
}

TEST(CliprdrPdu, FileListRoundTripAndLayout) {
  std::vector<FileDescriptor> files = {
      {"photos", std::nullopt, FILE_ATTRIBUTE_DIRECTORY, std::nullopt, std::nullopt},
      {"été.jpg", "photos", FILE_ATTRIBUTE_NORMAL, 0x1'2345'6789ull, std::nullopt},
      {"deep.txt", "photos\\2024", FILE_ATTRIBUTE_NORMAL, 0, std::nullopt},
      {std::string(200, 'x'), std::nullopt, std::nullopt, 3, 0x01D9'0000'0000'0000ull},
  };
  auto encoded = encode_file_list(files);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  ASSERT_EQ(encoded->size(), 4 + files.size() * kFileDescriptorSize);
  EXPECT_EQ(to_hex(base::ByteView(*encoded).first(4)), "04000000");
  struct Layout {
    size_t index;
    size_t offset;
    const char* hex;
  } layout[] = {
      {0, 0, "04400000"},                    // folder: FD_SHOWPROGRESSUI | FD_ATTRIBUTES
      {0, 36, "10000000"},                   // FILE_ATTRIBUTE_DIRECTORY
      {0, 64, "0000000000000000"},           // no size
      {1, 0, "44400000"},                    // file: ... | FD_FILESIZE
      {1, 36, "80000000"},                   // FILE_ATTRIBUTE_NORMAL
      {1, 64, "0100000089674523"},           // nFileSizeHigh, then nFileSizeLow
      {1, 72, "70006800"},                   // "ph"otos\été.jpg
      {2, 72 + 2 * 11, "5c00640065006500"},  // photos\2024 then "\dee"
      {3, 0, "60400000"},  // no attributes: FD_WRITESTIME | FD_FILESIZE | FD_SHOWPROGRESSUI
      {3, 56, "000000000000d901"},  // lastWriteTime
  };
  for (auto& l : layout) {
    const std::uint8_t* d = encoded->data() + 4 + l.index * kFileDescriptorSize;
    EXPECT_EQ(to_hex(base::ByteView(d + l.offset, std::strlen(l.hex) / 2)), l.hex)
        << l.index << "@" << l.offset;
  }
  auto back = decode_file_list(*encoded);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, files);
  EXPECT_TRUE((*back)[0].is_directory());
  EXPECT_FALSE((*back)[1].is_directory());
  EXPECT_EQ((*back)[2].wire_name(), "photos\\2024\\deep.txt");
}

TEST(CliprdrPdu, FileListEncodeLimits) {
  // 259 UTF-16 units fit cFileName with its NUL; one more does not, the folder counted in.
  std::vector<FileDescriptor> fits = {
      {std::string(250, 'y'), "12345678", std::nullopt, 1, std::nullopt}};
  EXPECT_TRUE(encode_file_list(fits));
  std::vector<FileDescriptor> long_name = {
      {std::string(251, 'y'), "12345678", std::nullopt, 1, std::nullopt}};
  EXPECT_FALSE(encode_file_list(long_name));
  std::vector<FileDescriptor> many(kMaxFileListItems + 1);
  EXPECT_FALSE(encode_file_list(many));
  std::vector<FileDescriptor> cap(kMaxFileListItems);
  EXPECT_TRUE(encode_file_list(cap));
  EXPECT_FALSE(encode_temp_directory(std::string(260, 'z')));
  auto tmp = encode_temp_directory("C:\\Temp\\cb");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->size(), kHeaderSize + kTempDirBytes);
  auto path = decode_temp_directory(header_of(*tmp));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "C:\\Temp\\cb");
}

struct Malformed {
  const char* what;
  Bytes pdu;
};

TEST(CliprdrPdu, MalformedInputIsRefused) {
  EXPECT_FALSE(decode_header(from_hex("0100000001")));
  auto big = decode_header(from_hex("02000000ffffffff"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(rdp::is_kind(big.error(), rdp::PduErrorKind::NotEnoughBytes));

  Malformed caps[] = {
      {"set past the body", from_hex("070000000c000000010000000100200002000000")},
      {"set length under 4", from_hex("070000000800000001000000"
                                      "01000200")},
      {"general set too short", from_hex("070000000c00000001000000"
                                         "01000800"
                                         "02000000")},
      {"count past the body", from_hex("0700000004000000"
                                       "05000000")},
  };
  for (auto& c : caps) EXPECT_FALSE(decode_capabilities(header_of(c.pdu))) << c.what;

  Malformed lists[] = {
      {"long name without NUL", from_hex("020000000800000001000000"
                                         "4100"
                                         "4200")},
      {"id cut short", from_hex("0200000002000000"
                                "0100")},
  };
  for (auto& c : lists) EXPECT_FALSE(decode_format_list(header_of(c.pdu), true)) << c.what;
  EXPECT_FALSE(decode_format_list(header_of(from_hex("0200000005000000"
                                                     "0100000041")),
                                  false));

  Malformed requests[] = {
      {"short", from_hex("080000000800000001000000"
                         "00000000")},
      {"both flags", from_hex("08000000180000000100000000000000030000000000000000000000"
                              "08000000")},
      {"no flag", from_hex("08000000180000000100000000000000000000000000000000000000"
                           "08000000")},
      {"size request for 4 bytes",
       from_hex("08000000180000000100000000000000010000000000000000000000"
                "04000000")},
  };
  for (auto& c : requests) EXPECT_FALSE(decode_file_contents_request(header_of(c.pdu))) << c.what;

  // Wrong type for the decoder.
  EXPECT_FALSE(decode_format_data_request(header_of(encode_lock_clipdata(1))));
  EXPECT_FALSE(decode_clipdata_id(header_of(encode_monitor_ready())));
  EXPECT_FALSE(decode_file_size(from_hex("01020304")));
  // A failure without a streamId still decodes as a failure.
  auto fail = decode_file_contents_response(header_of(from_hex("0900020000000000")));
  ASSERT_TRUE(fail);
  EXPECT_FALSE(fail->ok);
}

TEST(CliprdrPdu, FileListCountsAreCheckedBeforeAllocation) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"count over the cap", from_hex("11270000")},
      {"huge count", from_hex("ffffffff")},
      {"count past the data", from_hex("02000000")},
  };
  for (auto& c : cases) EXPECT_FALSE(decode_file_list(c.data)) << c.what;
  Bytes one(4 + kFileDescriptorSize, 0);
  one[0] = 1;
  auto ok = decode_file_list(one);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  // No FD_* flag: nothing optional is taken from the zeros.
  EXPECT_EQ((*ok)[0], (FileDescriptor{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // A leading backslash names no folder; a name without a NUL takes all 260 units.
  struct Name {
    std::u16string wire;
    const char* name;
    std::optional<std::string> relative;
  } names[] = {{u"\\top.txt", "top.txt", std::nullopt},
               {u"a\\b\\c", "c", "a\\b"},
               {std::u16string(260, u'z'), nullptr, std::nullopt}};
  for (auto& n : names) {
    Bytes list(4 + kFileDescriptorSize, 0);
    list[0] = 1;
    for (size_t i = 0; i < n.wire.size(); ++i)
      list[4 + 72 + 2 * i] = static_cast<std::uint8_t>(n.wire[i]);
    auto got = decode_file_list(list);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].name, n.name ? std::string(n.name) : std::string(260, 'z'));
    EXPECT_EQ((*got)[0].relative_path, n.relative);
  }
  one.pop_back();
  EXPECT_FALSE(decode_file_list(one));
}

}  // namespace
