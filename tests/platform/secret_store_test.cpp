// link: varnock_storage
#include "platform/secret_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "storage/settings.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. spawn() copies the list when it builds a child's
// environment.
extern char** environ;

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a result. The cast
// truncates: 1999.9 ms counts as 1999.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---- the probe ----
// GLib keeps one session-bus connection per process, so every bus under test gets a fresh process:
// started with VARNOCK_SECRET_PROBE set, this executable runs the listed operations against the bus
// named by DBUS_SESSION_BUS_ADDRESS, prints one line per operation and exits before any test runs.
// Line: "probe", operation, milliseconds, 1/0 for success, value or "-", error text (tab-separated).

[[noreturn]] void run_probe(const std::string& operations) {
  const char* entry = std::getenv("VARNOCK_PROBE_ENTRY");
  LibsecretStore store(entry ? entry : "probe");
  std::istringstream list(operations);
  // Splits at semicolons: "get;set=abc;remove" gives three rounds in that order on the same store.
  // A token given to set= therefore cannot contain a semicolon.
  for (std::string op; std::getline(list, op, ';');) {
    const auto start = Clock::now();
    std::string name = op, value = "-", error;
    bool ok = false;
    if (op == "get") {
      const SecretLookup found = store.get_device_token();
      ok = found.ok();
      // A lookup that succeeds but finds nothing prints 1 and "-", a failed one prints 0 and "-":
      // only the success flag tells them apart.
      value = found.value.value_or("-");
      error = found.error;
    } else if (op.rfind("set=", 0) == 0) {
      name = "set";
      const SecretStatus done = store.set_device_token(op.substr(4));
      ok = done.ok();
      error = done.error;
    } else if (op == "remove") {
      const SecretStatus done = store.remove_device_token();
      ok = done.ok();
      error = done.error;
    } else if (op.rfind("settings=", 0) == 0) {
      // The whole settings store on this bus: open it, then save a token and a plain setting.
      name = "settings";
      // VARNOCK_PROBE_DIR must be set for this operation, since a path cannot be built from a null
      // pointer. The directory has to be the caller's own, because the file stays there for the
      // caller to inspect.
      AppSettings settings(store, fs::path(std::getenv("VARNOCK_PROBE_DIR")) / "settings.json");
      const SettingsStatus status =
          settings.update({{"api.device_token", op.substr(9)}, {"legal.accepted", true}});
      // The two halves of a save are reported apart: ok stands for the file, the error text for
      // the secret store. A line with ok 1 and a non-empty error is thus a normal result when the
      // store cannot be reached.
      ok = status.error.empty();  // the file part
      value = settings.open_status().secret_error.empty() ? "opened" : "open-failed";
      error = status.secret_error;
    }
    // Error text comes from outside this code and may hold line breaks or tabs, which would split
    // the output line or shift its fields when probe() parses it.
    for (char& c : error)
      if (c == '\n' || c == '\t') c = ' ';
    std::printf("probe\t%s\t%ld\t%d\t%s\t%s\n", name.c_str(), elapsed_ms(start), ok ? 1 : 0, value.c_str(),
                error.c_str());
  }
  // stdout is a pipe here and so fully buffered, and _exit() does not flush stdio buffers. Without
  // this call the lines printed above would be lost.
  std::fflush(stdout);
  // Leaves without running static destructors or exit handlers, and without returning to the test
  // framework, which would otherwise go on to run the tests in the probe process too.
  _exit(0);
}

// Runs as the first thing RUN_ALL_TESTS does, after every static object of the libraries exists.
class ProbeEnvironment : public ::testing::Environment {
 public:
  // In an ordinary run the variable is unset and this does nothing. When it is set, run_probe()
  // does not return.
  void SetUp() override {
    if (const char* operations = std::getenv("VARNOCK_SECRET_PROBE")) run_probe(operations);
  }
};

// The registration is a side effect of initialising this pointer, which happens before main() and
// thus before RUN_ALL_TESTS. The framework takes ownership of the object, so nothing here deletes
// it.
[[maybe_unused]] ::testing::Environment* const probe_environment =
    ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);

// ---- running processes ----

