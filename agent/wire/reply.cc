#include "agent/wire/reply.h"

#include <nlohmann/json.hpp>

namespace qv::agent {

Result<Response> ParseReply(std::string_view data) {
  // Without exceptions: the module runs inside other programs, and a bad reply is an answer.
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Errorf("reply is not JSON ({} bytes)", data.size()));
  if (!doc.is_object()) return Fail(Errorf("reply is not a JSON object"));
  Response out;
  auto action = doc.find("action");
  if (action == doc.end() || !action->is_string()) {
    return Fail(Errorf("reply has no \"action\" text"));
  }
  out.Action = action->get<std::string>();
  if (auto message = doc.find("message"); message != doc.end() && !message->is_null()) {
    if (!message->is_string()) return Fail(Errorf("reply \"message\" is not a text"));
    out.Message = message->get<std::string>();
  }
  return out;
}

}  // namespace qv::agent
