/*
 * Fills the caller's variables from a command line. Registering a flag writes its default at once
 * and keeps an untyped pointer beside its kind, so the variable must outlive later Parse calls.
 * Parse splits arguments into names and values, and set converts each value and writes it through
 * the pointer. A Parse that fails leaves the values of earlier flags in place.
 */
#include "application/flags.hpp"

#include "base/format.hpp"
#include "config/scalars.hpp"

namespace tv::app {

using config::ParseBoolText;
using config::ParseIntText;

// The kind must match the pointer's type, as set casts back by kind alone. Registering a name
// again replaces its entry.
void FlagSet::Bool(std::string name, bool* p, bool def, std::string usage) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::Bool, std::move(usage), def ? "true" : "false", p};
}

// The default is copied to the variable before it is moved into the table.
void FlagSet::String(std::string name, std::string* p, std::string def, std::string usage) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::String, std::move(usage), std::move(def), p};
}

void FlagSet::Int(std::string name, int64_t* p, int64_t def, std::string usage) {
  *p = def;
  flags_[std::move(name)] = Flag{Kind::Int, std::move(usage), std::to_string(def), p};
}

Status FlagSet::set(const std::string& name, Flag& f, const std::string& value, bool hasValue) {
  switch (f.kind) {
    case Kind::Bool: {
      // A bare "-version" means true; "-version=false" goes through the parser.
      auto b = ParseBoolText(hasValue ? value : "true");
      if (!b) {
        if (hasValue) return Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, b.error()));
        return Fail(Sprintf("invalid boolean flag %s: %v", name, b.error()));
      }
      *static_cast<bool*>(f.p) = *b;
      return {};
    }
    case Kind::String:
      *static_cast<std::string*>(f.p) = value;
      return {};
    case Kind::Int: {
      auto v = ParseIntText(value);
      if (!v) return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, v.error()));
      *static_cast<int64_t*>(f.p) = *v;
      return {};
    }
  }
  return {};
}

Status FlagSet::Parse(std::span<const std::string> args) {
  help_ = false;
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // The first argument that is not a flag, a lone "-" included, ends parsing; flags after it
    // stay in rest_ unread.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Sprintf("bad flag syntax: %s", s));
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-addr=a=b" gives the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only for unregistered names, so a program may define its own "h".
      if (name == "help" || name == "h") {
        help_ = true;
        return Fail("flag: help requested");
      }
      return Fail(Sprintf("flag provided but not defined: -%s", name));
    }
    // A Bool never takes the next argument: "-proxy-only false" sets true and leaves "false" in
    // rest_. Other kinds take it even if it starts with a dash.
    if (it->second.kind != Kind::Bool && !hasValue) {
      if (i + 1 >= args.size()) return Fail(Sprintf("flag needs an argument: -%s", name));
      value = args[++i];
      hasValue = true;
    }
    if (auto st = set(name, it->second, value, hasValue); !st) return st;
  }
  // After "-version -- x", i is 2, so rest_ holds just "x".
  rest_.assign(args.begin() + std::ptrdiff_t(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::String) line += " string";
    if (f.kind == Kind::Int) line += " int";
    // Short entries such as "  -x" keep the help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // Defaults that equal a zero value are not shown; 120 appears as "(default 120)".
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0";
    if (!zero) {
      line += f.kind == Kind::String ? Sprintf(" (default %q)", f.defValue) : Sprintf(" (default %v)", f.defValue);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tv::app
