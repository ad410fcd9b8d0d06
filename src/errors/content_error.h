// The failure of an end-to-end content check: the bytes received (or sent) do not have the
// digest the store gives for them, after every try. Immutable; safe to share between threads.
#pragma once

#include <string>

#include "src/errors/error.h"

namespace bf {

class ContentDigestError : public Error {
 public:
  // what: the bytes checked ("object", "range 0-4194303", ...); expected and got: the two
  // digests as text.
  ContentDigestError(std::string what, std::string expected, std::string got)
      : what_(std::move(what)), expected_(std::move(expected)), got_(std::move(got)) {}

  std::string text() const override {
    return "content checksum mismatch: the " + what_ + " received has digest " + got_ +
           ", the store gives " + expected_;
  }

 private:
  std::string what_, expected_, got_;
};

}  // namespace bf
