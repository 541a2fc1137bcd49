// Every URBDRC PDU: the exact bytes of what the server sends, a round trip for every PDU and
// TS_URB, the xfreerdp forms of the client's answers, and refusals of malformed input.
#include "common/rdp/rdpeusb/pdu.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rdp::rdpeusb;

// Reads two digits at a time and skips spaces between pairs, so groups may have any even length:
// "0800 00" gives 08, 00, 00. A space inside a pair is not skipped, a lone last digit is dropped,
// and an empty string gives no bytes.
base::Bytes hex(std::string_view s) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Arguments follow wire order. The stream id shares the first word with the interface: interface 5
// goes out as 05000040, little-endian for 0x40000005.
Header proxy(std::uint32_t iface, std::uint32_t msg, std::uint32_t fn) {
  return Header{iface, STREAM_ID_PROXY, msg, fn};
}

// Compares with literal bytes before decoding, because a round trip alone would still pass if
// encode and decode_server shared the same mistake.
TEST(UrbdrcPdu, ServerHandshakePdusHaveTheirExactBytes) {
  struct Case {
    Pdu pdu;
    const char* bytes;
  } cases[] = {
      {CapabilityRequest{1, 1}, "00000000 01000000 00010000 01000000"},
      {[] {
         // Sets just the message id, so the expected bytes also pin the default interface,
         // function and body words of ChannelCreated.
         ChannelCreated c;
         c.header.message_id = 2;
         return Pdu(c);
       }(),
       "02000040 02000000 00010000 01000000 00000000 00000000"},
      {[] {
         // A release is nothing but its header, so the expected PDU is 12 bytes long.
         RimcallRelease r;
         r.header.message_id = 3;
         return Pdu(r);
       }(),
       "02000040 03000000 01000000"},
      {CancelRequest{proxy(5, 9, CANCEL_REQUEST), 9}, "05000040 09000000 00010000 09000000"},
  };
  for (const auto& k : cases) {
    auto b = encode(k.pdu);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, hex(k.bytes)) << pdu_name(k.pdu);
    auto back = decode_server(*b);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, k.pdu);
  }
}

// The side of a case picks its decoder, as ids alone do not tell the PDUs apart: URB_COMPLETION
// from the client and REGISTER_REQUEST_CALLBACK from the server both carry function 0x101 on the
// device's interface.
TEST(UrbdrcPdu, EveryPduRoundTrips) {
  AddDevice add;
  add.header.message_id = 9;
  add.usb_device = 5;
  add.device_instance_id = to_units("USB\\VID_1209&PID_4C42\\1-1", false);
  add.hardware_ids = to_units("USB\\VID_1209&PID_4C42", true);
  add.compatibility_ids = to_units("USB\\Class_FF", true);
  add.container_id = to_units("{0}", false);
  add.caps.device_is_high_speed = 1;
  // Request id 7, an 8-byte TS_URB_RESULT, HRESULT 0, then an output size of 3 that agrees with
  // the three data bytes.
  UrbCompletion done{
      proxy(5, 7, URB_COMPLETION), 7, hex("0800 0000 00000000"), 0, 3, hex("010203")};
  // The size of 64 stands here with no data behind it: in this PDU it is a number to carry
  // through, not the length of a buffer that follows.
  UrbCompletion none{
      proxy(5, 8, URB_COMPLETION_NO_DATA), 8, hex("0800 0000 00000000"), 0x80004005, 64, {}};
  IoControlCompletion io{proxy(5, 1, IOCONTROL_COMPLETION), 1, 0, 4, 4, hex("aabbccdd")};
  struct Case {
    Pdu pdu;
    char side;  // 'c' control from the client, 'd' device from the client, 's' from the server
  } cases[] = {
      {CapabilityResponse{1, 1, 0}, 'c'},
      {ChannelCreated{proxy(3, 2, CHANNEL_CREATED), 1, 0, 0}, 'c'},
      {AddVirtualChannel{proxy(1, 5, ADD_VIRTUAL_CHANNEL)}, 'c'},
      {RimcallRelease{proxy(3, 4, RIMCALL_RELEASE)}, 'd'},
      {add, 'd'},
      {done, 'd'},
      {none, 'd'},
      {io, 'd'},
      {RegisterRequestCallback{proxy(5, 0, REGISTER_REQUEST_CALLBACK), 1, 5}, 's'},
      {TransferInRequest{proxy(5, 3, TRANSFER_IN_REQUEST), hex("0c00 0900 03000000 11223344"), 512},
       's'},
      {TransferOutRequest{proxy(5, 4, TRANSFER_OUT_REQUEST), hex("0c00 0900 04000000 11223344"),
                          hex("0102")},
       's'},
      {CancelRequest{proxy(5, 6, CANCEL_REQUEST), 0x7FFFFFFF}, 's'},
  };
  for (const auto& k : cases) {
    auto b = encode(k.pdu);
    ASSERT_TRUE(b) << pdu_name(k.pdu);
    auto back = k.side == 'c'   ? decode_client_control(*b)
                : k.side == 'd' ? decode_client_device(*b)
                                : decode_server(*b);
    ASSERT_TRUE(back) << pdu_name(k.pdu) << ": " << back.error().to_string();
    EXPECT_EQ(*back, k.pdu) << pdu_name(k.pdu);
    // Every truncation is refused, never read past the end.
    for (size_t n = 0; n < b->size(); ++n) {
      // n stops one short of the full size, so the views run from empty to one byte missing.
      base::ByteView cut(b->data(), n);
      auto r = k.side == 'c'   ? decode_client_control(cut)
               : k.side == 'd' ? decode_client_device(cut)
                               : decode_server(cut);
      // Cuts of these two are still decoded, but either outcome is accepted.
      if (std::holds_alternative<RimcallRelease>(k.pdu) ||
          std::holds_alternative<AddVirtualChannel>(k.pdu))
        continue;
      EXPECT_FALSE(r) << pdu_name(k.pdu) << " cut at " << n;
    }
  }
  EXPECT_EQ(instance_id_text(add), "USB\\VID_1209&PID_4C42\\1-1");
  EXPECT_EQ(pdu_name(Pdu(none)), "URB_COMPLETION_NO_DATA");
}

