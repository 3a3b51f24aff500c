/*
 * Runs the window listing and the stacking reader against windows the tests create themselves, so
 * titles, rectangles and order are known in advance. Client is the tests' own X connection: it
 * creates and raises windows and reads back geometry and pixels as an independent measure.
 * list_top_level_windows is called with a display name, while WindowStackReader works on Client's
 * connection. Both are tried on a bare server and under openbox, which acts in its own time, so
 * those tests poll with wait_until. Locals are destroyed in reverse order, which ends the manager
 * and the client before the server.
 */
#include "platform/window_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/private_display.h"

namespace varnock::platform {

// GoogleTest finds this overload through the namespace of its argument, so it has to stand outside
// the unnamed namespace below. Without it a failed comparison would print raw bytes.
void PrintTo(const StackedWindow& w, std::ostream* out) {
  *out << "{window " << w.window << ", client " << w.client << ", " << w.x << "," << w.y << " " << w.width
       << "x" << w.height << (w.viewable ? ", viewable}" : ", hidden}");
}

namespace {

using namespace std::chrono_literals;
// A private server for each test: the session's display is shared with tests running in parallel,
// and a window manager started there would rearrange their windows.
using test::PrivateDisplay;

// Returns -1 if the fork fails, which stop() ignores. A program that cannot be started shows only
// as exit status 127 of the child, so callers notice it when the effect they wait for does not
// come.
pid_t spawn(const std::vector<std::string>& args, const std::string& display) {
  const pid_t pid = fork();
  if (pid == 0) {
    // All three standard streams go to the null device, which keeps the program's messages out of
    // the test output.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Set after the fork, so only the child's environment changes and the tests keep their own
    // display.
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp() failed. _exit() avoids running the parent's exit handlers and
    // flushing its copied output buffers a second time.
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // The guard matters: kill() with -1 would signal every process it is allowed to reach, and with
  // 0 the whole process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Tests the condition at once and then about every 20 ms. The final call after the limit catches a
// condition that came true during the last sleep, so a late wake-up alone does not fail a test.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Owns one X connection. Requests are only queued by xcb, so the methods that change windows end
// with a flush; the ones that ask for something wait for the reply. Copying is disabled because
// two destructors would disconnect the same connection.
class Client {
 public:
  explicit Client(const std::string& display) {
    // xcb_connect() returns a connection object even on failure and records the error in it, which
    // is why the tests check ok() before they use the client.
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
    // Replies from xcb are allocated with malloc and belong to the caller, hence the unique_ptr
    // with free here and below. The 0 asks the server to create the atom if it does not exist yet,
    // so a property name can be used before anyone else has used it.
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_NONE;
  }

  // The tests fill this by position, so the order of the fields is part of its use: a new field
  // belongs at the end. Width and height are those of the inside, without the border.
  struct WindowPlan {
    int x, y, width, height;
    std::uint32_t colour;
    std::string net_wm_name;  // UTF-8 title
    std::string wm_name;      // Latin-1 title
    bool map = true;
    bool override_redirect = false;
    int border = 0;
    bool input_only = false;
  };

  // Returns the new window's id, which is chosen on the client side. Errors are not checked here;
  // a rejected request would show up later as a missing window.
  xcb_window_t create(const WindowPlan& plan) {
    const xcb_window_t w = xcb_generate_id(connection_);
    if (plan.input_only) {
      // The protocol demands depth 0 and border 0 for an input-only window and allows it no
      // background, so colour and border of the plan are not used.
      xcb_create_window(connection_, 0, w, root(), static_cast<int16_t>(plan.x), static_cast<int16_t>(plan.y),
                        static_cast<uint16_t>(plan.width), static_cast<uint16_t>(plan.height), 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    } else {
      // The server reads the values in the order of the mask bits, lowest first: background pixel,
      // then override-redirect. Swapping them would give the window a wrong colour and flag.
      const std::uint32_t values[] = {plan.colour, plan.override_redirect ? 1u : 0u};
      xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, root(), static_cast<int16_t>(plan.x),
                        static_cast<int16_t>(plan.y), static_cast<uint16_t>(plan.width),
                        static_cast<uint16_t>(plan.height), static_cast<uint16_t>(plan.border),
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    }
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
    // Mapped last, since a running window manager reads title and size hints when it takes a
    // window over at this point.
    if (plan.map) xcb_map_window(connection_, w);
    // This sends the requests but does not wait for them. Later requests on the same connection
    // are handled after them; a reader on another connection has no such guarantee and must poll.
    xcb_flush(connection_);
    return w;
  }

  // Without a manager the server restacks at once. With one, the request for a managed client is
  // redirected to the manager, which decides and acts later.
  void raise(xcb_window_t w) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(connection_);
  }

  void set_windows(xcb_window_t w, const char* property, const std::vector<xcb_window_t>& windows) {
    // With format 32 the length counts elements and not bytes: two windows are 2, not 8.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, atom(property), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
    xcb_flush(connection_);
  }

  struct Geometry {
    xcb_window_t parent;
    int x, y, width, height;  // outer rectangle in root coordinates
  };
  Geometry geometry(xcb_window_t w) {
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr), &std::free);
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> g(
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, w), nullptr), &std::free);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
        xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, w, root(), 0, 0),
                                        nullptr),
        &std::free);
    // A window that has gone leaves one of the replies null and gives a parent of XCB_NONE and an
    // empty rectangle.
    if (!tree || !g || !origin) return Geometry{XCB_NONE, 0, 0, 0, 0};
    // The translated origin is the corner inside the border, so the border is taken off the
    // position and added twice to the size. A 200x100 window placed at (150, 120) with border 4
    // has its inner corner at (154, 124) and gives (150, 120) and 208x108.
    return Geometry{tree->parent, origin->dst_x - g->border_width, origin->dst_y - g->border_width,
                    g->width + 2 * g->border_width, g->height + 2 * g->border_width};
  }

  // The colour of one root pixel, as 0xRRGGBB.
  std::uint32_t pixel(int x, int y) {
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection_,
                            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(),
                                          static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
                            nullptr),
        &std::free);
    // Cannot be mistaken for a colour, because results below are cut to 24 bits.
    if (!reply) return 0xFFFFFFFF;
    std::uint32_t value;
    // Reads one pixel as four bytes, which needs a server image of 32 bits per pixel in this
    // machine's byte order. The mask then drops the unused top byte.
    std::memcpy(&value, xcb_get_image_data(reply.get()), 4);
    return value & 0xFFFFFF;
  }

 private:
  xcb_connection_t* connection_;
  // Points into the setup data that belongs to the connection, so it is valid only until the
  // disconnect.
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
    // Waits for three windows, not for exactly three: a window listed by mistake ends the wait too
    // and is then caught by the full comparison.
    return windows.size() >= 3;
  }));
  // The order is that of creation, from the bottom up. The position -40 must come back unclipped,
  // and the Latin-1 byte E9 must arrive as the UTF-8 pair C3 A9.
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
  // Ends the manager even when an ASSERT returns from the test early. As it is declared after
  // display, it runs while the server still exists.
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
    // The value length is in bytes: two window ids of 4 bytes each make 8, so both clients are
    // managed by now.
    return reply && xcb_get_property_value_length(reply.get()) == 8;
  })) << "openbox did not take the windows over";

  // Under the manager the root's children are untitled frames: only the client list finds them.
  const std::vector<TopLevelWindow> windows = list_top_level_windows(display.name().c_str());
  // The window created first is titled "Second", so a result sorted by title would fail here.
  ASSERT_EQ(titles(windows), (std::vector<std::string>{"Second Stream Preview", "First Kill Feed"}));

  // Colours and sizes are indexed like the list just checked, in the order of creation.
  const std::uint32_t colours[] = {0x2060C0, 0xC03020};
  const std::pair<int, int> sizes[] = {{320, 180}, {240, 120}};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const TopLevelWindow& w = windows[i];
    EXPECT_EQ(std::make_pair(w.width, w.height), sizes[i]) << w.title;
    // The client sits inside its frame: relative to the frame it would be near (0, 0); in root
    // coordinates its corners show its own colour, and just outside them the frame's.
    ASSERT_TRUE(wait_until([&] { return client.pixel(w.x, w.y) == colours[i]; }, 3000ms)) << w.title;
    // The last pixel that belongs to the client: at width 320 it lies 319 to the right of x.
    // Together with the top left corner it fixes both position and size.
    EXPECT_EQ(client.pixel(w.x + w.width - 1, w.y + w.height - 1), colours[i]) << w.title;
    EXPECT_NE(client.pixel(w.x, w.y - 1), colours[i]) << w.title;
    EXPECT_NE(client.pixel(w.x - 1, w.y), colours[i]) << w.title;
  }
}

