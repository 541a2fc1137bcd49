// Our CredSSP initiator against a real NLA server (freerdp-shadow-cli on an Xvfb display):
// X.224 asking for HYBRID, TLS, then the exchange; the right password passes, a wrong one fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/rdp/core/x224.hpp"
#include "common/security/credssp.hpp"
#include "common/security/tls.hpp"

extern char** environ;

namespace security::credssp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / prog;
    if (access(cand.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A child process that is always terminated and reaped when this goes away.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& out) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (auto& x : extra_env)
        if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
      if (!replaced) env_store.emplace_back(kv);
    }
    for (auto& x : extra_env) env_store.push_back(x);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits for the child to exit by itself; its exit status, or -1 after the deadline.
  int wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (wait(3s) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int connect_loopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

base::Status read_exact(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds limit) {
  size_t got = 0;
  while (got < out.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return base::Error("timed out reading");
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) return base::Error("connection closed");
    got += static_cast<size_t>(n);
  }
  return {};
}

struct Attempt {
  std::uint32_t selected_protocol = 0;
  base::Status result;
  std::uint32_t version = 0;
};

// One connection: X.224 with HYBRID, TLS, CredSSP; under HYBRID_EX the Early User
// Authorization Result decides, otherwise the server keeping the connection open does.
Attempt authenticate(std::uint16_t port, const std::string& user, const std::string& password, std::uint32_t version,
                     bool spnego) {
  Attempt at;
  Fd fd(connect_loopback(port));
  if (fd.get() < 0) {
    at.result = base::Error("connect failed");
    return at;
  }
  rdp::core::ConnectionRequest cr;
  cr.cookie = user;
  cr.negotiation = rdp::core::NegotiationRequest{
      0, rdp::core::kProtocolSsl | rdp::core::kProtocolHybrid | rdp::core::kProtocolHybridEx};
  base::ByteWriter w;
  if (auto st = cr.encode(w); !st) {
    at.result = st;
    return at;
  }
  if (write(fd.get(), w.buffer().data(), w.size()) != static_cast<ssize_t>(w.size())) {
    at.result = base::Error("write failed");
    return at;
  }
  base::Bytes cc(4);
  if (auto st = read_exact(fd.get(), cc, 5s); !st) {
    at.result = st;
    return at;
  }
  size_t len = (size_t{cc[2]} << 8) | cc[3];
  cc.resize(len);
  if (auto st = read_exact(fd.get(), std::span<std::uint8_t>(cc).subspan(4), 5s); !st) {
    at.result = st;
    return at;
  }
  auto confirm = rdp::core::ConnectionConfirm::decode(cc);
  if (!confirm || !confirm->response) {
    at.result = base::Error("no negotiation response");
    return at;
  }
  at.selected_protocol = confirm->response->selected_protocol;

  TlsClientOptions opt;
  opt.verify = false;
  auto ctx = TlsClientContext::create(opt);
  if (!ctx) {
    at.result = ctx.error();
    return at;
  }
  auto tls = TlsFdStream::connect(fd.get(), *ctx, 5s);
  if (!tls) {
    at.result = tls.error();
    return at;
  }
  auto key = tls->session().peer_subject_public_key();
  if (!key) {
    at.result = key.error();
    return at;
  }

  InitiatorConfig ic;
  ic.user = user;
  ic.password = Secret(password);
  ic.workstation = "KX-TEST";
  ic.server_public_key = *key;
  ic.max_version = version;
  ic.spnego = spnego;
  Initiator ini(std::move(ic));
  auto first = ini.start();
  if (!first) {
    at.result = first.error();
    return at;
  }
  if (auto st = tls->write_all(*first); !st) {
    at.result = st;
    return at;
  }
  base::Bytes buf;
  std::uint8_t chunk[16384];
  bool done = false;
  for (int round = 0; round < 6 && !done; ++round) {
    std::optional<size_t> size;
    while (true) {
      auto fs_ = ts_request_frame_size(buf);
      if (!fs_) {
        at.result = fs_.error();
        return at;
      }
      size = *fs_;
      if (size && buf.size() >= *size) break;
      auto n = tls->read_some(chunk);
      if (!n || *n == 0) {
        at.result = base::Error("the server closed the connection during CredSSP");
        return at;
      }
      buf.insert(buf.end(), chunk, chunk + *n);
    }
    base::Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*size));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*size));
    auto step = ini.feed(frame);
    if (!step) {
      at.result = step.error();
      return at;
    }
    if (!step->output.empty())
      if (auto st = tls->write_all(step->output); !st) {
        at.result = st;
        return at;
      }
    done = step->done;
  }
  at.version = ini.negotiated_version();
  if (!done) {
    at.result = base::Error("the exchange did not complete");
    return at;
  }
  if (at.selected_protocol & rdp::core::kProtocolHybridEx) {
    std::uint8_t r[4];
    size_t got = 0;
    while (got < 4) {
      auto n = tls->read_some(std::span<std::uint8_t>(r + got, 4 - got));
      if (!n || *n == 0) {
        at.result = base::Error("no Early User Authorization Result");
        return at;
      }
      got += *n;
    }
    if (r[0] | r[1] | r[2] | r[3]) at.result = base::Error("the Early User Authorization Result denies access");
    return at;
  }
  // HYBRID: a server that refused the credentials closes the connection at once.
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, 700) > 0) {
    auto n = tls->read_some(chunk);
    if (!n || *n == 0) at.result = base::Error("the server closed the connection after CredSSP");
  }
  return at;
}

