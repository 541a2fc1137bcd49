#include "server/rdp/server/echo.hpp"

#include "common/rdp/echo/echo.hpp"

namespace tessel {

EchoServerHandle::EchoServerHandle(const base::Clock& clock) : clock_(&clock), shared_(std::make_shared<Shared>()) {}

void EchoServerHandle::on_request_sent(base::ByteView payload) {
  auto now = clock_->now();
  std::lock_guard lock(shared_->mutex);
  shared_->state.pending[base::Bytes(payload.begin(), payload.end())].push_back(now);
}

bool EchoServerHandle::on_response(base::ByteView payload) {
  auto now = clock_->now();
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  auto it = st.pending.find(base::Bytes(payload.begin(), payload.end()));
  if (it == st.pending.end() || it->second.empty()) return false;
  auto sent = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) st.pending.erase(it);
  auto rtt = now > sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent) : std::chrono::nanoseconds(0);
  st.measurements.push_back({base::Bytes(payload.begin(), payload.end()), rtt});
  if (st.measurements.size() > kMaxMeasurements) st.measurements.pop_front();
  return true;
}

std::deque<EchoRoundTripMeasurement> EchoServerHandle::drain_measurements() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->state.measurements, {});
}

size_t EchoServerHandle::pending_count() const {
  std::lock_guard lock(shared_->mutex);
  size_t n = 0;
  for (auto& [k, q] : shared_->state.pending) n += q.size();
  return n;
}

base::Result<dvc::DynamicChannelMessage> build_echo_request(base::ByteView payload) {
  return rdp::echo::echo_request(payload);
}

std::string_view EchoDvcBridge::channel_name() const { return rdp::echo::kChannelName; }

base::Result<dvc::DvcMessages> EchoDvcBridge::start(std::uint32_t) { return dvc::DvcMessages{}; }

base::Result<dvc::DvcMessages> EchoDvcBridge::process(std::uint32_t, base::ByteView payload) {
  auto echoed = rdp::echo::decode_echo_response(payload);
  if (!echoed) return std::move(echoed).take_error();
  handle_.on_response(*echoed);
  return dvc::DvcMessages{};
}

}  // namespace tessel
