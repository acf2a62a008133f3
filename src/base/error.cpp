#include "base/error.hpp"

namespace tv {

struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::Generic;
  std::error_code code;
  bool wrapped = false;
  std::string file;
  unsigned line = 0;
  std::string function;
  Error cause;  // empty when there is none
};

Error Error::New(std::string message, ErrorKind kind) {
  auto r = std::make_shared<Rep>();
  r->message = std::move(message);
  r->kind = kind;
  return Error(std::move(r));
}

Error Error::FromCode(std::error_code ec, std::string message) {
  auto r = std::make_shared<Rep>();
  r->message = message.empty() ? ec.message() : std::move(message);
  r->code = ec;
  return Error(std::move(r));
}

Error Error::Wrap(Error cause, std::string message, std::source_location loc) {
  auto r = std::make_shared<Rep>();
  r->message = std::move(message);
  r->wrapped = true;
  r->file = ShortFileName(loc.file_name());
  r->line = loc.line();
  r->function = ShortFunctionName(loc.function_name());
  r->cause = std::move(cause);
  return Error(std::move(r));
}

Error Error::WithLocation(std::string message, std::source_location loc) {
  return Wrap(Error(), std::move(message), loc);
}

const Error& EofError() {
  static const Error e = Error::New("EOF", ErrorKind::EndOfStream);
  return e;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

const Error* Error::Cause() const { return rep_ && rep_->cause.rep_ ? &rep_->cause : nullptr; }

bool Error::Wrapped() const { return rep_ && rep_->wrapped; }

ErrorKind Error::Kind() const {
  for (const Error* e = this; e && e->rep_; e = e->Cause())
    if (e->rep_->kind != ErrorKind::Generic) return e->rep_->kind;
  return ErrorKind::Generic;
}

std::error_code Error::Code() const {
  for (const Error* e = this; e && e->rep_; e = e->Cause())
    if (e->rep_->code) return e->rep_->code;
  return {};
}

// Renders, from the outermost wrap inwards: the message; on a new line
// (unless the text so far is empty or ends with one) the location line;
// then the cause after "Caused by: ", except that a wrapped cause with an
// empty message only adds its location line.
void RenderInto(const Error& e, std::string& out) {
  if (!e.rep_) return;
  const Error::Rep& r = *e.rep_;
  out += r.message;
  if (!r.wrapped) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += " --- at ";
  out += r.file;
  out += ':';
  out += std::to_string(r.line);
  out += " (";
  out += r.function;
  out += ") ---";
  const Error* cause = e.Cause();
  if (!cause) return;
  out += '\n';
  if (!(cause->Wrapped() && cause->Message().empty())) out += "Caused by: ";
  RenderInto(*cause, out);
}

std::string Error::Text() const {
  std::string out;
  RenderInto(*this, out);
  return out;
}

std::string ShortFunctionName(std::string_view sig) {
  // Cut the parameter list: the last '(' at template depth 0 before the end.
  size_t end = sig.size();
  int depth = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      // "operator()" is a name, not the parameter list.
      if (i >= 8 && sig.substr(i - 8, 8) == "operator" ) continue;
      end = i;
      break;
    }
  }
  std::string_view name = sig.substr(0, end);
  // Drop the return type: the qualified name starts after the last blank
  // outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  name = name.substr(start);
  // Split at "::" outside template brackets, dropping template arguments.
  std::string parts[2];
  std::string cur;
  depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') { ++depth; continue; }
    if (c == '>') { if (depth > 0) --depth; continue; }
    if (depth) continue;
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts[0] = std::move(cur);
      cur.clear();
      ++i;
      continue;
    }
    if (c != '*' && c != '&') cur += c;
  }
  parts[1] = std::move(cur);
  if (parts[0].empty()) return parts[1];
  return parts[0] + "." + parts[1];
}

std::string ShortFileName(std::string_view path) {
#ifdef TOLVANE_SOURCE_ROOT
  std::string_view root = TOLVANE_SOURCE_ROOT;
  if (path.starts_with(root)) return std::string(path.substr(root.size()));
#endif
  if (auto p = path.rfind("/src/"); p != std::string_view::npos) return std::string(path.substr(p + 5));
  return std::string(path);
}

}  // namespace tv
