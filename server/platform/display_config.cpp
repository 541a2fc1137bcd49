#include "server/platform/display_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/base/env.hpp"

namespace quorix::platform {
namespace {

std::string scope_name(std::uint32_t option) {
  if (option == kConfigureForAppOnly) return "app-only";
  if (option == kConfigureForSession) return "session";
  return fmt::format("option-{}", option);
}

std::string with_error(std::string line, CgError e) {
  if (e != 0) line += fmt::format(" -> {}", e);
  return line;
}

}  // namespace

void SimDisplayConfiguration::log(std::string line) const {
  // A long-running process keeps only the recent record.
  if (log_.size() >= 4096) log_.erase(log_.begin(), log_.begin() + 2048);
  log_.push_back(std::move(line));
}

CgError SimDisplayConfiguration::fault(Op op, DisplayId id) const {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (it->id != 0 && it->id != id)) continue;
    CgError e = it->error;
    if (--it->times <= 0) faults_.erase(it);
    return e;
  }
  return 0;
}

DisplayRect SimDisplayConfiguration::bounds(DisplayId id) const { return d_->bounds(id); }

CgError SimDisplayConfiguration::online_display_list(std::span<DisplayId> out,
                                                     std::uint32_t& count) const {
  {
    std::lock_guard lock(mu_);
    if (CgError e = fault(Op::OnlineList, 0)) return e;
  }
  return d_->online_display_list(out, count);
}

bool SimDisplayConfiguration::active_locked(DisplayId id) const {
  if (disabled_.count(id)) return false;
  auto m = mirrors_.find(id);
  return m == mirrors_.end() || m->second == kNullDisplay;
}

CgError SimDisplayConfiguration::active_display_list(std::span<DisplayId> out,
                                                     std::uint32_t& count) const {
  std::uint32_t n = 0;
  if (CgError e = d_->online_display_list({}, n)) return e;
  std::vector<DisplayId> online(n);
  if (CgError e = d_->online_display_list(online, n)) return e;
  online.resize(n);
  std::lock_guard lock(mu_);
  if (CgError e = fault(Op::ActiveList, 0)) return e;
  std::uint32_t k = 0;
  for (DisplayId id : online) {
    if (!active_locked(id)) continue;
    if (!out.empty()) {
      if (k >= out.size()) break;
      out[k] = id;
    }
    ++k;
  }
  count = k;
  return 0;
}

bool SimDisplayConfiguration::is_active(DisplayId id) const {
  std::uint32_t n = 0;
  if (d_->online_display_list({}, n) != 0) return false;
  std::vector<DisplayId> online(n);
  d_->online_display_list(online, n);
  online.resize(n);
  if (std::find(online.begin(), online.end(), id) == online.end()) return false;
  std::lock_guard lock(mu_);
  return active_locked(id);
}

DisplayId SimDisplayConfiguration::mirrors_display(DisplayId id) const {
  std::lock_guard lock(mu_);
  auto m = mirrors_.find(id);
  return m == mirrors_.end() ? kNullDisplay : m->second;
}

CgError SimDisplayConfiguration::begin(DisplayConfigRef& config) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Begin, 0);
  log(with_error("begin", e));
  if (e) return e;
  pending_ = Pending{};
  pending_->ref = next_++;
  config = pending_->ref;
  return 0;
}

CgError SimDisplayConfiguration::configure_origin(DisplayConfigRef config, DisplayId id,
                                                  std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Origin, id);
  if (!e && (!pending_ || pending_->ref != config)) e = kCgFailure;
  if (!e && !pending_->any_origin) {
    e = d_->begin_configuration(pending_->inner);
    if (!e) pending_->any_origin = true;
  }
  if (!e) e = d_->configure_display_origin(pending_->inner, id, x, y);
  log(with_error(fmt::format("origin {} {},{}", id, x, y), e));
  return e;
}

CgError SimDisplayConfiguration::configure_mirror(DisplayConfigRef config, DisplayId id,
                                                  DisplayId master) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Mirror, id);
  if (!e && (!pending_ || pending_->ref != config)) e = kCgFailure;
  if (!e) pending_->mirrors.push_back({id, master});
  log(with_error(master == kNullDisplay ? fmt::format("mirror {} none", id)
                                        : fmt::format("mirror {} of {}", id, master),
                 e));
  return e;
}

