#include "tamsel/hook_handout.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "common/claude/hook_output.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/messaging/inbox.hpp"
#include "common/messaging/waiting.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// What one call takes: what can fit in one reply, and the message after it.
// An escaped item is never shorter than its sender and body, so the take
// holds every message that fits. The message in parts comes over and above.
// A message too long for a block of its own counts for nothing, twice at
// most: the messages behind it come whole while it waits for its parts.
WaitingLimits one_reply() {
  return {.after = 0,
          .messages = most_tamsel_messages_in_a_block(),
          .bytes = kHookBlockLimit,
          .long_from = kHookBlockLimit,
          .long_ones = 2};
}

// One reply, and what it does to what waits once it is out.
struct Reply {
  std::string text;
  // The messages it shows whole, or in their last part.
  std::vector<std::size_t> shown;
  // The record of the message in parts, to keep after the reply while the
  // message goes on; `parts_done` when its last part is out.
  std::optional<HookPart> record;
  bool parts_done = false;
  // Something taken stays waiting, or more may wait beyond the take.
  bool leaves = false;
};

struct Composer {
  const Waiting& waiting;
  const std::vector<HookMessage>& messages;
  std::string session;

  // `which` of the messages from `offset` on.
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

  Reply whole(std::vector<std::size_t> shown, std::optional<HookPart> record) const {
    return {format_tamsel_messages(picked(shown, 0)), std::move(shown), std::move(record)};
  }

  // Part `index` of the first message; the last part takes the whole
  // messages that fit beside it.
  Reply part(std::size_t index, const std::vector<std::size_t>& starts) const {
    const HookMessage& message = messages.front();
    const auto others = std::span(messages).subspan(1);
    if (index + 1 == starts.size()) {
      const std::vector<std::size_t> beside =
          tamsel_messages_that_join_part(message, starts, index, others);
      std::vector<std::size_t> shown{0};
      for (const std::size_t i : beside) shown.push_back(i + 1);
      return {format_tamsel_message_part(message, starts, index, picked(beside, 1)),
              std::move(shown), std::nullopt, true};
    }
    Reply reply{format_tamsel_message_part(message, starts, index), {},
                HookPart{key_of(waiting.messages.front()), starts[index + 1], message.body.size(),
                         session, true}};
    reply.text += tamsel_message_part_notice(index, starts.size());
    return reply;
  }

  // The longest run of whole messages that fits, banner and all, so that
  // nothing is cut; or, with a message in parts (`going_on`, the first),
  // its next part and the messages behind it in turn.
  Reply compose(const std::optional<HookPart>& going_on) const {
    if (!going_on) {
      const std::size_t fit = tamsel_messages_that_fit(messages);
      if (fit > 0) {
        std::vector<std::size_t> shown(fit);
        for (std::size_t i = 0; i < fit; ++i) shown[i] = i;
        return whole(std::move(shown), std::nullopt);
      }
    }
    const std::vector<std::size_t> starts = tamsel_message_parts(messages.front());
    // A record that no part begins at starts the message afresh.
    const auto at =
        going_on ? std::find(starts.begin(), starts.end(), going_on->sent) : starts.end();
    const std::size_t index = at == starts.end() ? 0 : static_cast<std::size_t>(at - starts.begin());
    if (going_on && going_on->others_next && index > 0) {
      // Their turn: those that fit, passing over another long one.
      std::vector<std::size_t> join = tamsel_messages_that_join(std::span(messages).subspan(1));
      if (!join.empty()) {
        HookPart next = *going_on;
        next.others_next = false;
        Reply reply = whole(shifted(std::move(join), 1), std::move(next));
        reply.text += tamsel_message_parts_pending_notice(index, starts.size());
        return reply;
      }
    }
    return part(index, starts);
  }

  // While the message in parts did not read this time: only the whole
  // messages behind it that fit, none when none does.
  Reply others_only() const {
    std::vector<std::size_t> join = tamsel_messages_that_join(messages);
    if (join.empty()) return {};
    Reply reply = whole(std::move(join), std::nullopt);
    reply.leaves = true;
    return reply;
  }

