/*
 * Checks the parsers behind the control arms: spotting an init_signoff envelope, reading a
 * FIRE_ECHO_COMMUNE_NOW trigger, reading a file_drop event, and lowering ASCII letters. Each
 * parser answers false or nothing for any input it does not accept, which lets the caller fall
 * back to ordinary MSG handling.
 */
#include "live/wrapper/control.hpp"

#include <gtest/gtest.h>

namespace tamsel::wrapper {
namespace {

// A UUID in the 8-4-4-4-12 hexadecimal shape that the trigger parser requires.
constexpr const char* kUuid = "12345678-1234-1234-1234-123456789012";

// Builds a bare trigger with one space before prior_session; the caller supplies the value and the
// fields after it.
std::string fire(const std::string& fields) {
  return "FIRE_ECHO_COMMUNE_NOW prior_session=" + fields;
}

std::string msg_event(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// A raw EVENT tag whose type is init_signoff in any case counts, even inside a msg body if left
// unescaped; escaped tags, the word in prose or in other attributes, other types and a signoff
// file_drop do not.
TEST(InitSignoff, RawEnvelopesInAnyCaseAndNothingElse) {
  struct Case {
    std::string message;
    bool is_signoff;
  };
  const Case cases[] = {
      {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)", true},
      {R"(<EVENT type="init_signoff" timestamp="t">x<br><br>FINAL COMMUNE:<br>bye</EVENT>)", true},
      {R"(<EVENT type="INIT_SIGNOFF" timestamp="t"></EVENT>)", true},
      {msg_event("pemrose", R"(<EVENT type="init_signoff" timestamp="t">x</EVENT>)"), true},
      {"INIT_SIGNOFF (2026-01-01): body", false},
      {msg_event("pemrose", "hello"), false},
      {R"(<EVENT type="echo_commune">about init_signoff, &quot;init_signoff&quot; and drain_stale_init_signoffs</EVENT>)",
       false},
      {msg_event("pemrose", "&lt;EVENT type=&quot;init_signoff&quot;&gt;"), false},
      {"init_signoff", false},
      {"", false},
      {R"(<EVENT type="latent signoff" from="pemrose">x</EVENT>)", false},
      {R"(<EVENT type="file_drop" kind="signoff" path="/p/.claude/pemrose-signoff.md" from="pemrose"></EVENT>)",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_init_signoff_envelope(c.message), c.is_signoff) << c.message;
  }
}

TEST(FireTriggerParse, FieldsBareOrWrappedAndEveryRefusal) {
  struct Case {
    std::string message;
    std::optional<FireTrigger> expected;
  };
  // The token is matched in any case, but field names are not; any run of spaces or tabs separates
  // fields, unknown fields and words without = are skipped, and a repeated source keeps the later
  // value.
  const FireTrigger clear{kUuid, true, "clear"};
  const std::string id = kUuid;
  // The UUID may use upper-case hex but must have the exact length, hyphen places and hex digits;
  // forward_to_self must be true or false, source must be clear or compact, and all three fields
  // are required.
  const Case cases[] = {
      {fire(id + " forward_to_self=true source=clear"), clear},
      {fire(id + " forward_to_self=true source=compact"), FireTrigger{kUuid, true, "compact"}},
      {fire(id + " forward_to_self=false source=clear"), FireTrigger{kUuid, false, "clear"}},
      {msg_event("pemrose", fire(id + " forward_to_self=true source=clear")), clear},
      {"fire_echo_commune_now prior_session=" + id + " forward_to_self=true source=clear", clear},
      {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + id + "  forward_to_self=true\tsource=clear", clear},
      {fire(id + " extra=1 noequals forward_to_self=true source=clear"), clear},
      {fire(id + " source=compact forward_to_self=true source=clear"), clear},
      {fire("ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear"),
       FireTrigger{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
      {fire("not-a-uuid forward_to_self=true source=clear"), std::nullopt},
      {fire(id.substr(1) + " forward_to_self=true source=clear"), std::nullopt},
      {fire(id + "a forward_to_self=true source=clear"), std::nullopt},
      {fire("123456781-234-1234-1234-12345678901a forward_to_self=true source=clear"),
       std::nullopt},
      {fire("../../etc/passwd-1234-1234-123456789 forward_to_self=true source=clear"),
       std::nullopt},
      {"FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear", std::nullopt},
      {fire(id + " forward_to_self=true"), std::nullopt},
      {fire(id + " source=clear"), std::nullopt},
      {fire(id + " forward_to_self=true source=neither_clear_nor_compact"), std::nullopt},
      {fire(id + " forward_to_self=yes source=clear"), std::nullopt},
      {fire(id + " FORWARD_TO_SELF=true source=clear"), std::nullopt},
      // A field cut off by a "<" (a line break turned into <br>) is missing.
      {msg_event("pemrose", fire(id + " forward_to_self=true<br>source=clear")), std::nullopt},
      // A bad value fails at once, even when a good one follows.
      {fire("bad prior_session=" + id + " forward_to_self=true source=clear"), std::nullopt},
      {"no trigger here", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_fire_echo_commune_now(c.message), c.expected) << c.message;
  }
}

// A drop needs kind commune or signoff and a forward-slash path inside a .claude folder whose file
// name ends in -<kind>.md, so a signoff file under kind commune is refused.
TEST(FileDropParse, OnlyDropFilesInAClaudeFolder) {
  auto drop = [](const std::string& kind, const std::string& path) {
    return R"(<EVENT type="file_drop" kind=")" + kind + R"(" path=")" + path +
           R"(" from="pemrose"></EVENT>)";
  };
  struct Case {
    std::string message;
    std::optional<FileDrop> expected;
  };
  // A drive-letter path with forward slashes is accepted but one with backslashes is not; the tag
  // may be lower case, attribute entities are decoded once, and a missing closer, missing kind or
  // msg type all yield nothing.
  const Case cases[] = {
      {drop("commune", "/home/u/app/.claude/pemrose-commune.md"),
       FileDrop{"commune", "/home/u/app/.claude/pemrose-commune.md"}},
      {drop("signoff", "/home/u/app/.claude/pemrose-signoff.md"),
       FileDrop{"signoff", "/home/u/app/.claude/pemrose-signoff.md"}},
      {drop("commune", "C:/Users/u/app/.claude/pemrose-commune.md"),
       FileDrop{"commune", "C:/Users/u/app/.claude/pemrose-commune.md"}},
      {R"(<event type="file_drop" kind="commune" path="/a/.claude/x-commune.md"></event>)",
       FileDrop{"commune", "/a/.claude/x-commune.md"}},
      {drop("commune", "/a/.claude/it&amp;s-commune.md"), FileDrop{"commune", "/a/.claude/it&s-commune.md"}},
      {drop("commune", "/a/.claude/&amp;lt;-commune.md"), FileDrop{"commune", "/a/.claude/&lt;-commune.md"}},
      {drop("commune", "/a/.claude/&quot;-commune.md"), FileDrop{"commune", "/a/.claude/\"-commune.md"}},
      {drop("commune", "/etc/passwd"), std::nullopt},
      {drop("commune", "/a/.claude/notes.md"), std::nullopt},
      {drop("commune", "/a/.claude/pemrose-signoff.md"), std::nullopt},
      {drop("commune", "/tmp/pemrose-commune.md"), std::nullopt},
      {drop("rogue", "/a/.claude/pemrose-rogue.md"), std::nullopt},
      {drop("commune", "C:\\a\\.claude\\pemrose-commune.md"), std::nullopt},
      {drop("", "/a/.claude/pemrose-commune.md"), std::nullopt},
      {drop("commune", ""), std::nullopt},
      {R"(<EVENT type="file_drop" kind="commune" path="/a/.claude/p-commune.md">)", std::nullopt},
      {R"(<EVENT type="file_drop" path="/a/.claude/p-commune.md"></EVENT>)", std::nullopt},
      {R"(<EVENT type="msg" from="x">kind="commune" path="/a/.claude/p-commune.md"</EVENT>)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_file_drop_event(c.message), c.expected) << c.message;
  }
}

// Only the letters A to Z change; the multi-byte pair is left as is, so the length and every byte
// offset stay the same.
TEST(AsciiLower, KeepsEveryOffset) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x84Z"), "abc-\xC3\x84z");
}

}  // namespace
}  // namespace tamsel::wrapper
