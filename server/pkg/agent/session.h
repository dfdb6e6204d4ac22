// The session model shared by every agent driver and every gateway backend:
// a run streams `Message`s and ends with exactly one `Result`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/pkg/base/queue.h"

namespace corvane::agent {

// "text", "thinking", "tool-use", "tool-result", "status", "log", "error".
using MessageType = std::string;

inline constexpr const char* kMessageText = "text";
inline constexpr const char* kMessageThinking = "thinking";
inline constexpr const char* kMessageToolUse = "tool-use";
inline constexpr const char* kMessageToolResult = "tool-result";
inline constexpr const char* kMessageStatus = "status";
inline constexpr const char* kMessageLog = "log";
inline constexpr const char* kMessageError = "error";

// One streamed item of a run. `Input` and `Extra` are JSON objects (or null
// when absent).
struct Message {
  MessageType Type;
  std::string Content;
  std::string Tool;
  std::string CallID;
  nlohmann::json Input;
  std::string Output;
  std::string Status;
  std::string Level;
  std::string SessionID;
  nlohmann::json Extra;
};

struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The outcome of one run. Status: "completed", "failed", "aborted" or
// "timeout"; the gRPC-backed and mock backends also use "cancelled".
struct Result {
  std::string Status;
  std::string Output;
  std::string Error;
  int64_t DurationMs = 0;
  std::string SessionID;
  std::map<std::string, TokenUsage> Usage;
  nlohmann::json Extra;
};

using MessageQueue = base::Queue<Message>;
using ResultQueue = base::Queue<Result>;

// Capacity of a driver session's message queue; a message that finds it full
// is dropped, never waited for.
inline constexpr std::size_t kMessageQueueCapacity = 256;

// The output of one run, owned by the task that drains it.
//
// Producer: offers any number of messages, sends exactly one result, runs its
// own clean-up, closes `Result`, closes `Messages`, then cancels the run's
// context. Consumer: reads `Messages` until closed, then takes the one value
// of `Result` (a closed, empty `Result` means a result with all fields empty).
struct Session {
  std::shared_ptr<MessageQueue> Messages;
  std::shared_ptr<ResultQueue> Result;

  // A session with fresh queues of the given message capacity and a result
  // queue of one.
  [[nodiscard]] static Session Make(std::size_t message_capacity = kMessageQueueCapacity) {
    return Session{std::make_shared<MessageQueue>(message_capacity), std::make_shared<ResultQueue>(1)};
  }
};

}  // namespace corvane::agent
