#include "tamsel/hook_handout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "base/files.hpp"
#include "common/claude/hook_output.hpp"
#include "common/messaging/hook_owed.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/waiting.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// How long a hook waits for the perch's claim while a message is in parts:
// nothing but a tool call's hook brings its next step, so a claim held
// meanwhile (a listener's drain, a slow hook) delays it and never drops it.
constexpr std::chrono::milliseconds kPartsPatience{5000};

// What one call takes: what can fit in one reply, each message by the room
// it takes in the block, and the message after it. A message too long for a
// block of its own counts for nothing and is passed over, however many
// stand ahead, so that the messages behind them come whole; the first of
// them is taken (it goes in parts) unless a message is in parts already,
// which the take brings first, over and above.
WaitingLimits one_reply(bool in_parts) {
  return {.after = 0,
          .messages = most_tamsel_messages_in_a_block(),
          .bytes = kHookBlockLimit,
          .long_ones = in_parts ? 0u : 1u,
          .room = tamsel_message_room};
}

// One reply, and what it does to what waits once it is out.
struct Reply {
  std::string text;
  // The messages it shows whole, or in their last part.
  std::vector<std::size_t> shown;
  // With a part: the record that shows the same part again, kept before
  // the reply (so that a record that cannot be changed is known before
  // anything is shown, and a hook that ends before its reply is read shows
  // the part again rather than none).
  std::optional<HookPart> before;
  // The record of the next step, kept after the reply while the message
  // goes on; `parts_done` when its last part is out.
  std::optional<HookPart> after;
  bool parts_done = false;
  // The first message is in parts, or seen whole, and stays out of it.
  bool holds_first = false;
  // Something taken stays waiting, or more may wait beyond the take.
  bool leaves = false;
  // It ends by saying that the next tool calls bring what it leaves, with
  // no message in parts to say so at the end of the turn (hook_owed.hpp).
  bool promises = false;
};

struct Composer {
  const Waiting& waiting;
  const std::vector<HookMessage>& messages;
  std::string session;

  std::vector<HookMessage> picked(std::span<const std::size_t> which, std::size_t offset) const {
    std::vector<HookMessage> out;
    out.reserve(which.size());
    for (const std::size_t i : which) out.push_back(messages[offset + i]);
    return out;
  }

  static std::vector<std::size_t> shifted(std::vector<std::size_t> which, std::size_t by) {
    for (std::size_t& i : which) i += by;
    return which;
  }

  Reply whole(std::vector<std::size_t> shown) const {
    Reply reply;
    reply.text = format_tamsel_messages(picked(shown, 0));
    reply.shown = std::move(shown);
    return reply;
  }

  // The whole messages that fit from `from` on, passing over those too
  // long for a block of their own.
  Reply others(std::size_t from) const {
    Reply reply;
    if (from < messages.size()) {
      std::vector<std::size_t> join = tamsel_messages_that_join(std::span(messages).subspan(from));
      if (!join.empty()) reply = whole(shifted(std::move(join), from));
    }
    reply.holds_first = from > 0;
    return reply;
  }

  // Part `index` of the first message, going on from `base` (its record,
  // or a fresh one); the last part takes the whole messages that fit beside
  // it.
  Reply part(std::size_t index, const std::vector<std::size_t>& starts, HookPart base) const {
    const HookMessage& message = messages.front();
    Reply reply;
    base.sent = starts[index];
    base.shown = index;
    base.count = starts.size();
    base.others_next = false;
    base.whole = false;
    reply.before = base;
    if (index + 1 == starts.size()) {
      const std::vector<std::size_t> beside = tamsel_messages_that_join_part(
          message, starts, index, std::span(messages).subspan(1));
      reply.text = format_tamsel_message_part(message, starts, index, picked(beside, 1));
      reply.shown.push_back(0);
      for (const std::size_t i : beside) reply.shown.push_back(i + 1);
      reply.parts_done = true;
      return reply;
    }
    reply.text = format_tamsel_message_part(message, starts, index) +
                 tamsel_message_part_notice(index, starts.size(), others_take_turns({}));
    HookPart next = base;
    next.sent = starts[index + 1];
    next.shown = index + 1;
    next.others_next = true;
    next.asked = false;
    reply.after = std::move(next);
    reply.holds_first = true;
    return reply;
  }

