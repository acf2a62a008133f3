// The configuration file's text template: double-brace actions that name an
// environment variable, {{ .NAME }}, with the usual trim markers ({{- and
// -}}) and comments ({{/* ... */}}). Nothing else is allowed in an action;
// errors read like "template: <name>:<line>: <what>".
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tv::config {

class Template {
 public:
  static Result<Template> Parse(std::string name, std::string_view text);
  // Unset variables expand to "<no value>".
  std::string Execute(const std::map<std::string, std::string>& data) const;

 private:
  struct Piece {
    bool isField;
    std::string text;  // literal text, or the variable name
  };
  std::vector<Piece> pieces_;
};

}  // namespace tv::config
