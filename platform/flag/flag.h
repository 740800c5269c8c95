// FlagSet: command-line options in the usual single- or double-dash form: "-f value",
// "--f=value", and switches that take no value ("-t", "--version"; "-t=false" is allowed);
// parsing stops at the first non-option or after "--". Not thread-safe; used once
// at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::flag {

enum class ParseOutcome { kOk, kHelp, kError };

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option; `*target` holds the default and receives the value.
  void String(std::string name, std::string* target, std::string usage);
  // Registers a switch; `*target` holds the default and becomes true when the switch is given.
  void Bool(std::string name, bool* target, std::string usage);

  // Parses args (without the program name). On kHelp the usage was written to `err`; on kError
  // an error line and the usage were. The caller exits 0 or 2.
  ParseOutcome Parse(const std::vector<std::string>& args, std::string& err);

  std::string Usage() const;
  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Option {
    std::string name;
    std::string* target;  // null for a switch
    bool* flag;
    std::string usage;
    std::string def;
  };
  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace qv::flag