struct Child {
  // Stays -1 when the process could not be started; callers and stop() test for a value above 0.
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Starts a program with its standard output on a pipe and its environment equal to this process's,
// except for the given changes. Returns a default Child on failure. On success the caller owns
// both the process and the read end of the pipe and hands them back through stop().
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited entries that are about to be replaced are dropped first, so no changed variable
    // appears twice with the old value in front. The name ends at the first '=': "A=b=c" is the
    // variable A.
    if (!env_changes.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : env_changes) env_text.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  // The pointers lead into the strings of env_text, and those below into argv_copy. Neither vector
  // may change between here and the spawn call.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The child still
  // gets its output, because the copy that dup2 makes on descriptor 1 does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // With an empty input the child can neither wait for the terminal nor take input meant for the
  // tests. Standard error is left as inherited, so its messages stay visible.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Child child;
  // A name without a slash, such as "dbus-daemon", is searched in PATH; "/proc/self/exe" is used
  // as it stands.
  const int rc = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end. While it is open the pipe never reports end of file,
  // and read_output() with all == true would wait until its limit even after the child has gone.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return {};
  }
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's output until it closes (all == true) or a first line arrives, within limit.
std::optional<std::string> read_output(int fd, std::chrono::milliseconds limit, bool all) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (!all && text.find('\n') != std::string::npos) return text;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // nullopt means that time ran out; text read so far is dropped. End of file returns the text
    // instead, possibly empty, even when no full line arrived.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll() are treated alike: the loop goes round and the deadline
    // is checked again with the time that is left.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Ends the process and reaps it, then closes the pipe. A child that has already exited remains a
// zombie until waitpid(), so its pid cannot have passed to another process. The reset at the end
// makes a second call do nothing. The wait has no limit and relies on the child ending on SIGTERM.
void stop(Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
  }
  if (child.out >= 0) close(child.out);
  child = {};
}

struct ProbeLine {
  std::string op;
  long ms = 0;
  bool ok = false;
  std::string value;
  std::string error;
};

// Runs the operations in a fresh copy of this executable against the given bus and returns one
// entry per printed line. Each failure to start, or to finish within 30 seconds, is recorded as a
// test failure and gives an empty list, so callers check the number of lines before they index
// into it.
std::vector<ProbeLine> probe(const std::string& bus, const std::string& operations,
                             std::map<std::string, std::string> env = {}) {
  env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  env["VARNOCK_SECRET_PROBE"] = operations;
  // This link names the running test binary itself. The new process finds VARNOCK_SECRET_PROBE in
  // its environment, and ProbeEnvironment turns it into a probe.
  Child child = spawn({"/proc/self/exe"}, env);
  EXPECT_GT(child.pid, 0) << "cannot start the probe";
  if (child.pid <= 0) return {};
  const auto output = read_output(child.out, std::chrono::seconds(30), /*all=*/true);
  EXPECT_TRUE(output.has_value()) << "the probe hung: a secret store call did not return";
  stop(child);
  std::vector<ProbeLine> lines;
  std::istringstream text(output.value_or(""));
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("probe\t", 0) != 0) continue;  // the test framework's own banner
    ProbeLine parsed;
    // Skips the six characters of "probe" and its tab; the remaining five fields are read in the
    // order run_probe() prints them.
    std::istringstream fields(line.substr(6));
    std::string ms, ok;
    std::getline(fields, parsed.op, '\t');
    std::getline(fields, ms, '\t');
    std::getline(fields, ok, '\t');
    std::getline(fields, parsed.value, '\t');
    // The last field takes the rest of the line.
    std::getline(fields, parsed.error);
    parsed.ms = std::stol(ms);
    parsed.ok = ok == "1";
    lines.push_back(parsed);
  }
  return lines;
}

// A private message bus with no service files, so nothing is started on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    test::write_file(config,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:path=" +
                         (dir / "bus").string() +
                         "</listen>\n"
                         "  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n"
                         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n"
                         "    <allow own=\"*\"/>\n"
                         "  </policy>\n"
                         "</busconfig>\n");
    // --nofork keeps the daemon in the spawned process, so daemon_.pid is the process to stop. The
    // address is printed on descriptor 1, the pipe; that first line also shows that the bus is
    // ready for connections.
    daemon_ = spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()}, {});
    const auto line =
        daemon_.pid > 0 ? read_output(daemon_.out, std::chrono::seconds(10), false) : std::nullopt;
    // Without a line within 10 seconds the address stays empty, which the tests check right after
    // construction.
    if (line) address_ = line->substr(0, line->find('\n'));
  }
  ~PrivateBus() { stop(daemon_); }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