  // Some message behind the first, none of `shown`, would come whole in a
  // reply of its own: it takes a call in turn with the first one's parts.
  bool others_take_turns(std::span<const std::size_t> shown) const {
    for (std::size_t i = 1; i < messages.size(); ++i) {
      if (std::find(shown.begin(), shown.end(), i) != shown.end()) continue;
      if (tamsel_message_room(messages[i].from, messages[i].body)) return true;
    }
    return false;
  }

  HookPart fresh_record() const {
    const WaitingMessage& first = waiting.messages.front();
    HookPart record;
    record.message = key_of(first);
    record.size = first.message.body.size();
    record.session = session;
    record.digest = hook_part_digest(first.message.body);
    return record;
  }

  // Without a message in parts: the first message in parts when it is too
  // long for a block of its own, else the whole messages that fit, passing
  // over the long ones (the first of them is first at the next call). With
  // one (`going_on`, the first), its next part, or the messages behind it
  // when it is their turn.
  Reply compose(const std::optional<HookPart>& going_on) const {
    const HookMessage& first = messages.front();
    if (!going_on) {
      if (tamsel_message_room(first.from, first.body)) return others(0);
      return part(0, tamsel_message_parts(first), fresh_record());
    }
    if (going_on->whole) return others(1);
    const std::vector<std::size_t> starts = tamsel_message_parts(first);
    // A record that no part begins at starts the message afresh.
    const auto at = std::find(starts.begin(), starts.end(), going_on->sent);
    const std::size_t index = at == starts.end() ? 0 : static_cast<std::size_t>(at - starts.begin());
    if (going_on->others_next && index > 0) {
      Reply reply = others(1);
      if (!reply.shown.empty()) {
        HookPart next = *going_on;
        next.others_next = false;
        next.asked = false;
        next.count = starts.size();
        reply.after = std::move(next);
        reply.text += tamsel_message_parts_pending_notice(index, starts.size(),
                                                          others_take_turns(reply.shown));
        return reply;
      }
    }
    return part(index, starts, *going_on);
  }

  // What the reply leaves, and where no notice of a message in parts says
  // what brings the rest, the notice of the whole messages it leaves.
  Reply finish(Reply reply) const {
    const std::size_t held = reply.holds_first ? 1 : 0;
    const bool others_left = messages.size() - reply.shown.size() > held || waiting.more ||
                             waiting.spool_error || waiting.inbox_left;
    reply.leaves = others_left || held > 0;
    if (others_left && !reply.after && !reply.text.empty()) {
      reply.text += tamsel_messages_left_notice();
      reply.promises = true;
    }
    return reply;
  }
};

void report(const Waiting& waiting, const fs::path& perch) {
  if (waiting.claim_error) {
    std::fprintf(stderr, "[tamsel] messages taken without a claim may come twice: %s\n",
                 waiting.claim_error->c_str());
  }
  for (const std::string& name : waiting.skipped) {
    std::fprintf(stderr, "[tamsel] passed over inbox entry %s: not a regular file\n", name.c_str());
  }
  if (waiting.inbox_error) std::fprintf(stderr, "[tamsel] %s\n", waiting.inbox_error->c_str());
  if (waiting.spool_error) {
    std::fprintf(stderr, "[tamsel] the spool of %s cannot be read: %s\n", perch.c_str(),
                 waiting.spool_error->c_str());
  }
  if (waiting.inbox_left) {
    std::fprintf(stderr, "[tamsel] the inbox of %s did not read whole: the rest waits\n",
                 perch.c_str());
  }
}

void drop_record(const fs::path& perch) {
  if (auto dropped = drop_hook_part(perch); !dropped) {
    std::fprintf(stderr, "[tamsel] %s\n", dropped.error().message.c_str());
  }
}

// The message in parts is the one the record names while it waits: its key,
// its length and its digest, to the session that has seen its parts so far.
// One that waits no more, or another message of its key, is done with. When
// the message could not be read this time, nothing is: the record stays for
// the next call, and the messages behind it go on meanwhile. False then.
bool settle_the_record(std::optional<HookPart>& part, const Waiting& waiting,
                       const fs::path& perch) {
  if (!part) return true;
  const bool taken = !waiting.messages.empty() && key_of(waiting.messages.front()) == part->message;
  if (taken) {
    const std::string& body = waiting.messages.front().message.body;
    if (body.size() == part->size && (!part->digest || *part->digest == hook_part_digest(body))) {
      return true;
    }
  } else if (!waiting.first_gone) {
    return false;
  }
  drop_record(perch);
  part.reset();
  return true;
}

