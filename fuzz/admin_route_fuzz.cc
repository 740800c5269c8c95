// The admin socket's routes: any method, target and body (first line, second line, the rest)
// is answered with a status and, but for /metrics, a JSON body (a streamed one read to its end);
// nothing crashes.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/admin/admin.h"

namespace {

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/qv-admin-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    cfg.Database = dir;
    cfg.RBLTimeout = 0;
    cfg.UserLock = {300, 3, 300, ""};
    auto opened = qv::agent::Database::Open(cfg);
    if (!opened) std::abort();
    db = std::move(*opened);
    (void)db->WriteAttempts("192.0.2.1", "alice", "a");
    qv::agent::AdminContext ctx;
    ctx.cfg = &cfg;
    ctx.db = db.get();
    ctx.iplistSocket = dir + "/no-vexd.sock";
    admin = std::make_unique<qv::agent::Admin>(std::move(ctx));
  }
  std::string dir;
  qv::agent::Config cfg;
  std::unique_ptr<qv::agent::Database> db;
  std::unique_ptr<qv::agent::Admin> admin;
  qv::agent::Metrics metrics;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qv::agent::AdminRequest req;
  size_t nl = in.find('\n');
  req.method = std::string(in.substr(0, nl));
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  nl = in.find('\n');
  req.target = std::string(in.substr(0, nl));
  req.body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
  qv::agent::AdminResponse r = qv::agent::Handle(*f.admin, &f.metrics, req, 0, 0);
  if (r.status < 200 || r.status > 599) std::abort();
  std::string body = std::move(r.body);
  for (bool more = static_cast<bool>(r.stream); more;) {
    auto piece = r.stream(body);
    if (!piece) std::abort();
    more = *piece;
  }
  if (r.contentType == "application/json" && !nlohmann::json::accept(body)) std::abort();
  return 0;
}
