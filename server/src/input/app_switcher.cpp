#include "server/src/input/app_switcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "common/base/log.hpp"
#include "server/src/input/window_focus.hpp"

namespace quorix::input {
namespace {

constexpr std::string_view kTarget = "quorix::input::macos";
constexpr auto kSessionLifetime = std::chrono::seconds(300);

struct RunningApp {
  std::string bundle;
  std::string name;
  std::int64_t policy = 0;
  Pid pid = 0;
  bool gone = false;
};

std::vector<RunningApp> snapshot(platform::Accessibility& ax) {
  std::vector<RunningApp> out;
  for (Pid pid : ax.list_pids()) {
    auto app = ax.running_application(pid);
    if (!app) continue;
    RunningApp r;
    r.bundle = app->bundle && !app->bundle->empty() ? *app->bundle : std::string(kNoBundleId);
    r.name = app->name;
    r.policy = app->policy;
    r.pid = pid;
    r.gone = app->terminated || pid < 1 || !ax.process_exists(pid);
    out.push_back(std::move(r));
  }
  return out;
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> bundle_id_for_pid(InputContext& ctx, Pid pid) {
  auto& ax = *ctx.platform.ax;
  if (auto app = ax.running_application(pid); app && app->bundle && !app->bundle->empty())
    return app->bundle;
  auto path = ax.executable_path(pid);
  if (!path || path->empty()) return std::nullopt;
  auto at = path->find(".app/");
  if (at == std::string::npos) return std::nullopt;
  auto bundle = ax.bundle_id_at_path(path->substr(0, at + 4));
  if (!bundle || bundle->empty()) return std::nullopt;
  return bundle;
}

void mru_promote(InputContext& ctx, const std::string& bundle) {
  if (bundle == kNoBundleId) return;
  std::lock_guard lock(ctx.state.mru_mutex);
  auto& list = ctx.state.mru_bundles;
  list.erase(std::remove(list.begin(), list.end(), bundle), list.end());
  list.insert(list.begin(), bundle);
}

void cycle_apps(const std::shared_ptr<InputContext>& shared, bool reverse) {
  InputContext& ctx = *shared;
  auto& ax = *ctx.platform.ax;
  auto& s = ctx.state;
  Pid workspace_front = ax.workspace_front_pid().value_or(0);
  auto snap = snapshot(ax);
  auto alive = [&](Pid p) {
    return std::any_of(snap.begin(), snap.end(),
                       [&](const RunningApp& a) { return a.pid == p && !a.gone; });
  };
  Pid front = effective_front_pid(ctx, workspace_front, alive);

  std::map<std::string, Pid> mru_pids;
  {
    std::lock_guard lock(s.mru_pids_mutex);
    for (const auto& a : snap) {
      if (a.pid != front) continue;
      if (a.bundle != kNoBundleId) s.mru_pids[a.bundle] = a.pid;
      break;
    }
    for (auto it = s.mru_pids.begin(); it != s.mru_pids.end();)
      it = alive(it->second) ? std::next(it) : s.mru_pids.erase(it);
    mru_pids = s.mru_pids;
  }

  std::vector<SwitchEntry> candidates;
  std::vector<Pid> duplicates;
  for (const auto& a : snap) {
    if (a.policy != 0 || a.gone) continue;
    SwitchEntry e{a.bundle, a.name, a.pid};
    if (a.bundle == kNoBundleId) {
      candidates.push_back(std::move(e));
      continue;
    }
    auto earlier = std::find_if(candidates.begin(), candidates.end(),
                                [&](const SwitchEntry& c) { return c.bundle == a.bundle; });
    if (earlier == candidates.end()) {
      candidates.push_back(std::move(e));
    } else if (auto m = mru_pids.find(a.bundle); m != mru_pids.end() && m->second == a.pid) {
      duplicates.push_back(earlier->pid);
      *earlier = std::move(e);
    } else {
      duplicates.push_back(a.pid);
    }
  }

  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    std::string list = "cycle_apps: full app list:";
    for (const auto& a : snap) {
      list += "\n  " + a.bundle + " (name=" + debug_quoted(a.name) +
              ", policy=" + std::to_string(a.policy) + ", pid=" + std::to_string(a.pid);
      if (a.pid == front) list += ", FRONT";
      if (a.gone) list += ", TERMINATED";
      if (std::find(duplicates.begin(), duplicates.end(), a.pid) != duplicates.end())
        list += ", DUP";
      if (auto m = mru_pids.find(a.bundle); m != mru_pids.end() && m->second == a.pid)
        list += ", MRU";
      list += ")";
    }
    KX_DEBUG(kTarget, list, kv("count", snap.size()), kv("regular_count", candidates.size()),
             kv("front_pid", front), kv("workspace_front_pid", workspace_front));
  }
  if (candidates.empty()) {
    KX_WARN(kTarget, "cycle_apps: no regular apps running");
    return;
  }

  auto now = ctx.platform.clock->now();
  std::uint64_t epoch = s.switch_epoch.load(std::memory_order_acquire);
  std::unique_lock session_lock(s.switch_mutex);
  bool continuing = false;
  if (s.switch_session) {
    auto elapsed =
        now < s.switch_session->stamp ? std::chrono::nanoseconds(0) : now - s.switch_session->stamp;
    continuing = s.switch_session->epoch == epoch && elapsed < kSessionLifetime;
    if (!continuing) {
      auto old = std::move(*s.switch_session);
      s.switch_session.reset();
      for (const auto& e : old.order)
        if (e.pid == old.target_pid) {
          mru_promote(ctx, e.bundle);
          break;
        }
    }
  }
  std::vector<SwitchEntry> order;
  Pid cursor = 0;
  if (continuing) {
    auto& stored = s.switch_session->order;
    stored.erase(std::remove_if(stored.begin(), stored.end(),
                                [&](const SwitchEntry& e) {
                                  return std::none_of(
                                      candidates.begin(), candidates.end(),
                                      [&](const SwitchEntry& c) { return c.pid == e.pid; });
                                }),
                 stored.end());
    order = stored;
    cursor = s.switch_session->target_pid;
  } else {
    std::vector<std::string> mru;
    {
      std::lock_guard lock(s.mru_mutex);
      for (const auto& c : candidates)
        if (c.bundle != kNoBundleId &&
            std::find(s.mru_bundles.begin(), s.mru_bundles.end(), c.bundle) == s.mru_bundles.end())
          s.mru_bundles.push_back(c.bundle);
    }
    for (const auto& a : snap)
      if (a.pid == front) {
        mru_promote(ctx, a.bundle);
        break;
      }
    {
      std::lock_guard lock(s.mru_mutex);
      mru = s.mru_bundles;
    }
    order = candidates;
    auto rank = [&](const SwitchEntry& e) {
      auto it = std::find(mru.begin(), mru.end(), e.bundle);
      return it == mru.end() ? mru.size() : std::size_t(it - mru.begin());
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const SwitchEntry& a, const SwitchEntry& b) { return rank(a) < rank(b); });
    cursor = front;
  }
  if (order.empty()) {
    s.switch_session.reset();
    if (ctx.switches.app_switcher_hud) ctx.platform.hud(switcher_hud::HudHide{});
    KX_DEBUG(kTarget, "cycle_apps: nothing to cycle to (no regular apps)");
    return;
  }
  std::size_t n = order.size();
  auto found = std::find_if(order.begin(), order.end(),
                            [&](const SwitchEntry& e) { return e.pid == cursor; });
  std::size_t index;
  if (found != order.end()) {
    std::size_t i = std::size_t(found - order.begin());
    index = reverse ? (i + n - 1) % n : (i + 1 == n ? 0 : i + 1);
  } else {
    index = reverse ? n - 1 : 0;
  }
  SwitchEntry target = order[index];
  s.switch_session = SwitchSession{order, now, epoch, target.pid};
  session_lock.unlock();

