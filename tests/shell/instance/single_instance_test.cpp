/*
 * Tests the single-instance guard in two ways: the hand-over message encoding on its own, and real
 * processes of the peer program run against each other. Each fixture test makes a fresh temporary
 * folder and points every spawned peer at it through XDG_RUNTIME_DIR. It then reads each peer's
 * role and each hand-over it receives line by line from a pipe. Some tests play the other side by
 * hand: they hold the lock file, leave a stale socket behind, or connect raw to send malformed,
 * partial or silent input. They then check that the primary closes those connections and still
 * serves real hand-overs.
 */
#include "shell/instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Each peer's environment is copied from this process's environ.
extern char** environ;

namespace ombrelan::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started copy of the test peer with its standard output on a pipe.
class Peer {
 public:
  Peer(const fs::path& runtime_dir, std::vector<std::string> args = {}, const fs::path& cwd = {},
       std::vector<std::string> extra_env = {}) {
    int out[2];
    // O_CLOEXEC keeps the pipe's ends out of the child. dup2 onto descriptor 1 gives the child a
    // copy that stays open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // The child's runtime folder is the test folder. Any inherited runtime folder or activation
    // token is dropped, so only extra_env can set a token.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_dir.string()};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "XDG_ACTIVATION_TOKEN=", 21) != 0) {
        env.emplace_back(*e);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // argv[0] is the peer's own path, which the hand-over test expects as the first argument
    // received.
    args.insert(args.begin(), SINGLE_INSTANCE_PEER);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, SINGLE_INSTANCE_PEER, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  // A peer still running when it goes out of scope is killed and reaped, so no process outlives
  // its test.
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    ::close(out_);
  }

