#pragma once
// A stand-in of the Messages API for tests that drive the real Claude Code
// client: an HTTP/1.1 server on a loopback port of its own that answers
// `POST /v1/messages` with scripted assistant turns, as a server-sent event
// stream when the request asks for one and as one JSON message otherwise,
// counts tokens for `/v1/messages/count_tokens`, and records every request so
// that a test can read the prompts and the tool schemas the client sent.
//
// A turn is scripted by rules: the first rule whose pattern is found in the
// request's latest turn (the text of every message after the last assistant
// message: prompts, hook context, tool results, task notifications) answers
// it. A pattern is plain text in which "{*}" stands for any text and "{$}"
// for any text that the reply's strings may name, as $1 to $9 in their
// order. The match takes each piece of text at its first place after the
// one before, and a "{$}" the text up to the next piece (to the end of the
// turn when it is last); it looks for plain text only, so a turn of any
// size costs no more than a few searches. A request that no rule answers
// gets the text "ok".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsel::test {

class MessagesApi {
 public:
  struct Reply {
    std::string text;            // a text block, when not empty
    std::string tool;            // a tool_use block calling this tool, when not empty
    nlohmann::json input;        // the tool's input
    std::string tag = "step";    // the tool_use id is toolu_<tag>_<n>, for later patterns
  };
  struct Rule {
    std::string pattern;  // text with "{*}" and "{$}" (above)
    Reply reply;
    int times = -1;  // how many turns it answers; -1: any number
  };
  struct Request {
    std::size_t index = 0;  // its place among the recorded requests
    std::string path;
    nlohmann::json body;  // null when the body was not JSON
    std::string turn;     // the latest turn as text
  };

  MessagesApi();
  ~MessagesApi();
  MessagesApi(const MessagesApi&) = delete;
  MessagesApi& operator=(const MessagesApi&) = delete;

  // http://127.0.0.1:<port>
  std::string base_url() const;

  // Rules are tried in the order they were added.
  void add(Rule rule);
  void answer(const std::string& pattern, const std::string& text, int times = -1);
  void call(const std::string& pattern, const std::string& tool, nlohmann::json input,
            const std::string& tag = "step", int times = -1);

  std::vector<Request> requests() const;
  std::size_t count() const;

  // The first request from index `from` on whose turn matches `pattern`,
  // waited for up to `timeout`.
  std::optional<Request> await(const std::string& pattern, std::size_t from = 0,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // The texts that the "{$}" of `pattern` stand for, when `pattern` is
  // found in `text`.
  static std::optional<std::vector<std::string>> match(std::string_view pattern,
                                                       std::string_view text);

  // The latest turn of a request body, flattened to text.
  static std::string turn_text(const nlohmann::json& body);
  // Every message of a request body, flattened to text: the model's whole
  // context but the system prompt.
  static std::string context_text(const nlohmann::json& body);

 private:
  void serve();
  void handle(int fd);
  std::string respond(const std::string& path, const std::string& body);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Rule> rules_;
  std::vector<Request> requests_;
  int next_id_ = 0;
};

}  // namespace tamsel::test
