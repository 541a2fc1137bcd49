// Round trips measured over the ECHO dynamic channel: the handle records each request sent
// and matches the client's answers to them; EchoDvcBridge is the channel's processor.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/base/bytes.hpp"
#include "common/base/clock.hpp"
#include "server/rdp/dvc/server.hpp"

namespace tessel {

struct EchoRoundTripMeasurement {
  base::Bytes payload;
  std::chrono::nanoseconds round_trip{0};
};

struct EchoHandleState {
  std::map<base::Bytes, std::deque<base::MonoTime>> pending;
  std::deque<EchoRoundTripMeasurement> measurements;
};

// Shared between the server object and the ECHO channel's processor. The mutex is held only
// for a few map operations, never across an await.
class EchoServerHandle {
 public:
  // The most measurements kept; older ones are dropped as new ones arrive.
  static constexpr size_t kMaxMeasurements = 256;

  explicit EchoServerHandle(const base::Clock& clock = base::system_clock());
  void on_request_sent(base::ByteView payload);
  // Matches an answer to the oldest request with exactly these bytes; true when one matched.
  bool on_response(base::ByteView payload);
  // Takes the measurements recorded so far.
  std::deque<EchoRoundTripMeasurement> drain_measurements();
  size_t pending_count() const;

 private:
  struct Shared {
    std::mutex mutex;
    EchoHandleState state;
  };
  const base::Clock* clock_;
  std::shared_ptr<Shared> shared_;
};

// The ECHO_REQUEST message for `payload`, or "build ECHO request message".
base::Result<dvc::DynamicChannelMessage> build_echo_request(base::ByteView payload);

class EchoDvcBridge final : public dvc::DvcProcessor {
 public:
  explicit EchoDvcBridge(EchoServerHandle handle) : handle_(std::move(handle)) {}
  std::string_view channel_name() const override;
  base::Result<dvc::DvcMessages> start(std::uint32_t channel_id) override;
  base::Result<dvc::DvcMessages> process(std::uint32_t channel_id, base::ByteView payload) override;

 private:
  EchoServerHandle handle_;
};

}  // namespace tessel
