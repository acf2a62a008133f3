// Errors are values. An Error is either plain (a message, optionally tagged
// with a kind and a system error code) or wrapped (a message, the place where
// it was wrapped, and the cause). Text() renders the whole chain.
#pragma once
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace tv {

// Kinds let callers test what an error is without parsing its text.
enum class ErrorKind {
  Generic,
  Cancelled,   // a context was cancelled or an operation aborted
  Timeout,     // a deadline passed
  EndOfStream, // the peer ended the stream cleanly
  ConnReset,   // the peer reset the connection
  NotFound,    // a looked-up object does not exist
  Auth,        // credentials could not be loaded (the forward proxy's AuthError)
};

class Error {
 public:
  Error() = default;  // an empty generic error; prefer New()

  // A plain error: its text is the message.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Generic);
  // A plain error from a system error code; the text is the code's message
  // unless one is given.
  static Error FromCode(std::error_code ec, std::string message = {});
  // A wrapped error: message, the wrap's location and the cause.
  static Error Wrap(Error cause, std::string message,
                    std::source_location loc = std::source_location::current());
  // A wrapped error without a cause (a new error that records where it arose).
  static Error WithLocation(std::string message,
                            std::source_location loc = std::source_location::current());

  const std::string& Message() const;
  ErrorKind Kind() const;  // the kind of the innermost error that has one
  std::error_code Code() const;  // the innermost non-zero code
  bool Is(ErrorKind k) const { return Kind() == k; }
  const Error* Cause() const;
  bool Wrapped() const;

  // The rendered text of the chain (see Render in error.cpp).
  std::string Text() const;

 private:
  // An error never changes once made, so copies share it: an Error is two
  // words wide, which keeps every Result and Status (and every coroutine
  // frame that holds one) small.
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
  friend void RenderInto(const Error&, std::string&);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The clean end of a stream: "EOF", of kind EndOfStream.
const Error& EofError();

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error::New(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailWrap(Error cause, std::string message,
                                       std::source_location loc = std::source_location::current()) {
  return std::unexpected(Error::Wrap(std::move(cause), std::move(message), loc));
}

// "Type.method" (or "namespace.function") from a compiler function signature.
std::string ShortFunctionName(std::string_view signature);
// The source path as shown in error texts: relative to the source tree.
std::string ShortFileName(std::string_view path);

}  // namespace tv
