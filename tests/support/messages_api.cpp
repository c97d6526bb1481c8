/*
 * Serves a scripted HTTP/1.1 endpoint on a loopback port for tests. The constructor binds the port
 * and starts an acceptor thread running serve. Each accepted connection gets a worker thread that
 * runs handle, which reads one request and passes POST bodies to respond. respond records the
 * request, picks the first rule that still has turns left and whose pattern matches the latest
 * turn, and builds an assistant message sent as JSON or as an event stream. The rules, the
 * recorded requests, the reply ids and the worker list are shared under mutex_, and stopping_ ends
 * every loop.
 */
#include "support/messages_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/background.hpp"

namespace tamsel::test {
namespace {

using Json = nlohmann::json;

// send may write only part of the data, so it loops until all is sent; MSG_NOSIGNAL turns a closed
// peer into an error result instead of SIGPIPE, and an error or a zero write gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Text of a content value: a string, or a list of blocks.
void flatten(const Json& content, std::string& out) {
  // A string gets a trailing newline; content that is neither a string nor an array adds nothing;
  // a tool_result is prefixed with its tool_use_id and its nested content is flattened
  // recursively; any other block type is appended as compact JSON, so patterns can match its
  // fields.
  if (content.is_string()) {
    out += content.get<std::string>();
    out += '\n';
    return;
  }
  if (!content.is_array()) return;
  for (const Json& block : content) {
    const std::string type = block.value("type", "");
    if (type == "text") {
      out += block.value("text", "");
      out += '\n';
    } else if (type == "tool_result") {
      out += "[tool_result " + block.value("tool_use_id", "") + "] ";
      if (block.contains("content")) flatten(block["content"], out);
      out += '\n';
    } else {
      out += block.dump() + '\n';
    }
  }
}

// $1..$9 in every string of `value` become the texts of `groups`.
Json substitute(const Json& value, const std::vector<std::string>& groups) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    // A name with no group, such as $3 when only two groups exist, stays as literal text. Example:
    // groups {"a","bc"} turn "x $1 $2 $1" into "x a bc a".
    for (std::size_t i = 1; i <= groups.size() && i <= 9; ++i) {
      const std::string name = "$" + std::to_string(i);
      const std::string& group = groups[i - 1];
      for (std::size_t at = text.find(name); at != std::string::npos;
           at = text.find(name, at + group.size())) {
        text.replace(at, name.size(), group);
      }
    }
    return text;
  }
  // Arrays and objects are copied and each element is rewritten recursively; numbers, booleans and
  // null come back unchanged.
  if (value.is_array() || value.is_object()) {
    Json copy = value;
    for (auto& item : copy.items()) item.value() = substitute(item.value(), groups);
    return copy;
  }
  return value;
}

