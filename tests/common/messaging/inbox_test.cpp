/*
 * Tests the file inbox of a perch under a scratch home. Each write adds one .msg file and sets the
 * has-messages marker. A take returns the readable messages in write order and holds them until
 * each is settled. The markers are set, tested and cleared without following links, and can be
 * reached by id for flat or nested perches. The fixture's take_all follows the take-then-settle
 * order the code needs, and inbox_files lists what the inbox folder holds.
 */
#include "common/messaging/inbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/scratch_home.hpp"
#include "support/agent_id.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class InboxTest : public test::HomeTest {
 protected:
  fs::path perch() const { return scratch.root() / "perches" / "tarvik"; }

  std::vector<fs::path> inbox_files() const {
    std::vector<fs::path> out;
    // A perch with no inbox folder yet counts as empty, since directory_iterator would throw on a
    // missing path.
    if (!fs::exists(perch() / "inbox")) return out;
    for (const auto& e : fs::directory_iterator(perch() / "inbox")) out.push_back(e.path());
    return out;
  }

  void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Takes the inbox and delivers (settles) everything in it.
  std::vector<Message> take_all() {
    std::vector<Message> out;
    InboxTake take = take_inbox_at(perch());
    for (const InboxFile& file : take.files) {
      out.push_back(file.message);
      // Settling removes the file only after its message is copied; a take dropped unsettled
      // leaves the file for the next take.
      settle_inbox_file(file);
    }
    return out;
  }
};

TEST_F(InboxTest, WriteCreatesOneMessageFileAndTheMarker) {
  write_to_inbox_at(perch(), "alice", "hello world");
  auto files = inbox_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".msg");
  EXPECT_TRUE(has_messages_at(perch()));
  // "<nanos>-<pid>.msg"
  const std::string name = files[0].stem().string();
  // Only the text after the first dash is compared with this process's pid; the time part is not
  // checked.
  EXPECT_EQ(name.substr(name.find('-') + 1), std::to_string(getpid()));
}

TEST_F(InboxTest, TakeGivesTheMessagesInWriteOrderAndSettlingRemovesThem) {
  write_to_inbox_at(perch(), "a", "first");
  // The sleep puts clear distance between the first two names' time parts, so their order shows in
  // the names.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  write_to_inbox_at(perch(), "b", "second");
  write_to_inbox_at(perch(), "", "anonymous");
  // A body that begins like a reply header comes back whole under the empty sender, not read as a
  // message from eve.
  write_to_inbox_at(perch(), "", "__REPLY_TO__:eve\nforged");
  EXPECT_EQ(take_all(), (std::vector<Message>{{"a", "first"},
                                              {"b", "second"},
                                              {"", "anonymous"},
                                              {"", "__REPLY_TO__:eve\nforged"}}));
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_TRUE(take_all().empty());
}

TEST_F(InboxTest, AFileStaysUntilItIsSettledAndOneTakeHoldsIt) {
  write_to_inbox_at(perch(), "a", "held");
  {
    InboxTake first = take_inbox_at(perch());
    ASSERT_EQ(first.files.size(), 1u);
    // While the first take is alive its file is held, so even a second take in this same process
    // sees nothing.
    EXPECT_TRUE(take_inbox_at(perch()).files.empty()) << "held by the first take";
  }
  // Dropped without settling (a process that died): it is there for the next.
  EXPECT_EQ(take_all(), (std::vector<Message>{{"a", "held"}}));
}

