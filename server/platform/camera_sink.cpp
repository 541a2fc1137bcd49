#include "server/platform/camera_sink.hpp"

#include <algorithm>
#include <map>

namespace quorix::platform {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::mutex g_mu;
std::map<std::string, std::weak_ptr<CameraQueue>>& registry() {
  static std::map<std::string, std::weak_ptr<CameraQueue>> r;
  return r;
}

}  // namespace

std::shared_ptr<CameraQueue> register_virtual_camera(const std::string& uid, size_t capacity) {
  auto q = std::make_shared<CameraQueue>(capacity);
  std::lock_guard<std::mutex> l(g_mu);
  registry()[lower(uid)] = q;
  return q;
}

base::Result<std::shared_ptr<CameraQueue>> open_camera_sink(const std::string& uid) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = registry().find(lower(uid));
  if (it != registry().end())
    if (auto q = it->second.lock()) return q;
  return base::Error("Velmora Camera device not found (extension not active?)");
}

}  // namespace quorix::platform
