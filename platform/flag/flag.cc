#include "platform/flag/flag.h"

#include <algorithm>

namespace qv::flag {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  options_.push_back({std::move(name), target, std::move(usage), *target});
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option& o : options_) {
    out += "  -" + o.name + " string\n    \t" + o.usage;
    if (!o.def.empty()) out += " (default \"" + o.def + "\")";
    out += "\n";
  }
  return out;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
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
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(options_.begin(), options_.end(),
                           [&](const Option& o) { return o.name == name; });
    if (it == options_.end()) {
      if (name == "h" || name == "help") {
        err = Usage();
        return ParseOutcome::kHelp;
      }
      err = "flag provided but not defined: -" + name + "\n" + Usage();
      return ParseOutcome::kError;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name + "\n" + Usage();
        return ParseOutcome::kError;
      }
      value = args[++i];
    }
    *it->target = *value;
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return ParseOutcome::kOk;
}

}  // namespace qv::flag
