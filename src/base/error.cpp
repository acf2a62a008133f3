#include "base/error.hpp"

namespace tv {

Error Error::New(std::string message, ErrorKind kind) {
  Error e;
  e.message_ = std::move(message);
  e.kind_ = kind;
  return e;
}

Error Error::FromCode(std::error_code ec, std::string message) {
  Error e;
  e.message_ = message.empty() ? ec.message() : std::move(message);
  e.code_ = ec;
  return e;
}

Error Error::Wrap(Error cause, std::string message, std::source_location loc) {
  Error e = WithLocation(std::move(message), loc);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithLocation(std::string message, std::source_location loc) {
  Error e;
  e.message_ = std::move(message);
  e.wrapped_ = true;
  e.file_ = ShortFileName(loc.file_name());
  e.line_ = loc.line();
  e.function_ = ShortFunctionName(loc.function_name());
  return e;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Generic) return e->kind_;
  return ErrorKind::Generic;
}

std::error_code Error::Code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_) return e->code_;
  return {};
}

// Renders, from the outermost wrap inwards: the message; on a new line
// (unless the text so far is empty or ends with one) the location line;
// then the cause after "Caused by: ", except that a wrapped cause with an
// empty message only adds its location line.
void RenderInto(const Error& e, std::string& out) {
  out += e.message_;
  if (!e.wrapped_) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += " --- at ";
  out += e.file_;
  out += ':';
  out += std::to_string(e.line_);
  out += " (";
  out += e.function_;
  out += ") ---";
  if (!e.cause_) return;
  out += '\n';
  if (!(e.cause_->wrapped_ && e.cause_->message_.empty())) out += "Caused by: ";
  RenderInto(*e.cause_, out);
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