  // What the reply leaves, and where no notice of a message in parts says
  // what brings the rest, the notice of whole messages it leaves.
  Reply finish(Reply reply) const {
    const std::size_t left = messages.size() - reply.shown.size();
    reply.leaves = reply.leaves || left > 0 || waiting.more || waiting.spool_error ||
                   waiting.inbox_left;
    if (reply.leaves && !reply.record) reply.text += tamsel_messages_left_notice();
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

// The message in parts is the one the record names while it waits: its key
// and its length, to the session that has seen its parts so far. One that
// waits no more, or another message of its key, is done with; a new session
// has seen none of its parts, and is shown them from the first. When the
// message could not be read this time, nothing is: the record stays for the
// next call, and the messages behind it go on meanwhile. False then.
bool settle_the_record(std::optional<HookPart>& part, const Waiting& waiting,
                       const fs::path& perch) {
  if (!part) return true;
  const bool taken = !waiting.messages.empty() && key_of(waiting.messages.front()) == part->message;
  if (taken && waiting.messages.front().message.body.size() == part->size) return true;
  if (!taken && !waiting.first_gone) return false;
  drop_hook_part(perch);
  part.reset();
  return true;
}

}  // namespace

bool hand_out_waiting(const fs::path& perch, std::string_view session, const HookReply& reply,
                      HookRoad road) {
  const bool announced = has_messages_at(perch);
  if (!announced && !taken_marker_at(perch)) return false;
  // What another consumer (a hook of a parallel tool call, the listener)
  // holds is being handed out by it; a take that waits past the patience
  // leaves the rest to the next call. A marker that only an earlier take
  // left is no news: its holder, when it still runs, is not waited for.
  Waiting waiting =
      claim_waiting(perch, announced ? kClaimPatience : std::chrono::milliseconds(0));
  if (waiting.busy) return false;
  // Held before the take: a message that lands meanwhile announces itself
  // afresh. Nothing held: a consumer before this one took it all.
  if (!hold_has_messages_at(perch)) return false;
  // Read under the claim: the hook of a parallel tool call goes on from the
  // part this one shows. The message in parts comes first while it waits.
  std::optional<HookPart> part = read_hook_part(perch);
  const std::string as_kept = hook_part_session(session);
  if (part && part->session != as_kept) {
    drop_hook_part(perch);
    part.reset();
  }
  // The end of a turn goes on with a message whose parts have begun, and
  // with nothing else.
  if (road == HookRoad::turn_end && !part) {
    release_has_messages_at(perch, false);
    return false;
  }
  take_claimed(waiting, perch, true, one_reply(),
               part ? std::optional(part->message) : std::nullopt);
  report(waiting, perch);
  const bool in_hand = settle_the_record(part, waiting, perch);
  if (waiting.messages.empty()) {
    release_has_messages_at(perch,
                            in_hand && !waiting.more && !waiting.spool_error && !waiting.inbox_left);
    return false;
  }
  std::vector<HookMessage> messages;
  messages.reserve(waiting.messages.size());
  for (const WaitingMessage& waiting_message : waiting.messages) {
    messages.push_back({waiting_message.message.from, waiting_message.message.body});
  }
  const Composer composer{waiting, messages, as_kept};
  const Reply shown = composer.finish(in_hand ? composer.compose(part) : composer.others_only());
  if (shown.text.empty()) {
    release_has_messages_at(perch, false);
    return false;
  }
  // Written aside before the reply and put in place after it, so that a
  // hook that ends in between shows the same part again rather than none.
  // At the end of a turn, a record that cannot be written holds nothing
  // open: the parts wait for the next tool call.
  std::optional<PreparedWrite> record;
  if (shown.record) {
    auto prepared = prepare_hook_part(perch, *shown.record);
    if (prepared) {
      record = std::move(*prepared);
    } else {
      std::fprintf(stderr, "[tamsel] the part shown of a long message may come again: %s\n",
                   prepared.error().message.c_str());
      if (road == HookRoad::turn_end) {
        release_has_messages_at(perch, false);
        return false;
      }
    }
  }
  if (!reply(shown.text)) {
    // Nobody read it: all of it waits for the next call.
    release_has_messages_at(perch, false);
    return true;
  }
  if (record) {
    if (auto put = put_hook_part(*record); !put) {
      std::fprintf(stderr, "[tamsel] the part shown of a long message may come again: %s\n",
                   put.error().message.c_str());
      // Never the same part at every end of a turn.
      if (road == HookRoad::turn_end) drop_hook_part(perch);
    }
  }
  std::vector<const WaitingMessage*> delivered;
  for (const std::size_t i : shown.shown) delivered.push_back(&waiting.messages[i]);
  auto settled = settle(waiting, delivered);
  if (!settled) {
    std::fprintf(stderr, "[tamsel] delivered messages may come again: %s\n",
                 settled.error().message.c_str());
  }
  // Its last part is out and the message settled; one that did not settle
  // shows its last part again at the next tool call (at the end of a turn,
  // it starts again there: a turn is never held open for ever).
  if (part && shown.parts_done && (settled || road == HookRoad::turn_end)) drop_hook_part(perch);
  release_has_messages_at(perch, !shown.leaves && settled.has_value());
  return true;
}

}  // namespace tamsel
