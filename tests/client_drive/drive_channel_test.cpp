// The shared-folder channel builder: the drive name and folder checks, the factory's drive
// list checks, and a scripted server talking to the built channel from the announce to a read.
#include "client/src/drive_channel.hpp"

#include "tests/client_drive/drive_test_util.hpp"

namespace {

using namespace drive_test;
using namespace kx_rdp::drive;

TEST(DriveChannel, DriveNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"share", true},
      {"My Files_2-x", true},
      {"Café", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"共享文件夹", true},
      // Numbers of every kind count as digits: Nd, Nl and No.
      {"disk²", true},
      {"①②", true},
      {"Ⅻ", true},
      {"٣", true},
      {"½", true},
      // Symbols and punctuation do not.
      {"a©", false},
      {"a•b", false},
      {"x€", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_valid_drive_name(c.name), c.ok) << c.name;
  std::string chinese32;
  for (int i = 0; i < 32; ++i) chinese32 += "文";
  EXPECT_TRUE(is_valid_drive_name(chinese32));
  EXPECT_FALSE(is_valid_drive_name(chinese32 + "文"));
}

TEST(DriveChannel, FolderChecksAndTexts) {
  Tree tree;
  write_file(tree.share / "file", "x");
  fs::create_directory_symlink(tree.share, tree.base / "to-share");
  const std::string name_text = "驱动器名字不合法（1–32 个字母、数字、空格、_ 或 -）";
  const std::string folder_text = "要共享的文件夹不存在，或不是绝对路径";
  struct Case {
    Drive drive;
    std::string error;
  } cases[] = {
      {{"x.y", tree.share.string()}, name_text},
      {{"share", "relative/path"}, folder_text},
      {{"share", (tree.share / "file").string()}, folder_text},
      {{"share", (tree.base / "none").string()}, folder_text},
      {{"share", (tree.base / "to-share").string()}, ""},
      {{"share", tree.share.string()}, ""},
  };
  for (auto& c : cases) {
    auto ch = channel(c.drive);
    if (c.error.empty()) {
      EXPECT_TRUE(ch.ok()) << c.drive.path;
    } else {
      ASSERT_FALSE(ch.ok());
      EXPECT_EQ(ch.error().to_string(), c.error);
    }
  }
}

TEST(DriveChannel, FactoryChecks) {
  Tree tree;
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> drives;
    std::string error;
  } cases[] = {
      {{{0, "a"}}, "RDPDR device ID 0 is reserved"},
      {{{1, "a"}, {1, "b"}}, "duplicate RDPDR device ID 1"},
      {{{4, ""}}, "RDPDR drive 4 has an empty name or one with an embedded NUL"},
      {{{5, std::string("a\0", 2)}}, "RDPDR drive 5 has an empty name or one with an embedded NUL"},
      {{{1, "a"}, {2, "b"}}, ""},
  };
  for (auto& c : cases) {
    auto b = NixRdpdrBackendFactory{tree.share.string(), c.drives}.build();
    EXPECT_EQ(b.ok() ? std::string() : b.error().to_string(), c.error);
  }
}

TEST(DriveChannel, ScriptedServerSessionOverTheChannel) {
  Tree tree;
  write_file(tree.share / "hello.txt", "hello from the client");
  auto ch = channel(Drive{"共享", tree.share.string()}).value();
  auto send = [&](const base::Bytes& b) { return ch->process(b).value(); };
  auto body = [](const rdp::SvcMessage& m) {
    base::ByteReader r(m.data);
    EXPECT_TRUE(rd::decode_shared_header(r).ok());
    return r;
  };
  auto out =
      send(rd::encode_core_pdu(rd::VersionAndIdPdu{1, 5, 1, rd::VersionKind::ServerAnnounceRequest})
               .value());
  ASSERT_EQ(out.size(), 2u);
  auto rn = body(out[1]);
  EXPECT_EQ(rd::ClientNameRequest::decode(rn).value().computer_name, "Velmora");
  rd::CoreCapability caps = rd::CoreCapability::server_default();
  caps.capabilities.push_back(rd::CapabilityMessage{rd::CAP_DRIVE_TYPE, 2, {}});
  ASSERT_EQ(send(rd::encode_core_pdu(caps).value()).size(), 1u);
  send(rd::encode_core_pdu(rd::VersionAndIdPdu{1, 5, 1, rd::VersionKind::ServerClientIdConfirm})
           .value());
  out = send(rd::encode_core_pdu(rd::UserLoggedOn{}).value());
  ASSERT_EQ(out.size(), 1u);
  auto rl = body(out[0]);
  auto list = rd::ClientDeviceListAnnounce::decode(rl).value();
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].device_id, 1u);
  EXPECT_EQ(list.devices[0].preferred_dos_name, "DRIVE");
  EXPECT_EQ(list.devices[0].device_data, (base::Bytes{0x71, 0x51, 0xab, 0x4e, 0, 0}));
  EXPECT_TRUE(
      send(rd::encode_core_pdu(rd::ServerDeviceAnnounceResponse{1, rd::STATUS_SUCCESS}).value())
          .empty());

  out = send(rd::encode_io_request(rd::DeviceCreateRequest{{1, 0, 10, rd::IRP_MJ_CREATE, 0},
                                                           0x00120089,
                                                           0,
                                                           0,
                                                           7,
                                                           rd::FILE_OPEN,
                                                           0,
                                                           "\\hello.txt"})
                 .value());
  ASSERT_EQ(out.size(), 1u);
  auto rc = body(out[0]);
  auto created = rd::DeviceCreateResponse::decode(rc).value();
  EXPECT_EQ(created.io.io_status, rd::STATUS_SUCCESS);
  out = send(rd::encode_io_request(
                 rd::DeviceReadRequest{{1, created.file_id, 11, rd::IRP_MJ_READ, 0}, 100, 0})
                 .value());
  auto rr = body(out[0]);
  auto read = rd::DeviceReadResponse::decode(rr).value();
  EXPECT_EQ(read.io.completion_id, 11u);
  EXPECT_EQ(text(read.data), "hello from the client");
}

}  // namespace

