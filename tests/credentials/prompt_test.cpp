// The terminal password prompt through a real pseudo-terminal, its error without a controlling
// terminal, and the PAM conversation function.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/src/credentials.hpp"
#include "server/src/pam_check.hpp"

namespace {

// Reads from `fd` until `needle` shows up or the time runs out; returns all that was read.
std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Waits for `pid` at most a few seconds; kills it after that. Returns its exit status.
int wait_child(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(TerminalPrompt, ReadsOneLineWithEchoOff) {
  int master = -1;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto r = quorix::read_password_from_tty("Password for alice: ");
    std::string msg = r.ok() ? "ok:" + *r : "err:" + r.error().to_string();
    (void)!::write(report[1], msg.data(), msg.size());
    ::_exit(r.ok() ? 0 : 1);
  }
  ::close(report[1]);
  std::string shown = read_until(master, "Password for alice: ", std::chrono::seconds(5));
  EXPECT_NE(shown.find("Password for alice: "), std::string::npos) << shown;
  // Give the child a moment to switch echo off (it does so before writing the prompt).
  const std::string typed = "s3cr et\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(wait_child(pid), 0);
  std::string after = read_until(master, "\n", std::chrono::milliseconds(500));
  EXPECT_EQ(after.find("s3cr"), std::string::npos) << "the password was echoed: " << after;
  char buf[256];
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ok:s3cr et");
  ::close(report[0]);
  ::close(master);
}

TEST(TerminalPrompt, EndOfInputIsAnError) {
  int master = -1;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto r = quorix::read_password_from_tty("pw: ");
    std::string msg = r.ok() ? "ok:" + *r : "err:" + r.error().to_string();
    (void)!::write(report[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(report[1]);
  read_until(master, "pw: ", std::chrono::seconds(5));
  const char eof = 0x04;  // ^D on an empty line
  ASSERT_EQ(::write(master, &eof, 1), 1);
  EXPECT_EQ(wait_child(pid), 0);
  char buf[256];
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "err:end of input before a line was entered");
  ::close(report[0]);
  ::close(master);
}

TEST(TerminalPrompt, NoControllingTerminal) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();  // a new session has no controlling terminal, as under a launchd agent
    quorix::CredentialOptions o;
    o.username = "alice";
    o.bind = "127.0.0.1:3390";
    struct NoRunner final : quorix::platform::CommandRunner {
      base::Result<quorix::platform::CommandOutput> run(
          const std::vector<std::string>&, const quorix::platform::CommandOptions&) override {
        return base::Error("unused");
      }
      base::Result<std::unique_ptr<quorix::platform::Child>> spawn(
          const std::vector<std::string>&) override {
        return base::Error("unused");
      }
    } runner;
    auto r = quorix::settle_credentials(o, runner);
    std::string msg = r.ok() ? "ok" : r.error().to_string();
    (void)!::write(report[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(report[1]);
  EXPECT_EQ(wait_child(pid), 0);
  char buf[512];
  ssize_t n = ::read(report[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string msg(buf, static_cast<size_t>(n));
  EXPECT_EQ(msg.rfind("read password from terminal: no controlling terminal (open /dev/tty): ", 0),
            0u)
      << msg;
  ::close(report[0]);
}

TEST(PamConversation, AnswersEchoOffPromptsOnly) {
  pam_message m0{PAM_PROMPT_ECHO_OFF, "Password: "};
  pam_message m1{PAM_TEXT_INFO, "hello"};
  pam_message m2{PAM_PROMPT_ECHO_ON, "login: "};
  pam_message m3{PAM_PROMPT_ECHO_OFF, "again: "};
  const pam_message* msgs[] = {&m0, &m1, &m2, &m3};
  char password[] = "pw-123";
  pam_response* resp = nullptr;
  ASSERT_EQ(quorix::pam_conversation(4, msgs, &resp, password), PAM_SUCCESS);
  ASSERT_NE(resp, nullptr);
  ASSERT_NE(resp[0].resp, nullptr);
  EXPECT_STREQ(resp[0].resp, "pw-123");
  EXPECT_NE(resp[0].resp, password);  // a copy PAM can free
  EXPECT_EQ(resp[1].resp, nullptr);
  EXPECT_EQ(resp[2].resp, nullptr);
  EXPECT_STREQ(resp[3].resp, "pw-123");
  for (int i = 0; i < 4; ++i) std::free(resp[i].resp);
  std::free(resp);
}

TEST(PamConversation, RefusesBadArguments) {
  pam_message m0{PAM_PROMPT_ECHO_OFF, "Password: "};
  const pam_message* msgs[] = {&m0};
  char password[] = "pw";
  pam_response* resp = nullptr;
  EXPECT_NE(quorix::pam_conversation(0, msgs, &resp, password), PAM_SUCCESS);
  EXPECT_NE(quorix::pam_conversation(1, nullptr, &resp, password), PAM_SUCCESS);
  EXPECT_NE(quorix::pam_conversation(1, msgs, nullptr, password), PAM_SUCCESS);
  EXPECT_EQ(resp, nullptr);
}

}  // namespace
