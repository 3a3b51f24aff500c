// The stored files under real faults: a save killed part-way, a file system that is full, and a
// data directory that turns into a file while the program runs. Each fault is made for real; a
// test that cannot make its fault fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/game_profiles.h"
#include "storage/settings.h"
#include "support/fake_clock.h"
#include "support/fault_vfs.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::read_file;

constexpr double T0 = 1714566896.0;  // 2024-05-01T12:34:56+00:00

// Files in dir whose names start with prefix.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

GameProfile test_profile(int minimum_confidence) {
  GameProfile p;
  p.game_name = "Kill Test";
  p.supported_scan_zones = {"kill_feed", "scoreboard"};
  p.default_keywords_to_ignore = {"eliminated", "knocked"};
  p.username_patterns = {R"([\w][\w_.-]{2,31})"};
  p.common_feed_phrases = {"eliminated"};
  p.minimum_confidence = minimum_confidence;
  return p;
}

// ---- a save killed part-way ----

// One stored file and how to save each of its two contents.
struct KilledWriter {
  const char* name;
  fs::path file;
  // Runs in the child: saves content 0 and 1 in turn for ever, counting finished saves; writes
  // a byte to ready as it starts its first save.
  std::function<void(std::atomic<long>& saves, int ready)> save_forever;
  // Saves content `which` in this process.
  std::function<void(int which)> save_once;
};

void kill_repeatedly(const KilledWriter& writer, int kills) {
  SCOPED_TRACE(writer.name);
  writer.save_once(1);
  const std::string one = read_file(writer.file);
  writer.save_once(0);
  const std::string zero = read_file(writer.file);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(zero, one);
  ASSERT_TRUE(parse_json(zero) && parse_json(one));

  auto* saves = static_cast<std::atomic<long>*>(
      mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(saves, MAP_FAILED);
  new (saves) std::atomic<long>(0);

  const std::string temp_prefix = writer.file.filename().string() + ".tmp-";
  // Kills at random points from the start of the first save up to a couple of saves later. A
  // save flushes to disk, so how long one takes depends on the machine and its load: it is
  // measured again every few kills.
  const auto save_time_us = [&] {
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      writer.save_once(i % 2);
      took.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  };
  int longest_delay_us = 0;
  std::mt19937 random(20261215);
  int torn_saves = 0;  // kills that left a temporary file, i.e. landed inside a save
  // A forked child under a sanitizer on a loaded machine may need far longer than a save in this
  // process: when a whole round of kills came before any save began or ended, the range doubles.
  int stretch = 1;
  long saves_at_round = 0;
  int torn_at_round = 0;
  for (int k = 0; k < kills; ++k) {
    if (k % 20 == 0) {
      if (k > 0 && saves->load() == saves_at_round && torn_saves == torn_at_round)
        stretch = std::min(stretch * 2, 256);
      saves_at_round = saves->load();
      torn_at_round = torn_saves;
      longest_delay_us = stretch * std::max(5000, static_cast<int>(2.5 * save_time_us()));
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      writer.save_forever(*saves, ready[1]);
      _exit(0);
    }
    // The delay counts from the child's first save, not from a fork that a busy machine may
    // take long to schedule.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the saving child did not start";
    close(ready[0]);
    usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, longest_delay_us)(random)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own";

    const std::string now = read_file(writer.file);
    ASSERT_TRUE(now == zero || now == one) << "kill " << k << " left a torn file:\n" << now;
    // Every save removes the leftovers of earlier killed writers, so at most the last one's stays.
    const auto leftovers = files_starting(writer.file.parent_path(), temp_prefix);
    ASSERT_LE(leftovers.size(), 1u) << "temporary files pile up after kill " << k;
    torn_saves += leftovers.empty() ? 0 : 1;
  }
  std::printf("%-10s %d kills at 0-%d us (last range), %ld finished saves, %d kills inside a save\n",
              writer.name, kills, longest_delay_us, saves->load(), torn_saves);
  EXPECT_GT(saves->load(), 0) << "no child finished a save: no kill came between saves";
  EXPECT_GT(torn_saves, 0) << "no kill landed inside a save";
  munmap(saves, sizeof(std::atomic<long>));

  writer.save_once(1);
  EXPECT_EQ(read_file(writer.file), one);
  EXPECT_TRUE(files_starting(writer.file.parent_path(), temp_prefix).empty());
}

TEST(KilledSave, LeavesTheOldOrTheNewFileAndNoPileOfTemporaryFiles) {
  test::TempDir dir;
  const fs::path settings_path = dir / "data/settings.json";
  const fs::path profiles = dir / "profiles";
  const auto settings_value = [](int which) { return which ? "/tmp/shots-one" : "/tmp/shots-zero"; };
  // No device token anywhere, so the memory store is never asked to change and no secret
  // service is needed.
  const KilledWriter writers[] = {
      {"settings", settings_path,
       [&](std::atomic<long>& saves, int ready) {
         MemorySecretStore store;
         AppSettings settings(store, settings_path);
         if (write(ready, "r", 1) != 1) _exit(3);
         for (int i = 0;; ++i) {
           if (settings.set("capture.debug_dir", settings_value(i % 2)).ok()) ++saves;
         }
       },
       [&](int which) {
         MemorySecretStore store;
         AppSettings settings(store, settings_path);
         ASSERT_TRUE(settings.set("capture.debug_dir", settings_value(which)).ok());
       }},
      {"profile", profiles / "kill_test.json",
       [&](std::atomic<long>& saves, int ready) {
         if (write(ready, "r", 1) != 1) _exit(3);
         for (int i = 0;; ++i) {
           if (save_profile(test_profile(i % 2 ? 80 : 70), profiles).ok()) ++saves;
         }
       },
       [&](int which) { ASSERT_TRUE(save_profile(test_profile(which ? 80 : 70), profiles).ok()); }},
  };
  for (const auto& writer : writers) kill_repeatedly(writer, 200);
}

