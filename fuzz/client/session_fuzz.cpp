// Fuzzes what the client decodes from a server once connected: the input is cut into PDUs as
// the stream reader would and each goes through the active session (MCS, share-control PDUs,
// static channels, the dynamic-channel host and display control); the same bytes are also read
// as a Server License Request and answered. Nothing may crash or grow without bound.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "client/src/active_session.hpp"
#include "client/src/channels.hpp"
#include "client/src/clipboard.hpp"
#include "client/src/licensing.hpp"
#include "client/src/sound.hpp"
#include "common/rdp/core/framing.hpp"
#include "common/rdp/core/licensing.hpp"

// A file list from the "server" is downloaded under $HOME: keep that in a temporary folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char home[] = "/tmp/kx-fuzz-session-XXXXXX";
  if (::mkdtemp(home)) ::setenv("HOME", home, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  static auto local = kx_rdp::make_shared_local_item();
  kx_rdp::ConnectionResult r;
  r.user_channel_id = 1007;
  r.io_channel_id = 1003;
  r.desktop_width = 1024;
  r.desktop_height = 768;
  r.channels.insert(std::make_unique<kx_rdp::channels::DrdynvcClient>());
  r.channels.insert(std::make_unique<kx_rdp::clipboard::Channel>(local));
  r.channels.attach_channel_id("drdynvc", 1004);
  r.channels.insert(std::make_unique<kx_rdp::sound::Channel>());
  r.channels.attach_channel_id("cliprdr", 1005);
  r.channels.attach_channel_id("rdpsnd", 1006);
  kx_rdp::ActiveSession session(r);
  rdp::core::FrameReader frames;
  frames.feed(input);
  for (int i = 0; i < 256; ++i) {
    auto f = frames.next();
    if (!f.ok() || !f->has_value()) break;
    (void)session.process((*f)->kind, (*f)->bytes);
  }
  (void)session.encode_resize(1920, 1080);

  // The bytes as the body of a licence request, and as a whole licensing PDU.
  (void)kx_rdp::licensing::new_license_request(input, "user", "machine");
  if (auto lic = rdp::core::LicensingPdu::decode(input); lic.ok()) {
    if (auto q = rdp::core::ServerLicenseRequest::decode(lic->body); q.ok()) {
      base::ByteWriter w;
      (void)q->encode(w);
    }
    (void)rdp::core::ClientNewLicenseRequest::decode(lic->body);
  }
  return 0;
}