// An Xvfb display and a private scratch folder, removed at the end whatever happened.
class XDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    dir_ = fs::temp_directory_path() / ("kx-credssp-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    // A free display number; another test may take the same one at the same moment, so a
    // server that does not come up is retried on the next number.
    bool up = false;
    for (int n = 140 + getpid() % 50, tries = 0; n < 400 && tries < 5 && !up; ++n) {
      std::string num = std::to_string(n);
      if (fs::exists("/tmp/.X11-unix/X" + num) || fs::exists("/tmp/.X" + num + "-lock")) continue;
      ++tries;
      display_ = ":" + num;
      ASSERT_TRUE(xvfb_.start({"Xvfb", display_, "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"}, {},
                              dir_ / "xvfb.log"));
      // The socket appears before the server answers; wait until it does.
      const std::string probe = "xdpyinfo -display " + display_ + " >/dev/null 2>&1";
      for (int i = 0; i < 100 && !up && xvfb_.running(); ++i) {
        up = fs::exists("/tmp/.X11-unix/X" + num) && std::system(probe.c_str()) == 0;
        if (!up) std::this_thread::sleep_for(50ms);
      }
      if (!up) xvfb_.stop();
    }
    ASSERT_TRUE(up) << "Xvfb did not start";
  }

  void TearDown() override {
    peer_.stop();
    xvfb_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string log(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
  }

  fs::path dir_;
  std::string display_;
  Child xvfb_, peer_;
};

class ShadowServer : public XDisplay {
 protected:
  void SetUp() override {
    for (const char* prog : {"freerdp-shadow-cli", "winpr-hash"})
      if (!on_path(prog)) GTEST_SKIP() << prog << " is not installed";
    XDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Child hash;
    ASSERT_TRUE(hash.start({"winpr-hash", "-u", kUser, "-p", kPassword, "-f", "sam"}, {}, dir_ / "sam"));
    ASSERT_EQ(hash.wait(10s), 0);

    // freerdp-shadow-cli now and then exits at once right after another instance ended; such a
    // start is retried on another port, three times at most.
    bool up = false;
    std::string last_log;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = free_port();
      ASSERT_TRUE(peer_.start({"freerdp-shadow-cli", "/port:" + std::to_string(port_), "/bind-address:127.0.0.1",
                               "/sec:nla", "+auth", "/sam-file:" + (dir_ / "sam").string()},
                              {"DISPLAY=" + display_, "HOME=" + dir_.string()}, dir_ / "shadow.log"));
      for (int i = 0; i < 100 && !up && peer_.running(); ++i) {
        int fd = connect_loopback(port_);
        if (fd >= 0) {
          close(fd);
          up = true;
        } else {
          std::this_thread::sleep_for(50ms);
        }
      }
      if (!up) {
        peer_.stop();
        std::ifstream log(dir_ / "shadow.log");
        last_log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
      }
    }
    ASSERT_TRUE(up) << "freerdp-shadow-cli did not listen:\n" << last_log;
  }

  std::string log() { return XDisplay::log("shadow.log"); }

  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "kx-e2e-Pa55";
  std::uint16_t port_ = 0;
};