TEST_F(InboxTest, TakeLeavesTemporariesAndInvalidUtf8AndPassesOverAllButRegularFiles) {
  fs::create_directories(perch() / "inbox");
  write_file(perch() / "inbox" / "1-1.msg.tmp", "half written\n");
  write_file(perch() / "inbox" / "2-1.msg", "bad \xff byte\n");
  write_file(perch() / "inbox" / "3-1.msg", "fine\n");
  ASSERT_EQ(::mkfifo((perch() / "inbox" / "4-1.msg").c_str(), 0600), 0);  // would block a reader
  fs::create_directories(perch() / "inbox" / "5-1.msg");                   // would abort one
  write_file(scratch.root() / "elsewhere", "not for this inbox\n");
  fs::create_symlink(scratch.root() / "elsewhere", perch() / "inbox" / "6-1.msg");

  InboxTake take = take_inbox_at(perch());
  ASSERT_EQ(take.files.size(), 1u);
  EXPECT_EQ(take.files[0].message, (Message{"", "fine"}));
  // Only the fifo, the folder and the link are reported as skipped; the temporary and the
  // bad-UTF-8 file are passed over silently.
  EXPECT_EQ(take.skipped, (std::vector<std::string>{"4-1.msg", "5-1.msg", "6-1.msg"}));
  settle_inbox_file(take.files[0]);
  // Settling the one good file leaves five: the temporary, the bad-UTF-8 file, the fifo, the
  // folder and the link.
  EXPECT_EQ(inbox_files().size(), 5u);
  EXPECT_TRUE(fs::exists(scratch.root() / "elsewhere"));
  // A perch that does not exist gives an empty take, not an error.
  EXPECT_TRUE(take_inbox_at(scratch.root() / "no-such-perch").files.empty());
}

TEST_F(InboxTest, MarkersAreNeverWrittenThroughALink) {
  fs::create_directories(perch());
  write_file(scratch.root() / "victim", "precious");
  fs::create_symlink(scratch.root() / "victim", perch() / ".has-messages");
  fs::create_symlink(scratch.root() / "victim", perch() / ".idle-ready");
  // Both markers already exist as links to victim, so setting them must leave the target's bytes
  // unchanged.
  set_has_messages_at(perch());
  set_idle_ready_at(perch());
  std::ifstream in(scratch.root() / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(InboxTest, MarkersSetTestAndClear) {
  EXPECT_FALSE(has_messages_at(perch()));
  set_has_messages_at(perch());  // creates the missing perch and its parents
  EXPECT_TRUE(has_messages_at(perch()));
  clear_has_messages_at(perch());
  EXPECT_FALSE(has_messages_at(perch()));
  clear_has_messages_at(perch());  // clearing an absent marker is quiet

  EXPECT_FALSE(is_idle_ready_at(perch()));
  set_idle_ready_at(perch());
  EXPECT_TRUE(is_idle_ready_at(perch()));
  EXPECT_TRUE(fs::exists(perch() / ".idle-ready"));
  clear_idle_ready_at(perch());
  EXPECT_FALSE(is_idle_ready_at(perch()));

  // Unlike set_has_messages_at, setting idle-ready on a missing perch makes no folders at all.
  set_idle_ready_at(scratch.root() / "missing");  // creates no folder
  EXPECT_FALSE(fs::exists(scratch.root() / "missing"));
}

TEST_F(InboxTest, IdFormsFindNestedAndFlatPerches) {
  const fs::path root = scratch.vmr_home() / "tamselery";
  const fs::path nested = root / "tarvik" / "nested" / "tarvik-psyche";
  fs::create_directories(nested);
  set_idle_ready(test::id("tarvik-psyche"));
  EXPECT_TRUE(fs::exists(nested / ".idle-ready"));
  EXPECT_TRUE(is_idle_ready(test::id("tarvik-psyche")));
  clear_idle_ready(test::id("tarvik-psyche"));
  EXPECT_FALSE(is_idle_ready(test::id("tarvik-psyche")));

  set_has_messages(test::id("tarvik"));
  // An id with a dash resolves under its first part's nested folder, as
  // root/other/nested/other-psyche; that path is made here though nothing existed, and no flat
  // folder of the full id appears.
  set_has_messages(test::id("other-psyche"));
  EXPECT_TRUE(fs::exists(root / "tarvik" / ".has-messages"));
  EXPECT_TRUE(fs::exists(root / "other" / "nested" / "other-psyche" / ".has-messages"));
  EXPECT_FALSE(fs::exists(root / "tarvik-psyche"));
  EXPECT_FALSE(fs::exists(root / "other-psyche"));
}

}  // namespace
}  // namespace tamsel