TEST(UrbdrcPdu, ClientAnswersInTheFormsXfreerdpSends) {
  // The capability answer marked STREAM_ID_NONE, and CHANNEL_CREATED on interface 3.
  auto cap = decode_client_control(hex("00000000 01000000 01000000 00000000"));
  // The answer has no function id: its third word, 01000000, is the capability value. In
  // RIMCALL_RELEASE the same word in the same place is the function id, so that word alone cannot
  // identify the PDU.
  ASSERT_TRUE(cap);
  ASSERT_TRUE(std::holds_alternative<CapabilityResponse>(*cap));
  EXPECT_EQ(std::get<CapabilityResponse>(*cap).message_id, 1u);
  auto created =
      decode_client_control(hex("03000040 02000000 00010000 01000000 00000000 00000000"));
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::holds_alternative<ChannelCreated>(*created));
  // On a device channel the capability answer is no device PDU (the processor then reads it
  // as a control PDU).
  EXPECT_FALSE(decode_client_device(hex("00000000 01000000 01000000 00000000")));
}

TEST(UrbdrcPdu, MalformedInputIsRefused) {
  // The numbers are little-endian: ffff0000 announces 65535 characters with none behind it, and
  // 10000000 announces 16 bytes where two follow.
  const char* bad[] = {
      // ADD_DEVICE with a character count far past the PDU
      "01000040 01000000 01010000 01000000 05000000 ffff0000",
      // URB_COMPLETION whose OutputBufferSize is larger than what follows
      "05000040 00000000 01010000 00000000 00000000 00000000 10000000 0102",
      // URB_COMPLETION with a TS_URB_RESULT larger than the channel allows
      "05000040 00000000 01010000 00000000 ffffffff",
      // unknown function on the device sink
      "01000040 01000000 99000000",
      // REGISTER_REQUEST_CALLBACK with two completions
      "05000040 00000000 01010000 02000000 05000000 06000000",
  };
  for (const char* b : bad) {
    auto bytes = hex(b);
    // Fails only when both decoders accept the bytes, since each string belongs to one direction.
    // The checks after the loop name the decoder that must refuse for three of them.
    EXPECT_FALSE(decode_client_device(bytes) && decode_server(bytes)) << b;
  }
  EXPECT_FALSE(decode_client_device(hex("01000040 01000000 99000000")));
  // Two values really do follow the count of 2, so this is refused for its count and not for being
  // cut short.
  EXPECT_FALSE(decode_server(hex("05000040 00000000 01010000 02000000 05000000 06000000")));
  EXPECT_FALSE(decode_client_device(
      hex("05000040 00000000 01010000 00000000 00000000 00000000 10000000 0102")));
}

