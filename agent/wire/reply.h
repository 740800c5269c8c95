// The daemon's reply to a module request, as the PAM module reads it off the socket. A pure
// function of its input; safe from any thread.
#pragma once

#include <string_view>

#include "agent/wire/request.h"
#include "platform/error/result.h"

namespace qv::agent {

// One JSON object, white space around it allowed, with the string member "action" and, when
// present, the string member "message" (absent or null reads as the empty text). Other members
// are ignored. Anything else is an error naming what was wrong, never the bytes themselves.
Result<Response> ParseReply(std::string_view data);

}  // namespace qv::agent