// Owns org.freedesktop.secrets on a bus and swallows every call: the connection is accepted, no
// answer ever comes.
class SilentSecretService {
 public:
  // Opens a connection of its own by address instead of the shared session one, so this process's
  // real session bus is untouched. GDBus serves the connection from a worker thread, hence the
  // filter works although the tests run no main loop.
  explicit SilentSecretService(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << "cannot connect to the private bus: " << (error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "cannot own org.freedesktop.secrets: " << (error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Stays false after a failed connection or request, so owned() covers all ways the setup can
    // go wrong.
    owned_ = result == 1;  // primary owner
    g_dbus_connection_add_filter(connection_, swallow_calls, nullptr, nullptr);
  }
  // Closing the connection also gives up the bus name.
  ~SilentSecretService() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  bool owned() const { return owned_; }

 private:
  // The filter owns the message it is handed; dropping one means releasing it and returning null.
  // GDBus then never sees the call and does not send its usual unknown-method error, which would
  // count as an answer. Replies and signals pass through unchanged.
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

// The keyring outlives a test run, so names must not repeat: the pid separates processes running
// at the same time, the clock value separates calls and later runs.
std::string unique_entry(const std::string& what) {
  return "test-" + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(Clock::now().time_since_epoch().count());
}

// Returns what the command wrote to its standard output, line breaks included. The exit status is
// ignored, so a failing command shows up only through its output.
std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// ---- the real keyring of the test session ----

TEST(LibsecretStore, KeepsTheTokenInTheSessionKeyring) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "run inside ./dev session: it provides a session bus with gnome-keyring";
  const std::string entry = unique_entry("roundtrip");
  LibsecretStore store(entry);
  // Its name starts with the whole of the first entry's name, so a lookup that matched only a
  // prefix would mix the two up.
  LibsecretStore neighbour(entry + "-other");

  const SecretLookup empty = store.get_device_token();
  // A missing entry is a successful lookup without a value, not an error.
  ASSERT_TRUE(empty.ok()) << empty.error;
  EXPECT_EQ(empty.value, std::nullopt);

  // Holds a two-byte and a four-byte UTF-8 sequence, so the token must survive both the store and
  // the tool as raw bytes.
  const std::string token = "tok-\xC3\xA9-\xF0\x9F\x8E\xAE-42";
  ASSERT_TRUE(store.set_device_token(token).ok());
  ASSERT_TRUE(neighbour.set_device_token("other").ok());
  EXPECT_EQ(store.get_device_token().value, token);
  EXPECT_EQ(neighbour.get_device_token().value, "other");

  // Another client of the same service sees the entry under the application's schema.
  EXPECT_EQ(run_tool("secret-tool lookup xdg:schema app.varnock.Desktop entry '" + entry + "'"), token);

  ASSERT_TRUE(store.set_device_token("replaced").ok());
  EXPECT_EQ(store.get_device_token().value, "replaced");
  // Counts the label lines, one for each item found. grep ends its count with a line break, hence
  // "1\n".
  EXPECT_EQ(run_tool("secret-tool search --all entry '" + entry + "' 2>/dev/null | grep -c '^label'"), "1\n")
      << "replacing must not add a second entry";

  ASSERT_TRUE(store.remove_device_token().ok());
  const SecretLookup gone = store.get_device_token();
  EXPECT_TRUE(gone.ok()) << gone.error;
  EXPECT_EQ(gone.value, std::nullopt);
  EXPECT_TRUE(store.remove_device_token().ok()) << "removing a missing entry succeeds";
  EXPECT_EQ(neighbour.get_device_token().value, "other");
  ASSERT_TRUE(neighbour.remove_device_token().ok());
}

TEST(LibsecretStore, SettingsMoveAnOldFileTokenIntoTheSessionKeyring) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside ./dev session";
  test::TempDir dir;
  LibsecretStore store(unique_entry("settings"));
  // The file has to exist before the settings are opened, as a token kept in plain text is the
  // starting point of this test.
  test::write_file(dir / "settings.json",
                   R"({"api.device_token": "legacy-token-1", "legal.accepted": true})");
  AppSettings settings(store, dir / "settings.json");
  ASSERT_TRUE(settings.open_status().ok()) << settings.open_status().message();
  EXPECT_EQ(settings.get("api.device_token"), "legacy-token-1");
  // Saves an unrelated setting. The checks below therefore describe the state after opening and
  // one save; they do not tell which of the two moved the token.
  ASSERT_TRUE(settings.set("notifications.sound", true).ok());
  EXPECT_EQ(store.get_device_token().value, "legacy-token-1");
  EXPECT_EQ(test::read_file(dir / "settings.json").find("legacy-token-1"), std::string::npos);
  EXPECT_TRUE(store.remove_device_token().ok());
}

// ---- no Secret Service, and one that never answers ----

TEST(LibsecretStore, WithoutAnyServiceEveryCallFailsQuicklyWithAClearError) {
  test::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_NE(bus.address(), "") << "cannot start a private dbus-daemon";
  // Two ways to have no service: a bus on which nobody owns the name, and an address whose socket
  // does not exist, so that even connecting fails.
  for (const std::string& address :
       {bus.address(), std::string("unix:path=") + (dir / "no-bus-here").string()}) {
    const auto lines = probe(address, "get;set=abc;remove");
    ASSERT_EQ(lines.size(), 3u) << address;
    for (const auto& line : lines) {
      EXPECT_FALSE(line.ok) << line.op << " on " << address;
      EXPECT_NE(line.error.find("Secret Service"), std::string::npos) << line.error;
      EXPECT_EQ(line.value, "-");
      EXPECT_LT(line.ms, 4000) << line.op;
    }
  }
}

TEST(LibsecretStore, AServiceThatNeverAnswersTimesOutInsteadOfHanging) {
  test::TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_NE(bus.address(), "") << "cannot start a private dbus-daemon";
  // Declared after the bus and so destroyed before it: the connection closes while the daemon is
  // still running.
  SilentSecretService silent(bus.address());
  ASSERT_TRUE(silent.owned());

  const auto start = Clock::now();
  const auto lines = probe(bus.address(), "get;set=abc;remove");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_FALSE(line.ok) << line.op;
    EXPECT_NE(line.error.find("did not answer within 2 seconds"), std::string::npos) << line.error;
    // The lower bound shows that the call really waited for an answer instead of failing at once
    // for another reason; the upper one allows 2.5 seconds beyond the limit of 2.
    EXPECT_GE(line.ms, 1500) << line.op;
    EXPECT_LT(line.ms, 4500) << line.op;
  }
  // Three operations of at most 4.5 seconds make 13.5; the rest is room for starting the probe.
  EXPECT_LT(elapsed_ms(start), 20000);
}

