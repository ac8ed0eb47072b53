// One AI request the core runs for the front end (a summary or a draft): the token that stops
// it, and the listener that follows it. The request runs on the core runtime; the task object
// only stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/records.h"
#include "core/engine/ai/ai.h"

namespace vorel::bridge {

// Follows one request: its phases, all the text so far after each new piece, then its outcome
// once. The front end's (odd handles) are reached through a proxy.
class AiListener {
 public:
  virtual ~AiListener();
  virtual void on_phase(AiPhase phase) = 0;
  virtual void on_text(const std::string& text) = 0;
  virtual void on_finish(const AiOutcome& outcome) = 0;
};

// An odd handle becomes a proxy over the front end's table, which gives the handle back when
// dropped; an even one is a listener registered in the core (that reference is consumed).
std::shared_ptr<AiListener> lift_ai_listener(uint64_t handle);

class AiTask {
 public:
#include "bridge/aitask_methods.inc"

  explicit AiTask(ai::Cancel cancel) : cancel_(std::move(cancel)) {}
  AiTask(const AiTask&) = delete;
  AiTask& operator=(const AiTask&) = delete;

 private:
  ai::Cancel cancel_;
};

}  // namespace vorel::bridge
