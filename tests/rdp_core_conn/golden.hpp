// Annotated example PDUs from the protocol documentation, as hex, for decoder and encoder
// checks.
#pragma once

namespace golden {

// Client X.224 Connection Request: cookie "eltons", RDP_NEG_REQ requesting PROTOCOL_RDP.
inline constexpr const char* kConnectionRequest =
    "03 00 00 2c 27 e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 68 61 73 68 3d 65 6c 74 "
    "6f"
    "6e 73 0d 0a 01 00 08 00 00 00 00 00";

// Server X.224 Connection Confirm: source reference 0x1234, RDP_NEG_RSP selecting PROTOCOL_SSL.
inline constexpr const char* kConnectionConfirm =
    "03 00 00 13 0e d0 00 00 12 34 00 02 00 08 00 01 00 00 00";

// Client MCS Connect Initial with GCC Conference Create Request: core (1280x1024,
// "ELTONS-DEV2"), cluster, security and network data (rdpdr, cliprdr, rdpsnd).
inline constexpr const char* kConnectInitial =
    "03 00 01 a0 02 f0 80 7f 65 82 01 94 04 01 01 04 01 01 01 01 ff 30 19 02 01 22 02 01 02 02 01 "
    "00"
    "02 01 01 02 01 00 02 01 01 02 02 ff ff 02 01 02 30 19 02 01 01 02 01 01 02 01 01 02 01 01 02 "
    "01"
    "00 02 01 01 02 02 04 20 02 01 02 30 1c 02 02 ff ff 02 02 fc 17 02 02 ff ff 02 01 01 02 01 00 "
    "02"
    "01 01 02 02 ff ff 02 01 02 04 82 01 33 00 05 00 14 7c 00 01 81 2a 00 08 00 10 00 01 c0 00 44 "
    "75"
    "63 61 81 1c 01 c0 d8 00 04 00 08 00 00 05 00 04 01 ca 03 aa 09 04 00 00 ce 0e 00 00 45 00 4c "
    "00"
    "54 00 4f 00 4e 00 53 00 2d 00 44 00 45 00 56 00 32 00 00 00 00 00 00 00 00 00 00 00 04 00 00 "
    "00"
    "00 00 00 00 0c 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00"
    "00 00 00 00 00 00 00 00 01 ca 01 00 00 00 00 00 18 00 07 00 01 00 36 00 39 00 37 00 31 00 32 "
    "00"
    "2d 00 37 00 38 00 33 00 2d 00 30 00 33 00 35 00 37 00 39 00 37 00 34 00 2d 00 34 00 32 00 37 "
    "00"
    "31 00 34 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 c0 0c "
    "00"
    "0d 00 00 00 00 00 00 00 02 c0 0c 00 1b 00 00 00 00 00 00 00 03 c0 2c 00 03 00 00 00 72 64 70 "
    "64"
    "72 00 00 00 00 00 80 80 63 6c 69 70 72 64 72 00 00 00 a0 c0 72 64 70 73 6e 64 00 00 00 00 00 "
    "c0";

inline constexpr const char* kErectDomainRequest = "03 00 00 0c 02 f0 80 04 01 00 01 00";
inline constexpr const char* kAttachUserRequest = "03 00 00 08 02 f0 80 28";
inline constexpr const char* kAttachUserConfirm = "03 00 00 0b 02 f0 80 2e 00 00 06";
inline constexpr const char* kChannelJoinRequest1003 = "03 00 00 0c 02 f0 80 38 00 06 03 eb";
inline constexpr const char* kChannelJoinConfirm1007 =
    "03 00 00 0f 02 f0 80 3e 00 00 06 03 ef 03 ef";
inline constexpr const char* kDisconnectUltimatum = "03 00 00 09 02 f0 80 21 80";

// The Send Data Indication header of the licence PDU example (initiator 1002, channel 1003,
// high priority, begin|end, 28 bytes of user data) and the licensing message it carried.
inline constexpr const char* kSendDataIndicationHeader = "68 00 01 03 eb 70 1c";
inline constexpr const char* kValidClientMessage =
    "ff 03 10 00 07 00 00 00 02 00 00 00 04 00 00 00";

}  // namespace golden