std::vector<std::uint32_t> clients_of(const WindowStack& stack) {
  std::vector<std::uint32_t> out;
  for (const auto& w : stack.windows) out.push_back(w.client);
  return out;
}

// The given clients in stacking order: a window manager keeps windows of its own among them.
std::vector<std::uint32_t> order_of(const WindowStack& stack, const std::vector<std::uint32_t>& clients) {
  std::vector<std::uint32_t> out;
  for (const auto& w : stack.windows)
    if (std::find(clients.begin(), clients.end(), w.client) != clients.end()) out.push_back(w.client);
  return out;
}

// Returns once the reader reports the manager as its source, or after the time limit. The outcome
// of the wait is not passed on, and the pid is returned either way so that the caller can stop the
// process; a manager that never took over shows in the caller's own checks.
pid_t start_openbox(Client& client, const std::string& display) {
  const pid_t pid = spawn({"openbox", "--sm-disable"}, display);
  WindowStackReader reader(client.get());
  wait_until([&] {
    const auto stack = reader.read();
    return stack && stack->source == StackingSource::window_manager;
  });
  return pid;
}

TEST(WindowStack, WithoutAWindowManagerTheRootsChildrenComeBottomFirstWithTheirBorders) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());

  const xcb_window_t feed = client.create({100, 80, 300, 200, 0xC03020, "Feed", ""});
  const xcb_window_t bordered = client.create({150, 120, 200, 100, 0x2060C0, "", "", true, false, 4});
  const xcb_window_t hidden = client.create({10, 10, 50, 50, 0x00FF00, "", "", false});
  const xcb_window_t tooltip = client.create({700, 50, 90, 30, 0xFFFF00, "", "", true, true});
  client.create({0, 0, 500, 500, 0, "", "", true, false, 0, true});  // input only: draws nothing
  xcb_flush(client.get());

  // The reader shares the client's connection, so the server has handled the windows created above
  // before it answers, and no polling is needed.
  WindowStackReader reader(client.get());
  std::optional<WindowStack> stack = reader.read();
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->source, StackingSource::window_tree);
  // Unlike the titled list, the stack also holds untitled, hidden and override-redirect windows,
  // with a flag for those not viewable. The input-only window must be absent. The bordered one
  // measures 200 + 2 * 4 = 208 by 100 + 2 * 4 = 108, while its position is the one it was created
  // with.
  const std::vector<StackedWindow> expected = {
      {feed, feed, 100, 80, 300, 200, true},
      {bordered, bordered, 150, 120, 208, 108, true},
      {hidden, hidden, 10, 10, 50, 50, false},
      {tooltip, tooltip, 700, 50, 90, 30, true},
  };
  EXPECT_EQ(stack->windows, expected);

  client.raise(feed);
  stack = reader.read();
  ASSERT_TRUE(stack);
  // Only the raised window moves, to the end of the list, which is the top; the others keep their
  // order.
  EXPECT_EQ(clients_of(*stack), (std::vector<std::uint32_t>{bordered, hidden, tooltip, feed}));
}

