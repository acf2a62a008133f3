// The formatter for the system's texts: printf-style verbs %s %d %v %q %t %x
// and %#v, with Go's rendering of values (quoting rules for %q, "true" and
// "false" for %t, the error's text for errors).
#pragma once
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace tv {

std::string FormatDuration(std::chrono::nanoseconds d);

class FmtArg {
 public:
  enum class Type { Str, Int, Uint, Float, Bool, Nil };
  FmtArg(const char* s) : type_(s ? Type::Str : Type::Nil), str_(s ? s : "") {}
  FmtArg(std::string_view s) : type_(Type::Str), str_(s) {}
  FmtArg(const std::string& s) : type_(Type::Str), str_(s) {}
  FmtArg(bool b) : type_(Type::Bool), i_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FmtArg(I v) : type_(Type::Int), i_(v) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  FmtArg(I v) : type_(Type::Uint), u_(v) {}
  FmtArg(double v) : type_(Type::Float), f_(v) {}
  FmtArg(const Error& e) : type_(Type::Str), owned_(e.Text()), str_(owned_) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d)
      : type_(Type::Str), owned_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        str_(owned_) {}
  // Records with a printable form: String() for %v/%s, GoString() for %#v.
  template <class T>
    requires requires(const T& t) { { t.GoString() } -> std::convertible_to<std::string>; }
  FmtArg(const T& t) : type_(Type::Str), owned_(t.GoString()), str_(owned_), go_(true) {}
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Type type() const { return type_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }

 private:
  Type type_;
  std::string owned_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool go_ = false;
};

std::string SprintfArgs(std::string_view format, const FmtArg* const* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    return [&](const auto&... wrapped) {
      const FmtArg* ptrs[] = {&wrapped...};
      return SprintfArgs(format, ptrs, sizeof...(A));
    }(FmtArg(args)...);
  }
}

// Go's strconv.Quote: double quotes, backslash escapes for quotes,
// backslashes, control and non-printable characters, \x for invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace tv
