#include "platform/window_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/private_display.h"

namespace varnock::platform {
namespace {

using namespace std::chrono_literals;
// A private server for each test: the session's display is shared with tests running in parallel,
// and a window manager started there would rearrange their windows.
using test::PrivateDisplay;

pid_t spawn(const std::vector<std::string>& args, const std::string& display) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class Client {
 public:
  explicit Client(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~Client() { xcb_disconnect(connection_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return xcb_connection_has_error(connection_) == 0; }
  xcb_connection_t* get() const { return connection_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_NONE;
  }

  struct WindowPlan {
    int x, y, width, height;
    std::uint32_t colour;
    std::string net_wm_name;  // UTF-8 title
    std::string wm_name;      // Latin-1 title
    bool map = true;
    bool override_redirect = false;
  };

  xcb_window_t create(const WindowPlan& plan) {
    const xcb_window_t w = xcb_generate_id(connection_);
    const std::uint32_t values[] = {plan.colour, plan.override_redirect ? 1u : 0u};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, root(), static_cast<int16_t>(plan.x),
                      static_cast<int16_t>(plan.y), static_cast<uint16_t>(plan.width),
                      static_cast<uint16_t>(plan.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (!plan.net_wm_name.empty()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          plan.net_wm_name.size(), plan.net_wm_name.data());
    }
    if (!plan.wm_name.empty()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          plan.wm_name.size(), plan.wm_name.data());
    }
    // The user asked for this place: a window manager keeps it instead of choosing its own.
    xcb_size_hints_t hints{};
    xcb_icccm_size_hints_set_position(&hints, 1, plan.x, plan.y);
    xcb_icccm_size_hints_set_size(&hints, 1, plan.width, plan.height);
    xcb_icccm_set_wm_normal_hints(connection_, w, &hints);
    if (plan.map) xcb_map_window(connection_, w);
    xcb_flush(connection_);
    return w;
  }

  // The colour of one root pixel, as 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(),
                                          static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
                            nullptr),
        &std::free);
    if (!reply) return 0xFFFFFFFF;
    std::uint32_t value;
    std::memcpy(&value, xcb_get_image_data(reply.get()), 4);
    return value & 0xFFFFFF;
  }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

std::vector<std::string> titles(const std::vector<TopLevelWindow>& windows) {
  std::vector<std::string> out;
  for (const auto& w : windows) out.push_back(w.title);
  return out;
}

TEST(WindowList, WithoutAWindowManagerTheViewableNamedChildrenOfTheRootAreListed) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());

  client.create({100, 80, 300, 200, 0xC03020, "Alpha Feed", "Alpha Feed"});
  client.create({10, 20, 50, 40, 0x102030, "", ""});                            // untitled
  client.create({500, 300, 120, 90, 0x00FF00, "", "Caf\xe9 Lobby"});            // WM_NAME only, Latin-1
  client.create({600, 400, 80, 60, 0x0000FF, "Hidden Scoreboard", "", false});  // never mapped
  client.create({700, 50, 90, 30, 0xFFFF00, "Tooltip", "", true, true});        // override-redirect
  client.create({-40, 700, 200, 150, 0x3050A0, "Zoë \xe2\x80\x94 Kill Feed", "Zoe"});  // UTF-8 wins

  std::vector<TopLevelWindow> windows;
  ASSERT_TRUE(wait_until([&] {
    windows = list_top_level_windows(display.name().c_str());
    return windows.size() >= 3;
  }));
  const std::vector<TopLevelWindow> expected = {
      {"Alpha Feed", 100, 80, 300, 200},
      {"Caf\xc3\xa9 Lobby", 500, 300, 120, 90},
      {"Zoë — Kill Feed", -40, 700, 200, 150},
  };
  EXPECT_EQ(windows, expected) << ::testing::PrintToString(titles(windows));
}

TEST(WindowList, UnderAReparentingWindowManagerClientsComeInItsOrderWithRootCoordinates) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());
  // The windows exist before the manager starts, which then takes every one over (a window mapped
  // while it is still starting up may slip past it). It lists its clients in the order it took them.
  client.create({400, 300, 320, 180, 0x2060C0, "Second Stream Preview", ""});
  client.create({60, 90, 240, 120, 0xC03020, "First Kill Feed", ""});
  const pid_t openbox = spawn({"openbox", "--sm-disable"}, display.name());
  struct StopOpenbox {
    pid_t pid;
    ~StopOpenbox() { stop(pid); }
  } stop_openbox{openbox};

  const xcb_atom_t client_list = client.atom("_NET_CLIENT_LIST");
  ASSERT_TRUE(wait_until([&] {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            client.get(),
            xcb_get_property(client.get(), 0, client.root(), client_list, XCB_ATOM_WINDOW, 0, 16), nullptr),
        &std::free);
    return reply && xcb_get_property_value_length(reply.get()) == 8;
  })) << "openbox did not take the windows over";

  // Under the manager the root's children are untitled frames: only the client list finds them.
  const std::vector<TopLevelWindow> windows = list_top_level_windows(display.name().c_str());
  ASSERT_EQ(titles(windows), (std::vector<std::string>{"Second Stream Preview", "First Kill Feed"}));

  const std::uint32_t colours[] = {0x2060C0, 0xC03020};
  const std::pair<int, int> sizes[] = {{320, 180}, {240, 120}};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const TopLevelWindow& w = windows[i];
    EXPECT_EQ(std::make_pair(w.width, w.height), sizes[i]) << w.title;
    // The client sits inside its frame: relative to the frame it would be near (0, 0); in root
    // coordinates its corners show its own colour, and just outside them the frame's.
    ASSERT_TRUE(wait_until([&] { return client.pixel(w.x, w.y) == colours[i]; }, 3000ms)) << w.title;
    EXPECT_EQ(client.pixel(w.x + w.width - 1, w.y + w.height - 1), colours[i]) << w.title;
    EXPECT_NE(client.pixel(w.x, w.y - 1), colours[i]) << w.title;
    EXPECT_NE(client.pixel(w.x - 1, w.y), colours[i]) << w.title;
  }
}

TEST(WindowList, NoDisplayMeansNoWindows) {
  EXPECT_TRUE(list_top_level_windows(":65000").empty());
  EXPECT_TRUE(list_top_level_windows("not a display").empty());
}

}  // namespace
}  // namespace varnock::platform