TEST(WindowStack, UnderAReparentingWindowManagerClientsComeInItsStackingOrderWithTheirFrames) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());
  const xcb_window_t preview = client.create({400, 300, 320, 180, 0x2060C0, "Stream Preview", ""});
  const xcb_window_t feed = client.create({60, 90, 240, 120, 0xC03020, "Kill Feed", ""});
  // Started after both windows exist, so the manager finds and takes over both. The destructor
  // stops it on every way out of the test.
  struct StopOpenbox {
    pid_t pid;
    ~StopOpenbox() { stop(pid); }
  } openbox{start_openbox(client, display.name())};

  WindowStackReader reader(client.get());
  std::optional<WindowStack> stack;
  // Raising a client goes through the manager; the list follows once it has restacked.
  for (const xcb_window_t top : {preview, feed, preview}) {
    client.raise(top);
    // Bottom first: raising feed must give preview, feed. The sequence goes back to preview at the
    // end, so a list that is merely stuck in one order cannot pass all three rounds.
    const std::vector<std::uint32_t> wanted = {top == feed ? preview : feed, top};
    ASSERT_TRUE(wait_until([&] {
      // Assigned to the outer variable, so the failure message and the checks after the loop see
      // the last stack that was read.
      stack = reader.read();
      return stack && order_of(*stack, {feed, preview}) == wanted;
    })) << "raising "
        << top << ", stacked: " << (stack ? ::testing::PrintToString(stack->windows) : "none");
    EXPECT_EQ(stack->source, StackingSource::window_manager);
  }

  for (const StackedWindow& w : stack->windows) {
    // Skips windows the manager keeps for itself.
    if (w.client != feed && w.client != preview) continue;
    // Each client sits in a frame that is a child of the root; the rectangle is the frame's.
    ASSERT_NE(w.window, w.client);
    // Asks the server directly for both rectangles, so the reader's result is compared with a
    // separate measurement.
    const Client::Geometry frame = client.geometry(w.window);
    const Client::Geometry inner = client.geometry(w.client);
    EXPECT_EQ(frame.parent, client.root());
    EXPECT_EQ((std::vector<int>{w.x, w.y, w.width, w.height}),
              (std::vector<int>{frame.x, frame.y, frame.width, frame.height}));
    EXPECT_TRUE(w.viewable);
    EXPECT_GT(w.height, inner.height) << "the title bar is part of the window";
    // From here on the frame must enclose the client on all four sides; equality is allowed, as a
    // side may have no border.
    EXPECT_LE(w.x, inner.x);
    EXPECT_LE(w.y, inner.y);
    EXPECT_GE(w.x + w.width, inner.x + inner.width);
    EXPECT_GE(w.y + w.height, inner.y + inner.height);
  }

  // A menu or tooltip is no client of the manager, yet shows on top of them all.
  const xcb_window_t tooltip = client.create({100, 100, 90, 30, 0xFFFF00, "", "", true, true});
  ASSERT_TRUE(wait_until([&] {
    stack = reader.read();
    return stack && !stack->windows.empty() && stack->windows.back().client == tooltip;
  }));
  // No frame was put around it, so window and client are the same id and the rectangle is the one
  // requested.
  EXPECT_EQ(stack->windows.back(), (StackedWindow{tooltip, tooltip, 100, 100, 90, 30, true}));
}