// ---- a full file system ----

// A small tmpfs of its own, mounted in a private mount namespace of this test process so that
// nothing stays mounted whatever happens to the process.
class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "cannot make a private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0)
        << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Writes a filler file until the file system refuses more.
  void fill() {
    const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    int err = 0;
    for (;;) {
      const ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        err = errno;
        break;
      }
    }
    close(fd);
    ASSERT_EQ(err, ENOSPC) << std::strerror(err);
  }
  void free_space() { fs::remove(dir_ / "filler"); }

  test::TempDir dir_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, SavesFailWithAnErrorAndLeaveTheOldFiles) {
  const fs::path data = dir_ / "data";
  MemorySecretStore store;
  AppSettings settings(store, data / "settings.json");
  ASSERT_TRUE(settings.set("capture.debug_dir", "/tmp/old").ok());
  ASSERT_TRUE(save_profile(test_profile(70), data / "profiles").ok());
  test::FakeClock clock(T0);
  VarnockDB db(data / "varnock.sqlite", clock.clock());
  const RowId ghost = db.save_detection("Ghost_Rider", "Fortnite", "kill_feed", "Ghost_Rider", 80);
  db.set_setting("ui.theme", "dark");

  const std::string settings_before = read_file(data / "settings.json");
  const std::string profile_before = read_file(data / "profiles/kill_test.json");
  const std::string db_before = test::dump_database(data / "varnock.sqlite");
  fill();

  const SettingsStatus saved = settings.set("capture.debug_dir", "/tmp/new" + std::string(20000, 'x'));
  EXPECT_NE(saved.error, "") << "saving on a full disk reported success";
  EXPECT_EQ(read_file(data / "settings.json"), settings_before);
  EXPECT_TRUE(parse_json(read_file(data / "settings.json")));

  // The profile grows by more than the page its file already holds.
  GameProfile bigger = test_profile(80);
  bigger.default_keywords_to_ignore.assign(500, "a_long_ignored_word");
  const SavedProfile profile = save_profile(bigger, data / "profiles");
  EXPECT_FALSE(profile.ok()) << "saving a profile on a full disk reported success";
  EXPECT_EQ(read_file(data / "profiles/kill_test.json"), profile_before);

  const struct {
    const char* name;
    std::function<void()> write;
  } db_writes[] = {
      {"save_detection",
       [&] { db.save_detection("Newcomer", "Fortnite", "kill_feed", std::string(8000, 'n'), 50); }},
      {"set_setting", [&] { db.set_setting("big", std::string(20000, 's')); }},
      {"delete_player", [&] { db.delete_player(ghost); }},
      {"delete_all_history", [&] { db.delete_all_history(); }},
  };
  for (const auto& w : db_writes) {
    EXPECT_THROW(w.write(), DatabaseError) << w.name << " on a full disk reported success";
    EXPECT_EQ(test::dump_database(data / "varnock.sqlite"), db_before) << w.name;
  }
  for (const char* dir : {"data", "data/profiles"}) {
    EXPECT_TRUE(files_starting(dir_ / dir, "settings.json.tmp-").empty());
    EXPECT_TRUE(files_starting(dir_ / dir, "kill_test.json.tmp-").empty());
  }

  // Once there is room again, the same objects save.
  free_space();
  EXPECT_TRUE(settings.set("capture.debug_dir", "/tmp/new").ok());
  EXPECT_EQ(parse_json(read_file(data / "settings.json"))->at("capture.debug_dir"), "/tmp/new");
  EXPECT_TRUE(save_profile(bigger, data / "profiles").ok());
  db.save_detection("Newcomer", "Fortnite", "kill_feed", "Newcomer", 50);
  EXPECT_TRUE(db.find_player_by_normalized("newcomer").has_value());
}

// ---- the data directory replaced while the program runs ----

// The settings and profiles are written by path and fail; the open database keeps writing to the
// file it has open (its write-ahead log is open too), wherever that went: nothing is lost.
TEST(DataDirectoryReplacedByAFile, LaterSavesFailAndEarlierDataSurvivesWhereItWent) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path moved = dir / "moved";
  MemorySecretStore store;
  AppSettings settings(store, data / "settings.json");
  ASSERT_TRUE(settings.set("capture.debug_dir", "/tmp/old").ok());
  ASSERT_TRUE(save_profile(test_profile(70), data / "profiles").ok());
  test::FakeClock clock(T0);
  VarnockDB db(data / "varnock.sqlite", clock.clock());
  db.save_detection("Ghost_Rider", "Fortnite", "kill_feed", "Ghost_Rider", 80);
  const std::string settings_before = read_file(data / "settings.json");
  const std::string profile_before = read_file(data / "profiles/kill_test.json");

  fs::rename(data, moved);
  test::write_file(data, "not a directory any more");

  db.save_detection("Newcomer", "Fortnite", "kill_feed", "Newcomer", 50);
  EXPECT_NE(settings.set("capture.debug_dir", "/tmp/new").error, "");
  EXPECT_FALSE(save_profile(test_profile(80), data / "profiles").ok());

  EXPECT_EQ(read_file(data), "not a directory any more");
  EXPECT_EQ(read_file(moved / "settings.json"), settings_before);
  EXPECT_EQ(read_file(moved / "profiles/kill_test.json"), profile_before);
  db.close();
  VarnockDB reopened(moved / "varnock.sqlite");
  EXPECT_TRUE(reopened.find_player_by_normalized("ghostrider").has_value());
  EXPECT_TRUE(reopened.find_player_by_normalized("newcomer").has_value());
}

}  // namespace
}  // namespace varnock