// A message seen whole whose settle failed before: settled again now, and
// its record dropped once it is; it is never shown to the session again.
// True once it is settled.
bool settle_seen(Waiting& waiting, const fs::path& perch) {
  const WaitingMessage* seen = &waiting.messages.front();
  if (!settle(waiting, std::span(&seen, 1))) return false;
  drop_record(perch);
  return true;
}

}  // namespace

bool hand_out_waiting(const fs::path& perch, std::string_view session, const HookReply& reply) {
  const bool announced = has_messages_at(perch);
  if (!announced && !taken_marker_at(perch)) return false;
  // What another consumer (a hook of a parallel tool call, the listener)
  // holds is being handed out by it; a take that waits past the patience
  // leaves the rest to the next call. A marker that only an earlier take
  // left is no news: its holder, when it still runs, is not waited for. A
  // message in parts is waited for: only a tool call brings its next step.
  const bool in_parts = exists_no_follow(perch / kHookPartFile);
  const auto patience = in_parts    ? kPartsPatience
                        : announced ? kClaimPatience
                                    : std::chrono::milliseconds(0);
  Waiting waiting = claim_waiting(perch, patience);
  if (waiting.busy) return false;
  // Held before the take: a message that lands meanwhile announces itself
  // afresh. Nothing held: a consumer before this one took it all.
  if (!hold_has_messages_at(perch)) return false;
  // Read under the claim: the hook of a parallel tool call goes on from the
  // part this one shows. The message in parts comes first while it waits.
  std::optional<HookPart> part = take_hook_part(perch);
  const std::string as_kept = hook_part_session(session);
  if (part && part->session != as_kept) {
    drop_record(perch);
    part.reset();
  }
  // A message seen whole holds nothing back once it is settled: the long
  // message behind it is taken as though none were in parts.
  take_claimed(waiting, perch, true, one_reply(part && !part->whole),
               part ? std::optional(part->message) : std::nullopt);
  report(waiting, perch);
  const bool in_hand = settle_the_record(part, waiting, perch);
  if (part && in_hand && part->whole && settle_seen(waiting, perch)) {
    waiting.messages.erase(waiting.messages.begin());
    part.reset();
  }
  if (waiting.messages.empty()) {
    const bool none_left = in_hand && !waiting.more && !waiting.spool_error && !waiting.inbox_left;
    if (none_left) owe_nothing(perch);
    release_has_messages_at(perch, none_left);
    return false;
  }
  std::vector<HookMessage> messages;
  messages.reserve(waiting.messages.size());
  for (const WaitingMessage& waiting_message : waiting.messages) {
    messages.push_back({waiting_message.message.from, waiting_message.message.body});
  }
  const Composer composer{waiting, messages, as_kept};
  // While the message in parts did not read this time, all of the take is
  // what waits behind it.
  Reply shown = composer.finish(in_hand ? composer.compose(part) : composer.others(0));
  if (!in_hand) shown.leaves = true;
  // Before a part goes out, its record is kept as it shows this part: one
  // that cannot be written, or changed, moves the message on never (it
  // would show the same part at every call), and the messages behind it
  // come meanwhile.
  if (shown.before) {
    if (auto kept = keep_hook_part(perch, *shown.before); !kept) {
      std::fprintf(stderr,
                   "[tamsel] a long message waits: the record of its parts cannot be kept: %s\n",
                   kept.error().message.c_str());
      shown = composer.finish(composer.others(1));
    }
  }
  if (shown.text.empty()) {
    release_has_messages_at(perch, false);
    return false;
  }
  if (!reply(shown.text)) {
    // Nobody read it: all of it waits for the next call.
    release_has_messages_at(perch, false);
    return true;
  }
  std::vector<const WaitingMessage*> delivered;
  for (const std::size_t i : shown.shown) delivered.push_back(&waiting.messages[i]);
  auto settled = settle(waiting, delivered);
  if (!settled) {
    std::fprintf(stderr, "[tamsel] delivered messages may come again: %s\n",
                 settled.error().message.c_str());
  }
  if (shown.after) {
    if (auto kept = keep_hook_part(perch, *shown.after); !kept) {
      std::fprintf(stderr, "[tamsel] the part shown of a long message may come again: %s\n",
                   kept.error().message.c_str());
    }
  }
  if (shown.parts_done) {
    if (settled) {
      drop_record(perch);
    } else {
      // Seen whole: settled again by the next calls, shown to this session
      // never again.
      HookPart seen = *shown.before;
      seen.whole = true;
      seen.shown = seen.count;
      if (auto kept = keep_hook_part(perch, seen); !kept) {
        std::fprintf(stderr, "[tamsel] a long message may come again: %s\n",
                     kept.error().message.c_str());
      } else {
        std::fprintf(stderr,
                     "[tamsel] a long message came whole but could not be settled (%s): it is "
                     "not shown again to this session\n",
                     settled.error().message.c_str());
      }
    }
  }
  // What the reply said the next tool calls bring is owed until a reply
  // leaves nothing, or the message in parts says so itself.
  if (!shown.promises) {
    owe_nothing(perch);
  } else if (auto owed = owe_next_calls(perch); !owed) {
    std::fprintf(stderr, "[tamsel] the end of the turn may not ask for what waits: %s\n",
                 owed.error().message.c_str());
  }
  release_has_messages_at(perch, !shown.leaves && settled.has_value());
  return true;
}