namespace {

// Every message both ways cut into 1600-byte static-channel chunks and joined again, as the
// session's channel layer does: a file written and read back through the registered channel.
TEST(DriveChannel, FileRoundTripThroughChunkedStaticChannel) {
  Tree tree;
  rdp::core::StaticChannelSet set;
  set.insert(kx_rdp::drive::channel(Drive{"share", tree.share.string()}).value());
  ASSERT_TRUE(set.attach_channel_id("rdpdr", 1004));
  rdp::core::SvcReassembler server_side;
  std::uint32_t completion = 0;
  // Sends one server message in chunks; returns the client's replies, joined.
  auto exchange = [&](const base::Bytes& msg) {
    std::vector<base::Bytes> chunks;
    rdp::core::chunk_svc_message(rdp::SvcMessage{msg, 0}, chunks);
    std::vector<base::Bytes> replies;
    for (const auto& c : chunks) {
      auto out = set.process_chunk(1004, c);
      EXPECT_TRUE(out.ok() && out->has_value());
      for (const auto& m : **out) {
        std::vector<base::Bytes> reply_chunks;
        rdp::core::chunk_svc_message(m, reply_chunks);
        for (const auto& rc : reply_chunks) {
          auto joined = server_side.push(rc);
          EXPECT_TRUE(joined.ok());
          if (*joined) replies.emplace_back((*joined)->begin(), (*joined)->end());
        }
      }
    }
    return replies;
  };
  auto body = [](const base::Bytes& b) {
    base::ByteReader r(b);
    EXPECT_TRUE(rd::decode_shared_header(r).ok());
    return r;
  };
  auto create = exchange(
      rd::encode_io_request(rd::DeviceCreateRequest{{1, 0, ++completion, rd::IRP_MJ_CREATE, 0},
                                                    0x0012019F,
                                                    0,
                                                    0,
                                                    7,
                                                    rd::FILE_CREATE,
                                                    0,
                                                    "\\chunked.bin"})
          .value());
  ASSERT_EQ(create.size(), 1u);
  auto cr = body(create[0]);
  std::uint32_t id = rd::DeviceCreateResponse::decode(cr).value().file_id;
  base::Bytes data(5 * 1000 * 1000 + 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  constexpr size_t kChunk = 1 << 20;
  for (size_t off = 0; off < data.size(); off += kChunk) {
    base::Bytes part(data.begin() + off, data.begin() + std::min(data.size(), off + kChunk));
    auto w =
        exchange(rd::encode_io_request(
                     rd::DeviceWriteRequest{{1, id, ++completion, rd::IRP_MJ_WRITE, 0}, off, part})
                     .value());
    ASSERT_EQ(w.size(), 1u);
    auto wr = body(w[0]);
    ASSERT_EQ(rd::DeviceWriteResponse::decode(wr).value().length, part.size());
  }
  base::Bytes back;
  while (true) {
    auto r = exchange(
        rd::encode_io_request(rd::DeviceReadRequest{{1, id, ++completion, rd::IRP_MJ_READ, 0},
                                                    static_cast<std::uint32_t>(kChunk),
                                                    back.size()})
            .value());
    ASSERT_EQ(r.size(), 1u);
    auto rr = body(r[0]);
    auto d = rd::DeviceReadResponse::decode(rr).value();
    ASSERT_EQ(d.io.completion_id, completion);
    if (d.data.empty()) break;
    back.insert(back.end(), d.data.begin(), d.data.end());
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(read_file(tree.share / "chunked.bin").size(), data.size());
}

}  // namespace