std::string http(int status, const std::string& type, const std::string& body) {
  // Any status other than 200 or 404 gets the reason "Bad Request".
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

std::string event(const std::string& name, const Json& data) {
  // The blank line ends the server-sent event.
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// The message as an event stream: its start, each block whole in one delta,
// the stop reason, the end.
std::string stream_of(const Json& message) {
  // The opening event carries the message with no content and a null stop_reason; the blocks then
  // follow by index.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  std::string out = event("message_start", {{"type", "message_start"}, {"message", start}});
  int index = 0;
  for (const Json& block : message["content"]) {
    Json opening = block;
    Json delta;
    // A text block opens with empty text and gets its whole text in one text_delta; any other
    // block opens with an empty input and gets its whole input as one partial_json string.
    if (block["type"] == "text") {
      opening["text"] = "";
      delta = {{"type", "text_delta"}, {"text", block["text"]}};
    } else {
      opening["input"] = Json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
    }
    out += event("content_block_start",
                 {{"type", "content_block_start"}, {"index", index}, {"content_block", opening}});
    out += event("content_block_delta",
                 {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // The final stop_reason arrives only here, with a fixed output token count of 8.
  out += event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", message["stop_reason"]},
                                            {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 8}}}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

}  // namespace

MessagesApi::MessagesApi() {
  // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("the stand-in of the Messages API could not listen");
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once listener_ and port_ are set.
  acceptor_ = std::thread([this] { serve(); });
}

// The acceptor is joined before the listener closes, so serve never polls a closed descriptor;
// serve's 100 ms poll bounds that wait. The workers are then swapped out under the lock and joined
// outside it, so a worker still in respond can take the mutex; each one sees stopping_ within its
// own 100 ms poll.
MessagesApi::~MessagesApi() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::string MessagesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Rules may be added while requests are being served.
void MessagesApi::add(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void MessagesApi::answer(const std::string& pattern, const std::string& text, int times) {
  add({pattern, {.text = text}, times});
}

void MessagesApi::call(const std::string& pattern, const std::string& tool, Json input,
                       const std::string& tag, int times) {
  // With the default tag and reply id 3, the tool_use id is "toolu_step_3".
  add({pattern, {.tool = tool, .input = std::move(input), .tag = tag}, times});
}

std::vector<MessagesApi::Request> MessagesApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t MessagesApi::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::optional<MessagesApi::Request> MessagesApi::await(const std::string& pattern,
                                                       std::size_t from,
                                                       std::chrono::milliseconds timeout) const {
  std::optional<Request> found;
  // The check copies the first matching request under the lock; found stays empty unless the check
  // succeeds before the timeout.
  eventually(
      [&] {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < requests_.size(); ++i) {
          if (match(pattern, requests_[i].turn)) {
            found = requests_[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::optional<std::vector<std::string>> MessagesApi::match(std::string_view pattern,
                                                           std::string_view text) {
  static constexpr std::string_view kAnyText = "{*}";
  static constexpr std::string_view kGroup = "{$}";
  std::vector<std::string> groups;
  std::size_t at = 0;       // where the next piece may start in `text`
  bool open_group = false;  // a "{$}" waits for the piece that ends it
  for (;;) {
    // Both markers are three characters long and npos is the largest value, so the min yields the
    // nearer marker or npos when neither is left.
    const std::size_t marker = std::min(pattern.find(kAnyText), pattern.find(kGroup));
    const std::string_view piece = pattern.substr(0, marker);
    // The pattern ended right after a marker.
    if (piece.empty() && marker == std::string_view::npos) {
      if (open_group) groups.emplace_back(text.substr(at));  // a "{$}" at the end
      break;
    }
    // An empty piece is found at `at` itself, so a leading marker or two adjacent markers match
    // without moving. Example: "read {$} then {*}!" against "read foo then bar!" finds "read " at
    // 0 (at 5), " then " at 8, giving group "foo" (at 14), and "!" at 17, so the result is
    // ["foo"].
    const std::size_t place = text.find(piece, at);
    if (place == std::string_view::npos) return std::nullopt;
    if (open_group) groups.emplace_back(text.substr(at, place - at));
    at = place + piece.size();
    if (marker == std::string_view::npos) break;
    open_group = pattern.substr(marker).starts_with(kGroup);
    pattern.remove_prefix(marker + kGroup.size());
  }
  // A pattern with no "{$}" yields an empty vector rather than nullopt, and an empty pattern
  // matches any text.
  return groups;
}

std::string MessagesApi::turn_text(const Json& body) {
  // A null or malformed body gives an empty turn.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  const Json& messages = body["messages"];
  std::size_t first = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // first becomes the index after the last assistant message. With no assistant message, every
    // message counts; when the last message is the assistant's, the turn is empty.
    if (messages[i].value("role", "") == "assistant") first = i + 1;
  }
  std::string out;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (messages[i].contains("content")) flatten(messages[i]["content"], out);
  }
  return out;
}

std::string MessagesApi::context_text(const Json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  std::string out;
  // Unlike turn_text, this takes every message, whatever its role.
  for (const Json& message : body["messages"]) {
    if (message.contains("content")) flatten(message["content"], out);
  }
  return out;
}

void MessagesApi::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 100 ms timeout makes the loop check stopping_ at least that often.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Workers are added under the lock so that the destructor can take and join every one of them.
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

// One request on the connection, answered, then the connection closes.
void MessagesApi::handle(int fd) {
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  char buffer[65536];
  for (;;) {
    // The request is complete once the headers end and Content-Length body bytes follow the blank
    // line; with no such header, length stays 0 and the headers alone suffice.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 100);
    // Checked after every poll, so a shutdown drops a partial request rather than waiting for it.
    if (stopping_) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
    // The headers are searched once, when their end first appears. Lowercasing makes the header
    // name case-insensitive, the leading "\r\n" ties the match to the start of a header line, and
    // 17 is the length of "\r\ncontent-length:".
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = lower(data.substr(0, header_end));
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
  }
  const std::string request_line = data.substr(0, data.find("\r\n"));
  const std::size_t space = request_line.find(' ');
  const std::string method = request_line.substr(0, space);
  // For "POST /v1/messages HTTP/1.1", the method is the text before the first space and the path
  // is the text between the first and last spaces.
  const std::string path = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
  const std::string body = data.substr(header_end + 4, length);
  // A non-POST request gets a 404 and is not recorded.
  if (method != "POST") {
    (void)send_all(fd, http(404, "application/json", R"({"type":"error"})"));
    return;
  }
  (void)send_all(fd, respond(path, body));
}

std::string MessagesApi::respond(const std::string& path, const std::string& text) {
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  // Every POST is recorded before routing, including token counts, 404s and bodies that are not
  // JSON (stored as null).
  Request request{0, path, body, turn_text(body)};
  {
    std::lock_guard lock(mutex_);
    // The index is set under the same lock as the push, so it equals the request's place in
    // requests_.
    request.index = requests_.size();
    requests_.push_back(request);
  }
  // This is checked before "/v1/messages" because it shares that prefix.
  if (path.starts_with("/v1/messages/count_tokens")) {
    return http(200, "application/json", R"({"input_tokens":12})");
  }
  if (!path.starts_with("/v1/messages") || !body.is_object()) {
    return http(404, "application/json", R"({"type":"error"})");
  }

  Reply reply{.text = "ok"};
  std::vector<std::string> groups;
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Rules are tried in insertion order, and those with zero turns left are skipped. A positive
    // count drops by one per answer, so times = 2 answers two turns; -1 never reaches zero. Doing
    // the id and the count under one lock gives concurrent requests distinct ids and consumes each
    // turn once.
    for (Rule& rule : rules_) {
      if (rule.times == 0) continue;
      if (auto found = match(rule.pattern, request.turn)) {
        if (rule.times > 0) --rule.times;
        reply = rule.reply;
        groups = std::move(*found);
        break;
      }
    }
  }
  Json content = Json::array();
  // A reply may hold both a text block and a tool_use block; if both fields are empty, the content
  // stays empty and stop_reason is end_turn.
  if (!reply.text.empty()) {
    content.push_back({{"type", "text"}, {"text", substitute(reply.text, groups)}});
  }
  if (!reply.tool.empty()) {
    content.push_back({{"type", "tool_use"},
                       {"id", "toolu_" + reply.tag + "_" + std::to_string(id)},
                       {"name", reply.tool},
                       {"input", substitute(reply.input, groups)}});
  }
  const Json message = {{"id", "msg_standin_" + std::to_string(id)},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", body.value("model", "stand-in")},
                        {"content", content},
                        {"stop_reason", reply.tool.empty() ? "end_turn" : "tool_use"},
                        {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", 12}, {"output_tokens", 8}}}};
  // The whole event stream goes out at once, with a Content-Length, and then the connection
  // closes.
  if (body.value("stream", false)) {
    const std::string events = stream_of(message);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
           "Content-Length: " +
           std::to_string(events.size()) + "\r\nConnection: close\r\n\r\n" + events;
  }
  return http(200, "application/json", message.dump());
}

}  // namespace tamsel::test