namespace {

// The request for the next step of the message in parts, once a step. A
// record of another session (the model of an earlier session of the perch
// had its parts, and this one has none of them) starts the message again
// for this one, as its next tool call's hook would; a stop that names no
// session it can keep ("-") restarts nothing. Nothing where the step was
// asked for already.
std::optional<std::string> ask_for_parts(const fs::path& perch, const std::string& session,
                                         HookPart part) {
  if (part.session != session && session != "-") {
    part = restarted_hook_part(std::move(part));
    part.session = session;
  } else if (part.asked || part.session != session) {
    return std::nullopt;
  }
  part.asked = true;
  if (auto kept = keep_hook_part(perch, part); !kept) {
    std::fprintf(stderr, "[tamsel] a long message waits for the next tool call: %s\n",
                 kept.error().message.c_str());
    return std::nullopt;
  }
  return tamsel_message_parts_call_for(part.shown, part.count);
}

// The request for what a reply left for the next tool calls, once a step and
// session; nothing once nothing waits for the hooks.
std::optional<std::string> ask_for_owed(const fs::path& perch, const std::string& session) {
  const std::optional<std::string> asked = owed_asked_of(perch);
  if (!asked) return std::nullopt;
  if (!has_messages_at(perch) && !taken_marker_at(perch)) {
    owe_nothing(perch);
    return std::nullopt;
  }
  if (*asked == session) return std::nullopt;
  if (auto kept = owed_asked(perch, session); !kept) {
    std::fprintf(stderr, "[tamsel] messages wait for the next tool call: %s\n",
                 kept.error().message.c_str());
    return std::nullopt;
  }
  return std::string(tamsel_messages_call_for());
}

}  // namespace

std::optional<std::string> call_for_owed(const fs::path& perch, std::string_view session) {
  const bool in_parts = exists_no_follow(perch / kHookPartFile);
  if (!in_parts && !exists_no_follow(perch / kHookOwedFile)) return std::nullopt;
  // Waited for as a tool call's hook waits for it: a claim held meanwhile
  // delays the request and never drops it.
  auto claim = claim_perch(perch, kPartsPatience);
  if (!claim || !*claim) {
    std::fprintf(stderr, "[tamsel] what waits comes with the next tool call: %s\n",
                 claim ? "its perch stayed busy" : claim.error().message.c_str());
    return std::nullopt;
  }
  const std::string as_kept = hook_part_session(session);
  // A record of a message still in parts speaks for what waits alone: the
  // reply that wrote it said what comes next. One that this session has
  // seen whole (its settle failed) shows nothing more, and what the reply
  // of its last part left is owed as any reply's.
  std::optional<HookPart> part = in_parts ? take_hook_part(perch) : std::nullopt;
  if (part && part->whole && part->session == as_kept) part.reset();
  std::optional<std::string> ask =
      part ? ask_for_parts(perch, as_kept, std::move(*part)) : ask_for_owed(perch, as_kept);
  // The call's hook looks only where a marker stands.
  if (ask && !has_messages_at(perch) && !taken_marker_at(perch)) set_has_messages_at(perch);
  return ask;
}

}  // namespace tamsel