  if (ctx.switches.app_switcher_hud) {
    std::uint16_t wire_index = index >= 0x10000 ? 0 : std::uint16_t(index);
    if (continuing) {
      ctx.platform.hud(switcher_hud::HudSelect{wire_index});
    } else {
      switcher_hud::HudShow show;
      show.display_id = ctx.hud_display_id;
      show.selected = wire_index;
      for (const auto& e : order) show.entries.push_back({e.pid, e.name});
      ctx.platform.hud(std::move(show));
    }
  }
  if (target.bundle != kNoBundleId) {
    std::lock_guard lock(s.mru_pids_mutex);
    s.mru_pids[target.bundle] = target.pid;
  }
  if (base::log::enabled(base::log::Level::Debug, kTarget)) {
    std::string snapshot_order, mru_text;
    for (const auto& e : order)
      snapshot_order +=
          (snapshot_order.empty() ? "" : ", ") + e.bundle + "#" + std::to_string(e.pid);
    {
      std::lock_guard lock(s.mru_mutex);
      for (const auto& b : s.mru_bundles) mru_text += (mru_text.empty() ? "" : ", ") + b;
    }
    KX_DEBUG(kTarget, "cycle_apps activating", kv("reverse", reverse), kv("continuing", continuing),
             kv("cursor_pid_in", cursor), kv("next_idx", index), kv("snapshot_len", n),
             kv("effective_front_pid", front), kv("workspace_front_pid", workspace_front),
             kv("target", target.bundle), kv("name", target.name), kv("pid", target.pid),
             kv("snapshot_order", "[" + snapshot_order + "]"),
             kv("mru_bundles", "[" + mru_text + "]"));
  }
  {
    std::lock_guard lock(s.lie_mutex);
    if (!s.workspace_lie_front) s.workspace_lie_front = workspace_front;
  }
  std::int32_t err =
      ax_make_frontmost(shared, target.pid, ctx.switches.unminimize_on_switch, false);
  if (err != platform::kAxSuccess) {
    KX_WARN(kTarget, "cycle_apps: AX activation failed — skipping (no relaunch fallback)",
            kv("target", target.bundle), kv("pid", target.pid), kv("ax_err", err));
    return;
  }
  {
    std::lock_guard lock(s.last_ax_mutex);
    s.last_ax_activated_pid = target.pid;
  }
  mru_promote(ctx, target.bundle);
  KX_DEBUG(kTarget, "cycle_apps: AX activation ok", kv("target", target.bundle),
           kv("pid", target.pid));
}

void commit_switch(const std::shared_ptr<InputContext>& shared) {
  InputContext& ctx = *shared;
  auto& s = ctx.state;
  s.switch_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::optional<SwitchSession> session;
  {
    std::lock_guard lock(s.switch_mutex);
    session = std::exchange(s.switch_session, std::nullopt);
  }
  if (!session) return;
  if (ctx.switches.app_switcher_hud) ctx.platform.hud(switcher_hud::HudHide{});
  for (const auto& e : session->order) {
    if (e.pid != session->target_pid) continue;
    mru_promote(ctx, e.bundle);
    std::lock_guard lock(s.front_mutex);
    s.front_bundle = e.bundle;
    break;
  }
  (void)ax_make_frontmost(shared, session->target_pid, ctx.switches.unminimize_on_switch, true);
}

bool focus_poll_once(InputContext& ctx) {
  auto& s = ctx.state;
  std::uint64_t last = s.last_input_ms.load(std::memory_order_relaxed);
  if (last == std::numeric_limits<std::uint64_t>::max()) return false;
  std::uint64_t now = ctx.ms_since_base();
  std::uint64_t idle = now > last ? now - last : 0;
  if (idle >= 60000) return false;
  auto pid = ctx.platform.ax->focused_application_pid();
  if (!pid || *pid == s.poller_last_pid) return true;
  bool switching;
  {
    std::lock_guard lock(s.switch_mutex);
    switching = s.switch_session.has_value();
  }
  if (!switching) {
    if (auto bundle = bundle_id_for_pid(ctx, *pid); bundle && !bundle->empty()) {
      mru_promote(ctx, *bundle);
      KX_DEBUG(kTarget, "AX focus MRU poller promoted bundle", kv("pid", *pid),
               kv("bundle", *bundle));
    }
  }
  s.poller_last_pid = *pid;
  return true;
}

void start_focus_poller(const std::shared_ptr<InputContext>& ctx) {
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      std::thread([ctx] {
        ::pthread_setname_np(::pthread_self(), "ax-focus-mru-poller");
        for (;;) {
          auto last = ctx->state.last_input_ms.load(std::memory_order_relaxed);
          std::uint64_t now = ctx->ms_since_base();
          bool active = last != std::numeric_limits<std::uint64_t>::max() &&
                        (now <= last || now - last < 60000);
          if (!active) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          (void)focus_poll_once(*ctx);
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  });
}

}  // namespace quorix::input