// This peer's NLA speaks raw NTLM in negoTokens (no SPNEGO), so the raw form is what runs here;
// the SPNEGO form is covered against our own acceptor.
TEST_F(ShadowServer, RightPasswordAuthenticatesWrongPasswordFails) {
  struct Case {
    std::uint32_t version;
    bool spnego;
  };
  for (Case c : {Case{6, false}, Case{5, false}, Case{4, false}, Case{3, false}, Case{2, false}}) {
    Attempt ok = authenticate(port_, kUser, kPassword, c.version, c.spnego);
    EXPECT_TRUE(ok.selected_protocol & (rdp::core::kProtocolHybrid | rdp::core::kProtocolHybridEx));
    EXPECT_EQ(ok.version, c.version);
    EXPECT_TRUE(ok.result.ok()) << "version " << c.version << (c.spnego ? " spnego" : " raw") << ": "
                                << ok.result.error().to_string() << "\n" << log();
  }
  Attempt bad = authenticate(port_, kUser, "not-the-password", 6, false);
  EXPECT_FALSE(bad.result.ok()) << "a wrong password must not authenticate";
  Attempt bad_user = authenticate(port_, "mallory", kPassword, 6, false);
  EXPECT_FALSE(bad_user.result.ok()) << "an unknown user must not authenticate";
}


// What our acceptor saw of one client connection.
struct Served {
  bool finished = false;
  std::optional<base::Error> error;
  size_t candidate = 0;
  std::string user;
  std::string note;  // a failure outside the exchange
};

// Accepts one connection on `listen_fd`: X.224 (selects HYBRID), TLS, then our acceptor.
Served serve_one(int listen_fd, std::shared_ptr<const TlsServerContext> tls_ctx, const base::Bytes& public_key,
                 ntlm::CandidateSource candidates) {
  Served out;
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) {
    out.note = "no connection";
    return out;
  }
  Fd fd(accept(listen_fd, nullptr, nullptr));
  base::Bytes cr(4);
  if (!read_exact(fd.get(), cr, 5s)) {
    out.note = "no X.224 request";
    return out;
  }
  size_t len = (size_t{cr[2]} << 8) | cr[3];
  if (len < 4) {
    out.note = "bad TPKT";
    return out;
  }
  cr.resize(len);
  if (!read_exact(fd.get(), std::span<std::uint8_t>(cr).subspan(4), 5s)) {
    out.note = "short X.224 request";
    return out;
  }
  auto req = rdp::core::ConnectionRequest::decode(cr);
  if (!req || !req->negotiation || !(req->negotiation->requested_protocols & rdp::core::kProtocolHybrid)) {
    out.note = "the client did not ask for HYBRID";
    return out;
  }
  rdp::core::ConnectionConfirm cc;
  cc.response = rdp::core::NegotiationResponse{rdp::core::kExtendedClientDataSupported, rdp::core::kProtocolHybrid};
  base::ByteWriter w;
  if (!cc.encode(w) || write(fd.get(), w.buffer().data(), w.size()) != static_cast<ssize_t>(w.size())) {
    out.note = "could not confirm";
    return out;
  }
  auto tls = TlsFdStream::accept(fd.get(), tls_ctx, 5s);
  if (!tls) {
    out.note = "TLS: " + tls.error().to_string();
    return out;
  }
  AcceptorConfig ac;
  ac.server_public_key = public_key;
  Acceptor acceptor(ac, std::move(candidates));
  base::Bytes buf;
  std::uint8_t chunk[16384];
  for (int round = 0; round < 8; ++round) {
    std::optional<size_t> size;
    while (true) {
      auto fsz = ts_request_frame_size(buf);
      if (!fsz) {
        out.note = fsz.error().message();
        return out;
      }
      size = *fsz;
      if (size && buf.size() >= *size) break;
      auto n = tls->read_some(chunk);
      if (!n || *n == 0) {
        out.note = "the client closed the connection during CredSSP";
        return out;
      }
      buf.insert(buf.end(), chunk, chunk + *n);
    }
    base::Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*size));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*size));
    AcceptorStep step = acceptor.feed(frame);
    if (!step.output.empty()) (void)tls->write_all(step.output);
    if (step.kind == AcceptorStep::Kind::Finished) {
      out.finished = true;
      out.candidate = acceptor.candidate_index();
      out.user = acceptor.identity().user;
      // Give the client a moment to move on before the connection closes.
      pollfd q{fd.get(), POLLIN, 0};
      if (poll(&q, 1, 300) > 0) (void)tls->read_some(chunk);
      return out;
    }
    if (step.kind == AcceptorStep::Kind::Failed) {
      out.error = step.error;
      return out;
    }
  }
  out.note = "the exchange did not end";
  return out;
}