TEST(LibsecretStore, SettingsWithoutAReachableStoreWriteTheFileButNeverTheToken) {
  for (const bool silent_service : {false, true}) {
    test::TempDir dir;
    PrivateBus bus(dir.path());
    ASSERT_NE(bus.address(), "");
    // Filled only in the second round. Being declared after the bus, it is also destroyed before
    // the bus.
    std::optional<SilentSecretService> silent;
    if (silent_service) silent.emplace(bus.address());
    // Keeps the settings apart from the bus's configuration and socket, which lie in the directory
    // above.
    fs::create_directory(dir / "data");

    const auto lines =
        probe(bus.address(), "settings=secret-token-77", {{"VARNOCK_PROBE_DIR", (dir / "data").string()}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ok) << "the settings file must still be written";
    EXPECT_EQ(lines[0].value, "open-failed");
    EXPECT_NE(lines[0].error, "") << "the caller must learn that the token was not kept";
    // With a silent service both opening and saving may wait out the 2-second limit, about 4
    // seconds together, so the tighter bound would fail.
    EXPECT_LT(lines[0].ms, silent_service ? 7000 : 4000);

    const std::string written = test::read_file(dir / "data/settings.json");
    EXPECT_EQ(nlohmann::json::parse(written)["legal.accepted"], true);
    EXPECT_EQ(written.find("secret-token-77"), std::string::npos);
    // Searches the whole directory and not just settings.json, so a token left in a temporary or
    // backup copy would be found as well.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Passes over the bus socket, which cannot be read like a file.
      if (entry.is_regular_file()) {
        EXPECT_EQ(test::read_file(entry.path()).find("secret-token-77"), std::string::npos) << entry.path();
      }
    }
  }
}

// ---- the in-memory store for other tests ----

TEST(MemorySecretStore, BehavesLikeAStoreAndCanBeMadeUnavailable) {
  MemorySecretStore store;
  EXPECT_EQ(store.get_device_token().value, std::nullopt);
  ASSERT_TRUE(store.set_device_token("t").ok());
  EXPECT_EQ(store.get_device_token().value, "t");
  store.make_unavailable("gone");
  EXPECT_EQ(store.get_device_token().error, "gone");
  EXPECT_FALSE(store.set_device_token("u").ok());
  EXPECT_FALSE(store.remove_device_token().ok());
  // stored() still answers while the store is unavailable. It shows that the refused set and
  // remove left the old token in place, so failure does not mean a partial change.
  EXPECT_EQ(store.stored(), "t");
  store.make_available();
  ASSERT_TRUE(store.remove_device_token().ok());
  EXPECT_EQ(store.get_device_token().value, std::nullopt);
}

}  // namespace
}  // namespace varnock
