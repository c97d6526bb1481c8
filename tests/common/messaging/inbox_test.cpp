#include "common/messaging/inbox.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/scratch_home.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

class InboxTest : public test::HomeTest {
 protected:
  fs::path perch() const { return scratch.root() / "perches" / "tarvik"; }

  std::vector<fs::path> inbox_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(perch() / "inbox")) return out;
    for (const auto& e : fs::directory_iterator(perch() / "inbox")) out.push_back(e.path());
    return out;
  }

  void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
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
  EXPECT_EQ(name.substr(name.find('-') + 1), std::to_string(getpid()));
}

TEST_F(InboxTest, DrainReturnsTheTextsInWriteOrderAndRemovesThem) {
  write_to_inbox_at(perch(), "a", "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  write_to_inbox_at(perch(), "b", "second");
  write_to_inbox_at(perch(), "", "anonymous");
  EXPECT_EQ(drain_inbox_at(perch()),
            (std::vector<std::string>{"__REPLY_TO__:a\nfirst\n", "__REPLY_TO__:b\nsecond\n",
                                      "anonymous\n"}));
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_TRUE(drain_inbox_at(perch()).empty());
}

TEST_F(InboxTest, DrainLeavesTemporariesAndInvalidUtf8Behind) {
  fs::create_directories(perch() / "inbox");
  write_file(perch() / "inbox" / "1-1.msg.tmp", "half written\n");
  write_file(perch() / "inbox" / "2-1.msg", "bad \xff byte\n");
  write_file(perch() / "inbox" / "3-1.msg", "fine\n");
  EXPECT_EQ(drain_inbox_at(perch()), (std::vector<std::string>{"fine\n"}));
  EXPECT_EQ(inbox_files().size(), 2u);
  EXPECT_TRUE(drain_inbox_at(scratch.root() / "no-such-perch").empty());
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

  set_idle_ready_at(scratch.root() / "missing");  // creates no folder
  EXPECT_FALSE(fs::exists(scratch.root() / "missing"));
}

TEST_F(InboxTest, IdFormsFindNestedAndFlatPerches) {
  const fs::path root = scratch.vmr_home() / "tamselery";
  const fs::path nested = root / "tarvik" / "nested" / "tarvik-psyche";
  fs::create_directories(nested);
  set_idle_ready("tarvik-psyche");
  EXPECT_TRUE(fs::exists(nested / ".idle-ready"));
  EXPECT_TRUE(is_idle_ready("tarvik-psyche"));
  clear_idle_ready("tarvik-psyche");
  EXPECT_FALSE(is_idle_ready("tarvik-psyche"));

  set_has_messages("tarvik");
  set_has_messages("other-psyche");
  EXPECT_TRUE(fs::exists(root / "tarvik" / ".has-messages"));
  EXPECT_TRUE(fs::exists(root / "other" / "nested" / "other-psyche" / ".has-messages"));
  EXPECT_FALSE(fs::exists(root / "tarvik-psyche"));
  EXPECT_FALSE(fs::exists(root / "other-psyche"));
}

}  // namespace
}  // namespace tamsel
