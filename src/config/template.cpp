#include "config/template.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace tv::config {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Identifier characters; bytes of multi-byte UTF-8 sequences count as
// letters.
bool IsAlnum(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80;
}

const std::string_view kKeywords[] = {"block", "break", "continue", "define", "else", "end",
                                      "if",    "range", "template", "with",     "nil",  "true",
                                      "false"};

// "U+002D '-'" for a character, as the error texts show it.
std::string CharName(char c) {
  char buf[32];
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) std::snprintf(buf, sizeof buf, "U+%04X '%c'", u, c);
  else std::snprintf(buf, sizeof buf, "U+%04X", u);
  return buf;
}

class Parser {
 public:
  Parser(std::string name, std::string_view text) : name_(std::move(name)), s_(text) {}

  Status Run(std::vector<std::pair<bool, std::string>>& out) {
    size_t pos = 0;
    bool trimNext = false;  // the previous action ended with -}}
    while (pos <= s_.size()) {
      size_t open = s_.find(kLeft, pos);
      std::string_view text = s_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      size_t inner = open + kLeft.size();
      bool trimLeft = open != std::string_view::npos && inner + 1 < s_.size() && s_[inner] == '-' &&
                      IsSpace(s_[inner + 1]);
      if (trimNext)
        while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
      if (trimLeft)
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      if (!text.empty()) out.emplace_back(false, std::string(text));
      if (open == std::string_view::npos) break;
      if (trimLeft) inner += 2;
      auto end = Action(inner, out);
      if (!end) return Fail(end.error());
      pos = end->first;
      trimNext = end->second;
    }
    return {};
  }

 private:
  int LineAt(size_t pos) const {
    pos = std::min(pos, s_.size());
    return 1 + int(std::count(s_.begin(), s_.begin() + std::ptrdiff_t(pos), '\n'));
  }
  std::unexpected<Error> Err(size_t pos, const std::string& what) const {
    return Fail(Sprintf("template: %s:%d: %s", name_, LineAt(pos), what));
  }
  // At pos: is there a closing delimiter, with or without trim marker?
  // Returns the delimiter's length (0 when none) and sets trim.
  size_t CloseAt(size_t pos, bool& trim) const {
    if (pos < s_.size() && IsSpace(s_[pos]) && s_.substr(pos + 1, 1) == "-" && s_.substr(pos + 2, 2) == kRight) {
      trim = true;
      return 4;
    }
    if (s_.substr(pos, 2) == kRight) {
      trim = false;
      return 2;
    }
    return 0;
  }

  // Parses one action starting after its opening delimiter (and trim
  // marker). Returns the position after the action and whether it trims
  // the text that follows.
  Result<std::pair<size_t, bool>> Action(size_t pos, std::vector<std::pair<bool, std::string>>& out) {
    bool trim = false;
    // A comment must follow the delimiter immediately and end right before
    // the closing one.
    if (s_.substr(pos, 2) == "/*") {
      size_t end = s_.find("*/", pos + 2);
      if (end == std::string_view::npos) return Err(pos, "unclosed comment");
      end += 2;
      size_t n = CloseAt(end, trim);
      if (n == 0) return Err(end, "comment ends before closing delimiter");
      return std::pair{end + n, trim};
    }
    std::string field;
    bool haveOperand = false;
    while (true) {
      if (pos >= s_.size()) return Err(pos, "unclosed action");
      if (size_t n = CloseAt(pos, trim)) {
        if (!haveOperand) return Err(pos, "missing value for command");
        out.emplace_back(true, field);
        return std::pair{pos + n, trim};
      }
      char c = s_[pos];
      if (IsSpace(c)) {
        ++pos;
        continue;
      }
      bool operandStart = c == '.' || IsAlnum(c) || std::string_view("\"`'$|()-+").find(c) != std::string_view::npos;
      if (!operandStart) return Err(pos, Sprintf("unexpected %q in operand", std::string(1, c)));
      if (haveOperand && (c == '.' || IsAlnum(c)))
        return Err(pos, "only a single {{ .NAME }} is supported in an action");
      if (c == '.' && !haveOperand) {
        size_t b = pos + 1, e = b;
        while (e < s_.size() && IsAlnum(s_[e])) ++e;
        if (e == b) return Err(pos, "only {{ .NAME }} is supported in an action, not the dot alone");
        if (e < s_.size() && !IsSpace(s_[e]) && s_[e] != '}' && s_[e] != '.' && s_[e] != '|' && s_[e] != '(' &&
            s_[e] != ')')
          return Err(e, Sprintf("bad character %s", CharName(s_[e])));
        if (e < s_.size() && (s_[e] == '.' || s_[e] == '|' || s_[e] == '(' || s_[e] == ')'))
          return Err(e, Sprintf("only {{ .NAME }} is supported in an action, found %q after .%s",
                                std::string(1, s_[e]), s_.substr(b, e - b)));
        field = std::string(s_.substr(b, e - b));
        haveOperand = true;
        pos = e;
        continue;
      }
      if (IsAlnum(c) && !(c >= '0' && c <= '9') && !haveOperand) {
        size_t e = pos;
        while (e < s_.size() && IsAlnum(s_[e])) ++e;
        std::string word(s_.substr(pos, e - pos));
        if (std::find(std::begin(kKeywords), std::end(kKeywords), word) != std::end(kKeywords))
          return Err(pos, Sprintf("%q is not supported in this template, only {{ .NAME }}", word));
        return Err(pos, Sprintf("function %q not defined", word));
      }
      // Literals, variables, pipelines and parentheses are valid template
      // syntax elsewhere but mean nothing here.
      return Err(pos, Sprintf("only {{ .NAME }} is supported in an action, found %q", std::string(1, c)));
    }
  }

  std::string name_;
  std::string_view s_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  std::vector<std::pair<bool, std::string>> pieces;
  Parser p(std::move(name), text);
  if (auto st = p.Run(pieces); !st) return Fail(st.error());
  Template t;
  for (auto& [isField, s] : pieces) t.pieces_.push_back(Piece{isField, std::move(s)});
  return t;
}

std::string Template::Execute(const std::map<std::string, std::string>& data) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (!p.isField) {
      out += p.text;
      continue;
    }
    auto it = data.find(p.text);
    out += it == data.end() ? std::string("<no value>") : it->second;
  }
  return out;
}

}  // namespace tv::config
