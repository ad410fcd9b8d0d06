// Error values. A routine returns `Err` (a shared pointer to an immutable error); a null `Err`
// means success. Errors never travel as exceptions across module boundaries.
//
// Every foreign failure (errno, curl, store response, helper exit) is converted once, where it
// occurs, into one of the typed errors of this folder, so that the exit-status tables can read
// what they need (errno, HTTP status, service code, helper exit status) without string matching.
//
// Error objects are immutable after construction and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace bf {

class Error {
 public:
  virtual ~Error() = default;
  // The error's text, as printed by %v / %w.
  virtual std::string text() const = 0;
  // The wrapped error, or null.
  virtual std::shared_ptr<const Error> unwrap() const { return nullptr; }
};

using Err = std::shared_ptr<const Error>;

// A plain error that is only a text, optionally wrapping another error.
class TextError : public Error {
 public:
  explicit TextError(std::string msg, Err wrapped = nullptr)
      : msg_(std::move(msg)), wrapped_(std::move(wrapped)) {}
  std::string text() const override { return msg_; }
  Err unwrap() const override { return wrapped_; }

 private:
  std::string msg_;
  Err wrapped_;
};

inline Err newError(std::string msg) { return std::make_shared<TextError>(std::move(msg)); }

// Finds the first error of type T in the chain e, e->unwrap(), ... (like Go's errors.As).
template <class T>
const T* findAs(const Err& e) {
  for (Err cur = e; cur; cur = cur->unwrap()) {
    if (auto* t = dynamic_cast<const T*>(cur.get())) return t;
  }
  return nullptr;
}

// The error's text, or "<nil>" for none.
inline std::string errText(const Err& e) { return e ? e->text() : std::string("<nil>"); }

}  // namespace bf
