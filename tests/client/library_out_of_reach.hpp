// kx-rdp started with its decoding library (libfreerdp2.so.2, opened at run time) out of reach,
// for the real-peer tests of a client that cannot decode: the library hidden from a private
// mount namespace (/dev/null bound over it, where unshare and mount are allowed), and a library
// on the loader's path that lacks the codec functions. The client must end with one "error"
// event that names the library and the loader's message, and a non-zero status.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/client/peer_harness.hpp"

namespace kx_rdp_test {

struct LibraryOutOfReach {
  std::string name;
  std::vector<std::string> argv;  // runs kx-rdp
  std::map<std::string, std::string> env;
  std::string loader_text;  // part of the loader's message
};

// The file the dynamic loader opens for libfreerdp2.so.2; empty when it finds none.
inline std::string freerdp2_path() {
  void* h = ::dlopen("libfreerdp2.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (!h) return {};
  std::string path;
  link_map* m = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &m) == 0 && m && m->l_name) {
    char real[PATH_MAX];
    if (::realpath(m->l_name, real)) path = real;
  }
  ::dlclose(h);
  return path;
}

// The ways that work here; `note` says which were left out and why.
inline std::vector<LibraryOutOfReach> library_out_of_reach(const std::string& client,
                                                           const std::string& stub_dir,
                                                           std::string& note) {
  std::vector<LibraryOutOfReach> ways;
  const std::string lib = freerdp2_path();
  const std::string hide = "mount --bind /dev/null \"$1\" && exec \"$2\"";
  const std::string probe = "unshare -m --propagation private sh -c 'mount --bind /dev/null \"" +
                            lib + "\"' >/dev/null 2>&1";
  if (lib.empty()) {
    note += "libfreerdp2.so.2 is not installed; ";
  } else if (std::system(probe.c_str()) != 0) {
    note += "no private mount namespace here (unshare -m and mount need root); ";
  } else {
    ways.push_back(
        {"hidden by /dev/null",
         {"unshare", "-m", "--propagation", "private", "sh", "-c", hide, "sh", lib, client},
         {},
         "file too short"});
  }
  ways.push_back({"lacking its functions",
                  {client},
                  {{"LD_LIBRARY_PATH", stub_dir}},
                  "lacks bitmap_interleaved_context_new: "});
  return ways;
}

// Sends the connection line and checks the end: one "error" event of the session stage naming
// the library and the loader's message, nothing after it, status 1.
inline void expect_library_error(const LibraryOutOfReach& way, const std::string& line,
                                 const std::map<std::string, std::string>& env) {
  using namespace std::chrono_literals;
  SCOPED_TRACE(way.name);
  auto all_env = env;
  for (const auto& [k, v] : way.env) all_env[k] = v;
  Client c(way.argv, all_env);
  c.send(line);
  auto error = c.wait_event("\"error\"", 20s);
  ASSERT_TRUE(error) << "no error event; events: " << c.seen().size();
  const std::string head = R"({"event":"error","stage":"session","message":"解码库加载失败: )";
  EXPECT_EQ(error->rfind(head, 0), 0u) << *error;
  EXPECT_NE(error->find("libfreerdp2.so.2"), std::string::npos) << *error;
  EXPECT_NE(error->find(way.loader_text), std::string::npos) << *error;
  EXPECT_FALSE(c.next_event(1s)) << "events after the error";
  EXPECT_EQ(c.wait_exit(10s), 1);
  int errors = 0;
  for (const auto& e : c.seen()) errors += e.find("\"event\":\"error\"") != std::string::npos;
  EXPECT_EQ(errors, 1);
}

}  // namespace kx_rdp_test