TEST(WindowStack, ALeftOverWindowManagerPropertyIsNotTrusted) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());
  const xcb_window_t feed = client.create({100, 80, 300, 200, 0xC03020, "Feed", ""});
  // Exists but is never mapped and carries no property of its own; the second case below names it
  // as the check window.
  const xcb_window_t check = client.create({0, 0, 1, 1, 0, "", "", false});
  const xcb_window_t gone = client.create({0, 0, 1, 1, 0, "", "", false});
  // Leaves an id that no longer belongs to a window, as a manager that has exited would.
  xcb_destroy_window(client.get(), gone);

  struct Case {
    const char* what;
    xcb_window_t named;
    bool names_itself;
  };
  for (const Case& c : {Case{"check window of an exited manager", gone, false},
                        Case{"check window that does not name itself", check, false}}) {
    // By the window manager convention, the root names a check window, and that window must carry
    // the same property naming itself. Neither case meets this: the first window is gone, the
    // second has no such property.
    client.set_windows(client.root(), "_NET_SUPPORTING_WM_CHECK", {c.named});
    // A reader that believed this list would report gone and check and miss feed. The expected
    // answer comes from the window tree instead: feed, then check.
    client.set_windows(client.root(), "_NET_CLIENT_LIST_STACKING", {gone, check});
    WindowStackReader reader(client.get());
    const std::optional<WindowStack> stack = reader.read();
    ASSERT_TRUE(stack) << c.what;
    EXPECT_EQ(stack->source, StackingSource::window_tree) << c.what;
    EXPECT_EQ(clients_of(*stack), (std::vector<std::uint32_t>{feed, check})) << c.what;
  }
}

TEST(WindowStack, AServerThatStopsAnsweringFailsTheReadWhichWorksAgainOnceItAnswers) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Client client(display.name());
  ASSERT_TRUE(client.ok());
  const xcb_window_t feed = client.create({100, 80, 300, 200, 0xC03020, "Feed", ""});
  xcb_flush(client.get());

  // The limit of 200 ms bounds how long one read may wait for the server.
  WindowStackReader warm(client.get(), 200ms);  // its atoms known
  WindowStackReader cold(client.get(), 200ms);  // its first read meets the stopped server
  const std::optional<WindowStack> before = warm.read();
  ASSERT_TRUE(before);
  ASSERT_EQ(clients_of(*before), std::vector<std::uint32_t>{feed});

  // A stopped process keeps its sockets open: requests can still be sent, but no reply and no
  // connection error comes back, so only a time limit can end the read.
  ASSERT_EQ(kill(display.pid(), SIGSTOP), 0);
  // Wakes the server if the test returns early, because a stopped process does not act on SIGTERM
  // until it continues. After the normal resume below, the second signal has no effect.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{display.pid()};
  for (WindowStackReader* reader : {&warm, &cold}) {
    // Runs on a thread of its own so that the test can put a limit on the wait.
    auto read = std::async(std::launch::async, [reader] { return reader->read(); });
    // Far beyond the reader's limit: this only tells a failed read from a hung one.
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the read waits for the stopped server";
    EXPECT_FALSE(read.get());
  }
  kill(display.pid(), SIGCONT);

  // The answers that came late were dropped, not taken for those of the next read.
  for (WindowStackReader* reader : {&warm, &cold}) {
    // The first read after the pause must already be right. With unclaimed late replies still
    // around, a reader that took them for its own would return something else than before.
    const std::optional<WindowStack> after = reader->read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->windows, before->windows);
  }
  // The connection shared with the readers must also still pair Client's requests with their
  // replies.
  EXPECT_EQ(client.pixel(100, 80), 0xC03020u);
}

TEST(WindowList, NoDisplayMeansNoWindows) {
  // A display nobody serves and a name that cannot be parsed both give an empty list, so a caller
  // cannot tell them from a display without windows.
  EXPECT_TRUE(list_top_level_windows(":65000").empty());
  EXPECT_TRUE(list_top_level_windows("not a display").empty());
}

}  // namespace
}  // namespace varnock::platform
