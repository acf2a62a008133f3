// Command-line flags: one or two
// leading dashes, the value after "=" or as the next argument, booleans set
// by their name alone, parsing stops at the first non-flag or after "--".
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tv::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointers must outlive the FlagSet; each is set to its default now.
  void Bool(std::string name, bool* p, bool def, std::string usage);
  void String(std::string name, std::string* p, std::string def, std::string usage);
  void Int(std::string name, int64_t* p, int64_t def, std::string usage);

  // Parses the arguments that follow the program name. The error's text is
  // the line to print before the usage text. -h/-help (when not defined)
  // fail with HelpRequested() set.
  Status Parse(std::span<const std::string> args);
  bool HelpRequested() const { return help_; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defValue;  // as text
    void* p;
  };
  Status set(const std::string& name, Flag& f, const std::string& value, bool hasValue);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  bool help_ = false;
};

}  // namespace tv::app
