// config-gen: writes, at build time, what the PAM module and the socket units take from the
// key table, so that a default is written once, in the table.
//
//   config-gen header OUT        every key's default as a constant, for the module
//   config-gen unit TEMPLATE OUT the template with each "@key@" replaced by the key's default
//
// Exit status 0 when OUT is written, 1 otherwise (an "@name@" that names no key, a key that is
// no C++ name, a file that cannot be read or written).
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "platform/file/file.h"
#include "platform/ini/ini.h"

namespace {

using qv::agent::ConfigKey;
using qv::agent::ConfigKeys;

bool isName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

const ConfigKey* findKey(std::string_view name) {
  for (const ConfigKey& k : ConfigKeys()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

qv::Result<std::string> header() {
  std::string out =
      "// The defaults of the daemon's configuration keys, written from its key table at build\n"
      "// time. Numbers and switches are as the file writes them (lock times in minutes).\n"
      "#pragma once\n\n#include <cstdint>\n#include <string_view>\n\n"
      "namespace qv::config_defaults {\n\n";
  for (const ConfigKey& k : ConfigKeys()) {
    if (!isName(k.name)) return qv::Fail(qv::Errorf("key {:?} is no C++ name", k.name));
    switch (k.type) {
      case ConfigKey::Type::kInteger:
        out +=
            fmt::format("inline constexpr int64_t {} = {};\n", k.name, *qv::ini::ParseInt(k.def));
        break;
      case ConfigKey::Type::kSwitch:
        out += fmt::format("inline constexpr bool {} = {};\n", k.name, *qv::ini::ParseBool(k.def));
        break;
      case ConfigKey::Type::kText:
      case ConfigKey::Type::kList:
        out += fmt::format("inline constexpr std::string_view {} = {:?};\n", k.name, k.def);
        break;
    }
  }
  return out + "\n}  // namespace qv::config_defaults\n";
}

// systemd names /var/run by /run and warns about units that use the legacy name.
std::string unitPath(std::string_view value) {
  std::string v(value);
  if (v.starts_with("/var/run/")) v.erase(0, 4);
  return v;
}

qv::Result<std::string> unit(const std::string& path) {
  qv::Result<std::string> in = qv::file::ReadAll(path);
  if (!in) return qv::Fail(in.error());
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = in->find('@', pos)) != std::string::npos;) {
    size_t end = in->find('@', at + 1);
    if (end == std::string::npos) break;
    std::string_view name = std::string_view(*in).substr(at + 1, end - at - 1);
    const ConfigKey* k = findKey(name);
    if (k == nullptr)
      return qv::Fail(qv::Errorf("{}: @{}@ names no configuration key", path, name));
    out.append(*in, pos, at - pos);
    out += unitPath(k->def);
    pos = end + 1;
  }
  out.append(*in, pos);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  qv::Result<std::string> text =
      qv::Fail(qv::Error("usage: config-gen header OUT | unit TEMPLATE OUT"));
  std::string out;
  if (mode == "header" && argc == 3) {
    text = header();
    out = argv[2];
  } else if (mode == "unit" && argc == 4) {
    text = unit(argv[2]);
    out = argv[3];
  }
  if (text) {
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << *text;
    file.close();
    if (!file) text = qv::Fail(qv::Errorf("cannot write {}", out));
  }
  if (!text) {
    fmt::print(stderr, "config-gen: {}\n", text.error().message());
    return 1;
  }
  return 0;
}
