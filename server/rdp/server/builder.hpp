// RdpServerBuilder: the staged builder of the server object. The first stages take the listen
// address, the security mode, the input handler and the display source; the last stage
// (BuilderDone) takes the optional features and builds the server.
//
//   auto server = tessel::RdpServerBuilder::create()
//                     .with_addr(endpoint)
//                     .with_hybrid(tls, public_key)
//                     .with_input_handler(std::move(input))
//                     .with_display_handler(std::move(display))
//                     .with_cliprdr_factory(...) ... .with_connection_handler(...)
//                     .build();
#pragma once

#include <memory>

#include "server/rdp/server/server.hpp"

namespace tessel {

class BuilderDone {
 public:
  BuilderDone with_cliprdr_factory(std::unique_ptr<CliprdrServerFactory> f) && {
    cliprdr_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_sound_factory(std::unique_ptr<SoundServerFactory> f) && {
    sound_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_rdpdr_factory(std::unique_ptr<RdpdrServerFactory> f) && {
    rdpdr_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_usb_factory(std::unique_ptr<UrbdrcServerFactory> f) && {
    usb_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_camera_factory(std::unique_ptr<RdCameraServerFactory> f) && {
    camera_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_audin_factory(std::unique_ptr<AudinServerFactory> f) && {
    audin_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_bitmap_codecs(rdp::core::BitmapCodecsCapability codecs) && {
    opts_.codecs = std::move(codecs);
    return std::move(*this);
  }
  BuilderDone with_gfx_factory(std::unique_ptr<GfxServerFactory> f) && {
    gfx_ = std::move(f);
    return std::move(*this);
  }
  BuilderDone with_connection_handler(std::unique_ptr<ConnectionHandler> h) && {
    connection_handler_ = std::move(h);
    return std::move(*this);
  }
  // RdpServer::new with everything held. The server is not movable (tasks refer to it).
  std::unique_ptr<RdpServer> build() && {
    return std::make_unique<RdpServer>(std::move(opts_), std::move(input_), std::move(display_), std::move(cliprdr_),
                                       std::move(sound_), std::move(rdpdr_), std::move(usb_), std::move(camera_),
                                       std::move(audin_), std::move(gfx_), std::move(connection_handler_));
  }

 private:
  friend class BuilderWantsDisplay;
  BuilderDone(RdpServerOptions opts, std::unique_ptr<RdpServerInputHandler> input,
              std::unique_ptr<RdpServerDisplay> display)
      : opts_(std::move(opts)), input_(std::move(input)), display_(std::move(display)) {}

  RdpServerOptions opts_;
  std::unique_ptr<RdpServerInputHandler> input_;
  std::unique_ptr<RdpServerDisplay> display_;
  std::unique_ptr<CliprdrServerFactory> cliprdr_;
  std::unique_ptr<SoundServerFactory> sound_;
  std::unique_ptr<RdpdrServerFactory> rdpdr_;
  std::unique_ptr<UrbdrcServerFactory> usb_;
  std::unique_ptr<RdCameraServerFactory> camera_;
  std::unique_ptr<AudinServerFactory> audin_;
  std::unique_ptr<GfxServerFactory> gfx_;
  std::unique_ptr<ConnectionHandler> connection_handler_;
};

class BuilderWantsDisplay {
 public:
  BuilderDone with_display_handler(std::unique_ptr<RdpServerDisplay> display) && {
    return BuilderDone(std::move(opts_), std::move(input_), std::move(display));
  }

 private:
  friend class BuilderWantsInput;
  BuilderWantsDisplay(RdpServerOptions opts, std::unique_ptr<RdpServerInputHandler> input)
      : opts_(std::move(opts)), input_(std::move(input)) {}
  RdpServerOptions opts_;
  std::unique_ptr<RdpServerInputHandler> input_;
};

class BuilderWantsInput {
 public:
  BuilderWantsDisplay with_input_handler(std::unique_ptr<RdpServerInputHandler> input) && {
    return BuilderWantsDisplay(std::move(opts_), std::move(input));
  }

 private:
  friend class BuilderWantsSecurity;
  explicit BuilderWantsInput(RdpServerOptions opts) : opts_(std::move(opts)) {}
  RdpServerOptions opts_;
};

class BuilderWantsSecurity {
 public:
  // Standard RDP security only, no TLS.
  BuilderWantsInput with_no_security() && { return with_security(SecurityNone{}); }
  BuilderWantsInput with_tls(std::shared_ptr<const security::TlsServerContext> tls) && {
    return with_security(SecurityTls{std::move(tls)});
  }
  // TLS plus CredSSP, bound to the certificate's subject public key.
  BuilderWantsInput with_hybrid(std::shared_ptr<const security::TlsServerContext> tls, base::Bytes public_key) && {
    return with_security(SecurityHybrid{std::move(tls), std::move(public_key)});
  }

 private:
  friend class BuilderWantsAddr;
  explicit BuilderWantsSecurity(RdpServerOptions opts) : opts_(std::move(opts)) {}
  BuilderWantsInput with_security(RdpServerSecurity s) {
    opts_.security = std::move(s);
    return BuilderWantsInput(std::move(opts_));
  }
  RdpServerOptions opts_;
};

class BuilderWantsAddr {
 public:
  BuilderWantsSecurity with_addr(asio::ip::tcp::endpoint addr) && {
    RdpServerOptions opts;
    opts.addr = addr;
    opts.codecs = default_server_codecs();
    opts.max_request_size = kDefaultMaxRequestSize;
    return BuilderWantsSecurity(std::move(opts));
  }

 private:
  friend class RdpServerBuilder;
  BuilderWantsAddr() = default;
};

class RdpServerBuilder {
 public:
  static BuilderWantsAddr create() { return BuilderWantsAddr(); }
};

}  // namespace tessel