class XfreerdpClient : public XDisplay {
 protected:
  void SetUp() override {
    for (const char* prog : {"xfreerdp", "openssl"})
      if (!on_path(prog)) GTEST_SKIP() << prog << " is not installed";
    XDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Child gen;
    ASSERT_TRUE(gen.start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "2", "-subj",
                           "/CN=kx-credssp-test"},
                          {}, dir_ / "openssl.log"));
    ASSERT_EQ(gen.wait(30s), 0) << log("openssl.log");
    auto read_text = [&](const char* name) {
      std::ifstream f(dir_ / name);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    auto certs = pem_certificates(read_text("cert.pem"));
    auto key = pem_private_key(read_text("key.pem"));
    ASSERT_TRUE(certs.ok() && !certs->empty());
    ASSERT_TRUE(key.ok() && key->has_value());
    auto ctx = TlsServerContext::create(*certs, **key);
    ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
    ctx_ = *ctx;
    auto pk = subject_public_key(certs->front());
    ASSERT_TRUE(pk.ok());
    public_key_ = *pk;
  }

  // Runs xfreerdp +auth-only against our acceptor; its exit status and what the acceptor saw.
  std::pair<int, Served> run(const std::string& user, const std::string& password, ntlm::CandidateSource src) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 4);
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    Fd listener(lfd);
    Served served;
    std::thread server([&] { served = serve_one(lfd, ctx_, public_key_, src); });
    Child client;
    int rc = -1;
    if (client.start({"xfreerdp", "/v:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "/u:" + user, "/p:" + password,
                      "/cert:ignore", "+auth-only", "/sec:nla", "/log-level:DEBUG"},
                     {"DISPLAY=" + display_, "HOME=" + dir_.string()}, dir_ / "xfreerdp.log"))
      rc = client.wait(30s);
    client.stop();
    server.join();
    return {rc, served};
  }

  std::shared_ptr<const TlsServerContext> ctx_;
  base::Bytes public_key_;
};

ntlm::CandidateSource alice_password_then_token() {
  return [](const ntlm::ClientIdentity& id) -> base::Result<std::vector<Secret>> {
    if (id.user != "alice") return base::Error("invalid username");
    std::vector<Secret> v;
    v.emplace_back("kx-e2e-Pa55");
    v.emplace_back("0123456789abcdef0123456789abcdef");
    return v;
  };
}

// The client finishes CredSSP only after it has checked our public-key proof, and our acceptor
// finishes only on the client's delegated credentials, so "finished" proves both directions.
// (An authentication-only client of this version still runs the whole connection sequence
// after CredSSP, which this harness does not serve, so its exit status is not the verdict.)
TEST_F(XfreerdpClient, OurAcceptorAuthenticatesARealClient) {
  constexpr std::string_view kPastNla = "CONNECTION_STATE_NLA --> CONNECTION_STATE_MCS_CONNECT";
  {
    auto [rc, s] = run("alice", "kx-e2e-Pa55", alice_password_then_token());
    std::string client_log = log("xfreerdp.log");
    EXPECT_TRUE(s.finished) << s.note << (s.error ? s.error->to_string() : "") << "\n" << client_log;
    EXPECT_EQ(s.candidate, 0u);
    EXPECT_EQ(s.user, "alice");
    EXPECT_NE(client_log.find(kPastNla), std::string::npos) << client_log;
  }
  {
    auto [rc, s] = run("alice", "0123456789abcdef0123456789abcdef", alice_password_then_token());
    EXPECT_TRUE(s.finished) << s.note << (s.error ? s.error->to_string() : "");
    EXPECT_EQ(s.candidate, 1u);
    EXPECT_NE(log("xfreerdp.log").find(kPastNla), std::string::npos);
  }
  {
    auto [rc, s] = run("alice", "wrong-password", alice_password_then_token());
    EXPECT_FALSE(s.finished);
    ASSERT_TRUE(s.error) << s.note;
    EXPECT_EQ(s.error->code(), ntlm::kLogonFailureCode);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(log("xfreerdp.log").find(kPastNla), std::string::npos);
  }
}

}  // namespace
}  // namespace security::credssp
