/*
 * Matches arguments against the registered options and writes each value straight through the
 * caller's pointer. Options must be registered before Parse, and their targets must live until it
 * returns. Parse works left to right and stops at the first error, so values stored by earlier
 * arguments stay in place.
 */
#include "platform/flag/flag.h"

#include <algorithm>
#include <string_view>

namespace qv::flag {
namespace {

std::optional<bool> ParseSwitch(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The default is copied here, so Usage still shows it after Parse has overwritten the target.
  options_.push_back({std::move(name), target, nullptr, std::move(usage), *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  options_.push_back({std::move(name), nullptr, target, std::move(usage), ""});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option& o : options_) {
    out += "  -" + o.name + (o.flag ? "" : " string") + "\n    \t" + o.usage;
    if (!o.def.empty()) out += " (default \"" + o.def + "\")";
    out += "\n";
  }
  return out;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" ends the options and stays in rest_, whereas "--" ends them and is dropped.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = "bad flag syntax: " + a + "\n" + Usage();
      return ParseOutcome::kError;
    }
    std::optional<std::string> value;
    // The first "=" splits: "-f=a=b" stores "a=b", and "-f=" stores an empty text instead of
    // taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(options_.begin(), options_.end(),
                           [&](const Option& o) { return o.name == name; });
    // Help is recognised only when no option of that name is registered.
    if (it == options_.end()) {
      if (name == "h" || name == "help") {
        err = Usage();
        return ParseOutcome::kHelp;
      }
      err = "flag provided but not defined: -" + name + "\n" + Usage();
      return ParseOutcome::kError;
    }
    if (it->flag != nullptr) {
      std::optional<bool> on = value ? ParseSwitch(*value) : true;
      if (!on) {
        err = "invalid boolean value \"" + *value + "\" for -" + name + "\n" + Usage();
        return ParseOutcome::kError;
      }
      *it->flag = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name + "\n" + Usage();
        return ParseOutcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-f -t" stores "-t".
      value = args[++i];
    }
    *it->target = *value;
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return ParseOutcome::kOk;
}

}  // namespace qv::flag
