// The read-only live-telemetry endpoint of --stats-endpoint: every TCP connection on the
// loopback port receives one JSON line with the latest LiveStats values and is closed.
// LiveStats is filled by the graphics pipeline while it encodes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorix {

// One record per process; every field is an independent relaxed atomic.
struct LiveStats {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::uint32_t> bitrate_bps{0};
  std::atomic<std::uint32_t> ceiling_bps{0};
  std::atomic<std::uint32_t> rtt_ms{0};
  std::atomic<std::uint32_t> queue_delay_ms{0};
  std::atomic<std::uint32_t> fps{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> adaptive{false};
  std::atomic<bool> aac{false};
};

namespace stats {

// The process-wide handle: null until start-up publishes the record (only with
// --stats-endpoint), so the encoder publishes nothing otherwise.
std::shared_ptr<LiveStats> live_stats();
// Publishes the record once; later calls keep the first.
void publish(std::shared_ptr<LiveStats> record);

// Marks the live session as ended (connected = false); the other values stay. Called when the
// live connection ends; does nothing without a published record.
void session_ended();

// {"connected":…,"width":…,…,"aac":…} without the line feed.
std::string format_line(const LiveStats& s);

// The endpoint task: binds 127.0.0.1:port (0 lets the system choose), logs its lines and serves
// connections one after another. `on_bound` is told the bound port (tests); the task ends only
// when binding fails.
asio::awaitable<void> serve(std::shared_ptr<LiveStats> record, std::uint16_t port,
                            std::function<void(std::uint16_t)> on_bound = {});

// Start-up's step: creates and publishes the record with aac set, reads QUORIX_STATS_PORT and
// spawns serve on `executor`.
void start_endpoint(const asio::any_io_executor& executor, bool enable_aac);

}  // namespace stats
}  // namespace quorix