bool SimDisplayConfiguration::has_configure_enabled() const {
  std::lock_guard lock(mu_);
  return has_enabled_;
}

CgError SimDisplayConfiguration::configure_enabled(DisplayConfigRef config, DisplayId id,
                                                   bool enabled) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Enabled, id);
  if (!e && (!pending_ || pending_->ref != config)) e = kCgFailure;
  if (!e) pending_->enabled.push_back({id, enabled});
  log(with_error(fmt::format("enabled {} {}", id, enabled), e));
  return e;
}

CgError SimDisplayConfiguration::complete(DisplayConfigRef config, std::uint32_t option) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Complete, 0);
  if (!e && (!pending_ || pending_->ref != config)) e = kCgFailure;
  if (!e) {
    for (const auto& [id, on] : pending_->enabled)
      if (on && stuck_.count(id)) e = kCgFailure;
  }
  if (!e && pending_->any_origin) e = d_->complete_configuration(pending_->inner, option);
  log(with_error("complete " + scope_name(option), e));
  if (e) {
    pending_.reset();
    return e;
  }
  for (const auto& [id, master] : pending_->mirrors) mirrors_[id] = master;
  for (const auto& [id, on] : pending_->enabled) {
    if (on)
      disabled_.erase(id);
    else
      disabled_.insert(id);
  }
  pending_.reset();
  return 0;
}

CgError SimDisplayConfiguration::capture(DisplayId id) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Capture, id);
  log(with_error(fmt::format("capture {}", id), e));
  if (!e) captured_.insert(id);
  return e;
}

CgError SimDisplayConfiguration::release(DisplayId id) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Release, id);
  log(with_error(fmt::format("release {}", id), e));
  if (!e) captured_.erase(id);
  return e;
}

CgError SimDisplayConfiguration::blank_transfer(DisplayId id) {
  std::lock_guard lock(mu_);
  CgError e = fault(Op::Blank, id);
  log(with_error(fmt::format("blank {}", id), e));
  if (!e) blanked_.insert(id);
  return e;
}

void SimDisplayConfiguration::restore_color_sync() {
  std::lock_guard lock(mu_);
  log("restore-colorsync");
  blanked_.clear();
}

void SimDisplayConfiguration::fail(Op op, CgError error, int times, DisplayId id) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, error, times, id});
}

void SimDisplayConfiguration::stick(DisplayId id, bool on) {
  std::lock_guard lock(mu_);
  if (on)
    stuck_.insert(id);
  else
    stuck_.erase(id);
}

void SimDisplayConfiguration::remove_configure_enabled() {
  std::lock_guard lock(mu_);
  has_enabled_ = false;
}

void SimDisplayConfiguration::set_disabled(DisplayId id, bool off) {
  std::lock_guard lock(mu_);
  if (off)
    disabled_.insert(id);
  else
    disabled_.erase(id);
}

void SimDisplayConfiguration::set_mirror(DisplayId id, DisplayId master) {
  std::lock_guard lock(mu_);
  mirrors_[id] = master;
}

void SimDisplayConfiguration::note(std::string line) {
  std::lock_guard lock(mu_);
  log(std::move(line));
}

std::vector<std::string> SimDisplayConfiguration::take_log() {
  std::lock_guard lock(mu_);
  return std::exchange(log_, {});
}

std::set<DisplayId> SimDisplayConfiguration::disabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}
std::set<DisplayId> SimDisplayConfiguration::captured() const {
  std::lock_guard lock(mu_);
  return captured_;
}
std::set<DisplayId> SimDisplayConfiguration::blanked() const {
  std::lock_guard lock(mu_);
  return blanked_;
}

DisplayConfiguration& display_configuration() {
  static SimDisplayConfiguration c(virtual_displays());
  static const bool faults = [] {
    // QUORIX_SIM_STUCK_DISPLAY=<id>: that display will not come back once switched off.
    if (auto v = base::env::get("QUORIX_SIM_STUCK_DISPLAY")) {
      char* end = nullptr;
      unsigned long id = std::strtoul(v->c_str(), &end, 10);
      if (end && *end == '\0' && id > 0 && id <= 0xFFFFFFFFul) c.stick(static_cast<DisplayId>(id));
    }
    return true;
  }();
  (void)faults;
  return c;
}

}  // namespace quorix::platform
