// The text of `--version`: the package version and the build settings an administrator may
// need to know (default paths and endpoints). Never the fallback shared key or the signature
// prefix. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent {

std::string VersionText(std::string_view program);

}  // namespace qv::agent
