// MacAudinFactory: gives every connection an audio-input channel whose microphone audio goes
// to the sink make_mic_sink chooses (the virtual microphone's ring, or the WAV dump).
#pragma once

#include <functional>
#include <memory>

#include "server/rdp/server/audin.hpp"
#include "server/rdp/server/plugins.hpp"
#include "server/src/audin/mic_sink.hpp"

namespace quorix::audin {

class MacAudinFactory final : public tessel::AudinServerFactory {
 public:
  using SinkMaker = std::function<std::unique_ptr<tessel::audin::AudinSink>()>;
  explicit MacAudinFactory(SinkMaker make_sink = make_mic_sink)
      : make_sink_(std::move(make_sink)) {}
  std::unique_ptr<tessel::dvc::DvcProcessor> build_backend() override {
    return std::make_unique<tessel::audin::AudinServer>(make_sink_());
  }

 private:
  SinkMaker make_sink_;
};

}  // namespace quorix::audin
