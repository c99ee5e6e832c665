// Failures as values: an Error carries a readable message and the chain of
// causes below it, printed outer first and joined by ": ". Result<T> holds
// either a value or an Error. Nothing here throws.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavro {

// Markers let callers recognise a failure whatever context was added around
// it: a refused sign-in and a job the player cancelled.
enum class Marker { none, unauthorized, cancelled };

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new failure whose underlying cause is `cause`. The cause's marker is not
  // inherited: "couldn't reach X" caused by a refused sign-in is not itself
  // a refused sign-in.
  Error(std::string message, const Error& cause) : message_(std::move(message)) {
    causes_.reserve(cause.causes_.size() + 1);
    causes_.push_back(cause.message_);
    causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
  }

  static Error marked(Marker marker, std::string message) {
    Error e(std::move(message));
    e.marker_ = marker;
    return e;
  }

  // Wraps this failure in a layer of context; a marker stays recognisable,
  // and so do the player's words.
  [[nodiscard]] Error context(std::string outer) const& {
    Error e(std::move(outer), *this);
    e.marker_ = marker_;
    e.player_words_ = player_words_;
    return e;
  }

  // Words a peer chose for the player about this failure (a service's own
  // reason for refusing a request): the page shows them in place of the
  // whole text, which still goes to the log. Like a marker, a new failure
  // made with this one as its cause doesn't have them.
  [[nodiscard]] Error with_player_words(std::string words) && {
    player_words_ = std::move(words);
    return std::move(*this);
  }

  // Adds a plain cause text below the innermost one (an OS or library text).
  [[nodiscard]] Error caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  Marker marker() const { return marker_; }
  bool is(Marker m) const { return marker_ == m; }
  const std::optional<std::string>& player_words() const { return player_words_; }

  // The message and every cause, outer first, each cause after ": ".
  std::string to_string() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  Marker marker_ = Marker::none;
  std::optional<std::string> player_words_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}      // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}   // NOLINT(google-explicit-constructor)
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds a context layer to a failure; a value passes unchanged.
  Result context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return std::move(*this);
    return std::get<1>(v_).context(std::move(outer));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result() = default;
  Result(E e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

  Result context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return {};
    return e_->context(std::move(outer));
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error(std::move(message)); }

}  // namespace tavro

#define TAVRO_CONCAT_INNER(a, b) a##b
#define TAVRO_CONCAT(a, b) TAVRO_CONCAT_INNER(a, b)

// TAVRO_TRY(auto x, expr): evaluates a Result; on failure returns its Error
// from the enclosing function, else binds the value.
#define TAVRO_TRY(decl, expr)                                             \
  auto TAVRO_CONCAT(tavro_try_, __LINE__) = (expr);                       \
  if (!TAVRO_CONCAT(tavro_try_, __LINE__))                                \
    return std::move(TAVRO_CONCAT(tavro_try_, __LINE__)).error();         \
  decl = std::move(TAVRO_CONCAT(tavro_try_, __LINE__)).value()

// TAVRO_CHECK(expr): for Result<void>; returns the failure.
#define TAVRO_CHECK(expr)                                                 \
  do {                                                                    \
    auto tavro_check_r = (expr);                                          \
    if (!tavro_check_r) return std::move(tavro_check_r).error();          \
  } while (0)