  // The next line of output, or "" when none comes within the time.
  std::string line(std::chrono::milliseconds timeout = 10s) {
    // A line already buffered returns at once. Otherwise poll waits only for the time left before
    // the deadline. A timeout, a poll failure, end of file or a read error each return "".
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string result = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return result;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reaps the child and returns its exit code, or -1 if a signal ended it. Setting pid_ to -1
  // stops the destructor from killing it again.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGKILL gives the guard no chance to clean up, leaving its files behind as they would be after
  // a crash.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX and creates the folder with mode 0700.
    std::string name = (fs::temp_directory_path() / "ombrelan-si-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path socket_path() const { return dir_ / "com.kavro.desktop-sic"; }

  // A raw connection to the primary's socket, to play a misbehaving sender.
  int connect_raw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A five-second receive limit makes answer report "timeout" instead of blocking forever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  // What the primary answers: "ack", "closed" or "timeout".
  static std::string answer(int fd) {
    // One byte back counts as an acknowledgement. Zero bytes or a reset connection means the
    // primary closed. Anything else, including the receive limit running out, counts as a timeout.
    char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return "ack";
    return n == 0 || errno == ECONNRESET ? "closed" : "timeout";
  }

  fs::path dir_;
};

TEST(HandOverMessage, DecodesOnlyExactWellFormedMessages) {
  // The third argument holds a 0xff byte and an embedded NUL, built with an explicit length, so
  // the encoding must carry arbitrary bytes.
  HandOver hand_over{"/home/u/work", {"/usr/bin/ombrelan", "ombrelan://x", std::string("\xff\x00z", 3)}, "tok"};
  std::string message = encode_hand_over(hand_over);
  EXPECT_EQ(decode_hand_over(message), hand_over);
  // An empty hand-over round-trips to an empty one.
  EXPECT_EQ(decode_hand_over(encode_hand_over({})), HandOver{});

  std::string wrong_magic = message;
  wrong_magic[0] = 'X';
  std::string huge_count = encode_hand_over({"", {}, ""});
  // Overwriting the last four bytes of an empty hand-over's encoding with a large value must make
  // it undecodable.
  huge_count.replace(huge_count.size() - 4, 4, "\xff\xff\xff\x7f");
  const std::string cases[] = {
      "",
      wrong_magic,
      message.substr(0, message.size() - 1),  // truncated
      message + "x",                          // trailing byte
      huge_count,
  };
  for (const auto& bad : cases) EXPECT_EQ(decode_hand_over(bad), std::nullopt) << bad.size();
}

TEST_F(SingleInstance, SecondStartHandsOverWorkingDirectoryAndArguments) {
  Peer primary(dir_);
  ASSERT_EQ(primary.line(), "role primary");

  fs::path cwd = dir_ / "elsewhere";
  fs::create_directory(cwd);
  // The second start runs in another folder with two arguments and an activation token, all of
  // which must reach the primary.
  Peer second(dir_, {"ombrelan://workspaces/abc", "two words"}, cwd, {"XDG_ACTIVATION_TOKEN=token-1"});
  EXPECT_EQ(second.line(), "role handed_over");
  EXPECT_EQ(second.wait_exit(), 0);

  auto received = nlohmann::ordered_json::parse(primary.line());
  EXPECT_EQ(received["cwd"], cwd.string());
  EXPECT_EQ(received["args"], nlohmann::ordered_json({SINGLE_INSTANCE_PEER, "ombrelan://workspaces/abc", "two words"}));
  EXPECT_EQ(received["token"], "token-1");
  // The socket file grants no permissions to other users.
  EXPECT_EQ(fs::status(dir_ / "com.kavro.desktop-sic").permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(SingleInstance, LockHeldWithoutListenerGoesOnAsOrdinaryInstance) {
  // Another instance holds the lock but is not listening yet; a stale socket file is present.
  int lock = ::open((dir_ / "com.kavro.desktop-sim").c_str(), O_RDWR | O_CREAT, 0600);
  // This process holds the exclusive lock, as another instance would.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  // bind creates the socket file, and closing it leaves the file with nothing listening behind it.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  Peer second(dir_, {"ombrelan://x"});
  // The lock is taken and the socket doesn't answer, so the peer carries on independently instead
  // of waiting or taking over.
  EXPECT_EQ(second.line(), "role independent");
  EXPECT_EQ(second.wait_exit(), 0);
  ::close(lock);
}

TEST_F(SingleInstance, KilledPrimaryLeavesNothingThatBlocksTheNextStart) {
  {
    Peer first(dir_);
    ASSERT_EQ(first.line(), "role primary");
    first.kill_hard();
  }
  // The socket file survives the kill.
  ASSERT_TRUE(fs::exists(socket_path()));  // left behind by the killed process

  Peer next(dir_);
  // The stale socket file doesn't stop the next start from becoming primary.
  EXPECT_EQ(next.line(), "role primary");
  Peer third(dir_, {"a"});
  EXPECT_EQ(third.line(), "role handed_over");
  // The primary printed the third peer's hand-over.
  EXPECT_NE(next.line(), "");
}

TEST_F(SingleInstance, MalformedOrSlowSendersAreDroppedWhileThePrimaryKeepsAnswering) {
  Peer primary(dir_);
  ASSERT_EQ(primary.line(), "role primary");

  std::string valid = encode_hand_over({"/", {"p", "ok"}, ""});
  std::string oversized = valid.substr(0, 6) + std::string("\x00\x00\x20\x00", 4);  // claims 2 MiB
  // Keeps the first ten bytes of a valid message and fills the rest with 0xff bytes.
  std::string bad_body = valid.substr(0, 10) + std::string(valid.size() - 10, '\xff');
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      oversized + std::string(4096, 'x'),
      bad_body,
  };
  for (const auto& bytes : cases) {
    int fd = connect_raw();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Each one is closed without an acknowledgement.
    EXPECT_EQ(answer(fd), "closed");
    ::close(fd);
  }

  // A sender that connects and says nothing holds up no one, and is cut off after its time.
  int silent = connect_raw();
  int partial = connect_raw();
  // Sends only half of a valid message, then goes quiet.
  ASSERT_GT(::send(partial, valid.data(), valid.size() / 2, MSG_NOSIGNAL), 0);

  // While the silent and partial connections stay open, a real second start is still served.
  Peer second(dir_, {"after"});
  EXPECT_EQ(second.line(), "role handed_over");
  auto received = nlohmann::ordered_json::parse(primary.line());
  EXPECT_EQ(received["args"][1], "after");

  // Both are closed after their time, within connect_raw's five-second receive limit.
  EXPECT_EQ(answer(silent), "closed");
  EXPECT_EQ(answer(partial), "closed");
  ::close(silent);
  ::close(partial);
  EXPECT_EQ(primary.line(200ms), "");  // nothing else was taken for a hand-over
}

TEST_F(SingleInstance, ConnectionFromAnotherUserIsRefused) {
  // Only root can switch to another user id in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Peer primary(dir_);
  ASSERT_EQ(primary.line(), "role primary");
  // Open the way on purpose, so only the peer-credential check stands between.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(socket_path().c_str(), 0777);

  pid_t child = ::fork();
  if (child == 0) {
    // The child takes on another user's ids. Exit 2 if the switch fails, which the parent counts
    // as a failure.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = connect_raw();
    std::string message = encode_hand_over({"/", {"p", "intruder"}, ""});
    // The child exits 0 if the send fails or no acknowledgement comes, and 1 only when the primary
    // acknowledges.
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) ::_exit(0);  // refused at once
    ::_exit(answer(fd) == "ack" ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The primary printed no hand-over.
  EXPECT_EQ(primary.line(300ms), "");
}

TEST(PrivateRuntimeDir, UsesOnlyAFolderClosedToOthers) {
  std::string pattern = (fs::temp_directory_path() / "ombrelan-rt-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const char* name = pattern.c_str();
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string saved_value = saved ? saved : "";

  ::setenv("XDG_RUNTIME_DIR", name, 1);
  // A folder made by mkdtemp, so private to this user, is used as given.
  EXPECT_EQ(private_runtime_dir(), fs::path(name));

  ::chmod(name, 0755);  // readable by others: not ours to trust, fall back to a private folder
  // The fallback is checked with lstat, so a symlink would not count, and it must have exactly
  // mode 0700.
  fs::path fallback = private_runtime_dir();
  EXPECT_NE(fallback, fs::path(name));
  ASSERT_FALSE(fallback.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative path is also refused, and the same fallback folder comes back again.
  EXPECT_EQ(private_runtime_dir(), fallback);

  // Restores XDG_RUNTIME_DIR as it was, removing it if it was unset.
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(name);
}

}  // namespace
}  // namespace ombrelan::shell
