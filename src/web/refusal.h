// A step of a handler gives its value or refuses the request with the answer to send. A check with no value
// to give returns std::optional<Response> instead: the refusal, or none (as the dispatch's hooks do).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "web/response.h"

namespace tintora {

/// The value of a handler's step, or the answer that refuses the request.
template <class T>
class OrRefusal {
 public:
  OrRefusal(T value) : outcome_(std::move(value)) {}
  OrRefusal(Response refusal) : outcome_(std::move(refusal)) {}

  bool refused() const { return std::holds_alternative<Response>(outcome_); }
  /// Only when not refused.
  T& value() {
    assert(!refused());
    return std::get<T>(outcome_);
  }
  const T& value() const {
    assert(!refused());
    return std::get<T>(outcome_);
  }
  /// Only when refused.
  Response& refusal() {
    assert(refused());
    return std::get<Response>(outcome_);
  }

 private:
  std::variant<T, Response> outcome_;
};

}  // namespace tintora