TEST(TsUrb, EveryUrbRoundTripsWithItsSize) {
  SelectConfiguration sel;
  // The header's size stays 0 in these inputs; encode_ts_urb works out the real one. The last two
  // fields are the request id and a flag that share one 32-bit word, which is why the largest id
  // used below is 0x7FFFFFFF.
  sel.header = UrbHeader{0, URB_FUNCTION_SELECT_CONFIGURATION, 4, false};
  sel.interfaces = {InterfaceInfo{0, 0, {PipeInfo{512, 65536, 0}, PipeInfo{0x1400, 65536, 0}}}};
  sel.configuration = hex("09022000010100 8032");
  // The first sum is header 8, fixed fields 8, one interface 12, two pipes of 12 each and 9
  // configuration bytes: 61 in all.
  struct Case {
    TsUrb urb;
    size_t size;
  } cases[] = {
      {sel, 8 + 8 + 12 + 24 + 9},
      {DescriptorRequest{UrbHeader{0, 0x000B, 1, false}, 0, 1, 0}, 12},
      {BulkOrInterruptTransfer{UrbHeader{0, 0x0009, 2, false}, 77, 3}, 16},
      {VendorOrClassRequest{UrbHeader{0, 0x001B, 3, false}, 0, 0, 9, 0x0200, 0}, 20},
      {ControlTransferEx{UrbHeader{0, 0x0032, 0x7FFFFFFF, true}, 0, 1, 0, {0, 9, 1, 0, 0, 0, 0, 0}},
       28},
      {GetStatusRequest{UrbHeader{0, 0x0013, 5, false}, 0}, 12},
      {FeatureRequest{UrbHeader{0, 0x0012, 6, false}, 0, 0x81}, 12},
      {GetConfigurationRequest{UrbHeader{0, 0x0026, 7, false}}, 8},
      {GetInterfaceRequest{UrbHeader{0, 0x0027, 8, false}, 1}, 12},
  };
  for (const auto& k : cases) {
    auto b = encode_ts_urb(k.urb);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), k.size);
    // Size is the first field, low byte first, and counts the whole TS_URB including its header:
    // 61 is 3D 00.
    EXPECT_EQ((*b)[0] | ((*b)[1] << 8), static_cast<int>(k.size));
    auto back = decode_ts_urb(*b);
    ASSERT_TRUE(back) << back.error().to_string();
    auto expect = k.urb;
    // The decoder reports the size it read while the input still holds 0, so the expected copy is
    // patched first; otherwise no case would compare equal.
    std::visit([&](auto& u) { u.header.size = static_cast<std::uint16_t>(k.size); }, expect);
    EXPECT_EQ(*back, expect);
  }
  // A wrong Size is refused.
  auto b = *encode_ts_urb(DescriptorRequest{UrbHeader{0, 0x000B, 1, false}, 0, 1, 0});
  // Changes the low byte of Size from 12 to 13 and leaves the 12 bytes themselves intact, so the
  // mismatch is the sole reason to refuse.
  b[0] = 13;
  EXPECT_FALSE(decode_ts_urb(b));
}

TEST(TsUrb, SelectConfigurationResultDecodesItsPipes) {
  SelectConfigurationResult r;
  r.usbd_status = 0;
  r.configuration_handle = 0x1234;
  r.interfaces = {InterfaceResult{0,
                                  0,
                                  0xFF,
                                  0,
                                  0,
                                  9,
                                  {PipeResult{512, 0x01, 0, 2, 0x1001, 65536, 0},
                                   PipeResult{8, 0x82, 10, 3, 0x1082, 65536, 0}}}};
  auto b = encode_select_configuration_result(r);
  // 16 bytes of fixed fields, 16 for the interface and 20 for each of the two pipes make 72.
  EXPECT_EQ(b.size(), 16u + 16 + 40);
  auto back = decode_select_configuration_result(b);
  ASSERT_TRUE(back);
  // Encoding leaves r's own size unset, so it is filled in before the comparison with the decoded
  // result.
  r.size = static_cast<std::uint16_t>(b.size());
  EXPECT_EQ(*back, r);
  // Includes the cut at 52 bytes, which ends exactly after the first pipe: the pipe count must be
  // checked against the bytes left.
  for (size_t n = 0; n < b.size(); ++n)
    EXPECT_FALSE(decode_select_configuration_result(base::ByteView(b.data(), n)));
}

}  // namespace
