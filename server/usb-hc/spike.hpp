// The self-test's pieces, for the tests: the built-in descriptors, the descriptor responder
// and the run with its hold time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/base/bytes.hpp"

namespace quorix::usb_hc {

extern const std::array<std::uint8_t, 18> kSpikeDevice;
extern const std::array<std::uint8_t, 18> kSpikeConfiguration;
// The descriptor a standard GET_DESCRIPTOR SETUP packet asks for, or nothing (a stall).
std::optional<base::Bytes> spike_descriptor(const std::uint8_t* setup);
void spike_responder(void* ctx, std::uint64_t token, const std::uint8_t* setup,
                     std::uint32_t length);
// quorix_usb_spike_run with another hold time.
std::int32_t spike_run(std::chrono::milliseconds hold);

}  // namespace quorix::usb_hc
