#include "platform/dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv::dns {
namespace {

using SteadyClock = std::chrono::steady_clock;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

bool IsNotFoundStatus(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

// The error of a look-up of `name` that ended with the c-ares `status`. ARES_ECANCELLED only
// comes from cancelling at the deadline, so it is a time-out too.
Error LookupError(std::string_view name, std::string_view server, int status) {
  if (IsNotFoundStatus(status)) {
    return Error(fmt::format("lookup {} on {}: {}", name, server, kNoSuchHost), kDnsError)
        .WithCause(Error(std::string(kNoSuchHost), kind::kNotFound));
  }
  if (status == ARES_ETIMEOUT || status == ARES_ECANCELLED) {
    const char* reason = ares_strerror(ARES_ETIMEOUT);
    return Error(fmt::format("lookup {} on {}: {}", name, server, reason), kDnsError, 0, true)
        .WithCause(Error(reason, kind::kTimeout, 0, true));
  }
  return Error(fmt::format("lookup {} on {}: {}", name, server, ares_strerror(status)), kDnsError);
}

Error LookupError(std::string_view name, std::string_view server, const Error& reason) {
  return Error(fmt::format("lookup {} on {}: {}", name, server, reason.message()), kDnsError, 0,
               reason.timeout())
      .WithCause(reason);
}

int SetCloseOnExec(ares_socket_t fd, int /*type*/, void* /*data*/) {
  return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? ARES_SUCCESS : -1;
}

// ChannelPtr: one c-ares channel; destroying it ends its queries (their callbacks run first).
struct ChannelDeleter {
  void operator()(ares_channeldata* ch) const { ares_destroy(ch); }
};
using ChannelPtr = std::unique_ptr<ares_channeldata, ChannelDeleter>;

Result<ChannelPtr> OpenChannel(ares_options& opts, int mask) {
  InitLibrary();
  ares_channel ch = nullptr;
  int status = ares_init_options(&ch, &opts, mask);
  if (status != ARES_SUCCESS) {
    return Fail(Error(fmt::format("dns channel: {}", ares_strerror(status)), kDnsError));
  }
  ares_set_socket_configure_callback(ch, SetCloseOnExec, nullptr);
  return ChannelPtr(ch);
}

// Runs the channel's queries until `pending` drops to zero or the deadline passes; at the
// deadline whatever is still pending is cancelled, so every callback has run on return.
void Drive(ares_channel ch, const int& pending, SteadyClock::time_point deadline) {
  while (pending > 0) {
    auto now = SteadyClock::now();
    if (now >= deadline) {
      ares_cancel(ch);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    timeval max_tv{static_cast<time_t>(left / 1'000'000),
                   static_cast<suseconds_t>(left % 1'000'000)};
    timeval tv{};
    timeval* wait = ares_timeout(ch, &max_tv, &tv);
    int64_t us = int64_t{wait->tv_sec} * 1'000'000 + wait->tv_usec;
    int ms = static_cast<int>((us + 999) / 1000);

    int ready = poll(fds, n, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = fds[i].revents & POLLOUT;
      ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

struct NameServer {
  std::string host;
  uint16_t port = 53;
};

std::optional<NameServer> ParseServer(std::string_view s) {
  NameServer target;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) {
      target.host = std::string(s);
    } else if (s.find(':', colon + 1) == std::string_view::npos) {
      target.host = std::string(s.substr(0, colon));
      port = s.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    } else {
      // Several colons and no brackets: only a bare IPv6 address makes sense.
      in6_addr a6;
      target.host = std::string(s);
      if (inet_pton(AF_INET6, target.host.c_str(), &a6) != 1) return std::nullopt;
    }
  }
  if (target.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<uint16_t>(value);
  }
  return target;
}

bool FillLiteral(const std::string& host, ares_addr_port_node& node) {
  if (inet_pton(AF_INET, host.c_str(), &node.addr.addr4) == 1) {
    node.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &node.addr.addr6) == 1) {
    node.family = AF_INET6;
    return true;
  }
  return false;
}

struct HostAnswer {
  int* pending = nullptr;
  int status = ARES_ECANCELLED;
  std::optional<ares_addr_port_node> node;
};

void OnHostAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* a = static_cast<HostAnswer*>(arg);
  a->status = status;
  if (status == ARES_SUCCESS && info != nullptr) {
    for (ares_addrinfo_node* n = info->nodes; n != nullptr; n = n->ai_next) {
      ares_addr_port_node node{};
      if (n->ai_family == AF_INET) {
        node.family = AF_INET;
        node.addr.addr4 = reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
      } else if (n->ai_family == AF_INET6) {
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr,
                    sizeof node.addr.addr6);
      } else {
        continue;
      }
      a->node = node;
      break;
    }
  }
  if (info != nullptr) ares_freeaddrinfo(info);
  --*a->pending;
}

// The address of the name server `server_text`; a host name is resolved through the system's
// resolver configuration within the deadline, on `system` (opened on first need and kept).
Result<ares_addr_port_node> ServerAddress(const std::string& server_text, ChannelPtr& system,
                                          SteadyClock::time_point deadline) {
  std::optional<NameServer> target = ParseServer(server_text);
  if (!target) return Fail(Error("invalid name server address", kDnsError));
  ares_addr_port_node node{};
  node.udp_port = node.tcp_port = target->port;
  if (FillLiteral(target->host, node)) return node;

  if (!system) {
    ares_options opts{};
    Result<ChannelPtr> ch = OpenChannel(opts, 0);
    if (!ch) return Fail(ch.error());
    system = std::move(*ch);
  }
  int pending = 1;
  HostAnswer answer;
  answer.pending = &pending;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(system.get(), target->host.c_str(), nullptr, &hints, OnHostAnswer, &answer);
  Drive(system.get(), pending, deadline);
  if (answer.status == ARES_SUCCESS && answer.node) {
    answer.node->udp_port = answer.node->tcp_port = target->port;
    return *answer.node;
  }
  int status = answer.status == ARES_SUCCESS ? ARES_ENODATA : answer.status;
  bool timeout = status == ARES_ETIMEOUT || status == ARES_ECANCELLED;
  return Fail(Error(fmt::format("cannot resolve name server {}: {}", target->host,
                                ares_strerror(timeout ? ARES_ETIMEOUT : status)),
                    kDnsError, 0, timeout));
}

bool SameServer(const ares_addr_port_node& a, const ares_addr_port_node& b) {
  if (a.family != b.family || a.udp_port != b.udp_port || a.tcp_port != b.tcp_port) return false;
  return a.family == AF_INET ? std::memcmp(&a.addr.addr4, &b.addr.addr4, sizeof a.addr.addr4) == 0
                             : std::memcmp(&a.addr.addr6, &b.addr.addr6, sizeof a.addr.addr6) == 0;
}

struct Answer {
  int* pending = nullptr;
  int status = ARES_ECANCELLED;
  std::vector<unsigned char> message;
  // Called when the last answer of a look-up came (a loop's look-up; a thread's waits instead).
  void (*last)(void*) = nullptr;
  void* lastArg = nullptr;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) a->message.assign(abuf, abuf + alen);
  if (--*a->pending == 0 && a->last != nullptr) a->last(a->lastArg);
}

}  // namespace

// One look-up's channels: the one that asks the name server, and the one that resolves the
// name server's host name (only when it is given as a name). Used by one look-up at a time.
struct Resolver::Channel {
  ChannelPtr server;
  ChannelPtr system;
  std::optional<ares_addr_port_node> current;  // the address `server` asks
};

namespace {

// `sockState` (may be null): told which sockets to watch, for a channel an event loop drives.
Result<ChannelPtr> OpenServerChannel(const ResolverOptions& options,
                                     ares_sock_state_cb sockState = nullptr,
                                     void* sockStateData = nullptr) {
  ares_options opts{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
  if (sockState != nullptr) {
    opts.sock_state_cb = sockState;
    opts.sock_state_cb_data = sockStateData;
    mask |= ARES_OPT_SOCK_STATE_CB;
  }
  // Every exchange stays on UDP: a truncated answer is taken as it is. The socket stays open
  // between look-ups: the channel is kept for the next one.
  opts.flags = ARES_FLAG_IGNTC | ARES_FLAG_STAYOPEN;
  char lookups[] = "b";
  opts.lookups = lookups;
  if (options.attempt_timeout.count() > 0) {
    opts.timeout = static_cast<int>(options.attempt_timeout.count());
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (options.attempts > 0) {
    opts.tries = options.attempts;
    mask |= ARES_OPT_TRIES;
  }
  return OpenChannel(opts, mask);
}

// Sends one query per type to the name server together on `ch` and waits for all the answers.
// Fails only when nothing could be asked; each answer carries its own status.
Result<std::vector<Answer>> Exchange(Resolver::Channel& ch, const std::string& server_text,
                                     const std::string& name, std::initializer_list<int> types,
                                     SteadyClock::time_point deadline) {
  if (SteadyClock::now() >= deadline) return Fail(LookupError(name, server_text, ARES_ETIMEOUT));
  Result<ares_addr_port_node> server = ServerAddress(server_text, ch.system, deadline);
  if (!server) return Fail(LookupError(name, server_text, server.error()));
  server->next = nullptr;
  // Setting the servers closes the channel's sockets: only when the address changed.
  if (!ch.current || !SameServer(*ch.current, *server)) {
    ch.current.reset();
    int status = ares_set_servers_ports(ch.server.get(), &*server);
    if (status != ARES_SUCCESS) return Fail(LookupError(name, server_text, status));
    ch.current = *server;
  }

  int pending = static_cast<int>(types.size());
  std::vector<Answer> answers(types.size());
  size_t i = 0;
  for (int type : types) {
    answers[i].pending = &pending;
    ares_query(ch.server.get(), name.c_str(), ns_c_in, type, OnAnswer, &answers[i]);
    ++i;
  }
  Drive(ch.server.get(), pending, deadline);
  return answers;
}

template <typename Parse>
int ParseAddresses(const Answer& a, int family, Parse parse, std::vector<std::string>& out) {
  if (a.status != ARES_SUCCESS) return a.status;
  hostent* host = nullptr;
  int status = parse(a.message.data(), static_cast<int>(a.message.size()), &host, nullptr, nullptr);
  if (status != ARES_SUCCESS) return status;
  char text[INET6_ADDRSTRLEN];
  for (char** p = host->h_addr_list; p != nullptr && *p != nullptr; ++p) {
    if (inet_ntop(family, *p, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ares_free_hostent(host);
  return out.empty() ? ARES_ENODATA : ARES_SUCCESS;
}

}  // namespace

Resolver::Resolver(std::string server, ResolverOptions options)
    : server_(std::move(server)), options_(options) {}

Resolver::~Resolver() = default;

size_t Resolver::ChannelsOpened() const {
  MutexLock held(mu_);
  return opened_;
}

Result<std::unique_ptr<Resolver::Channel>> Resolver::take() const {
  {
    MutexLock held(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Channel> ch = std::move(idle_.back());
      idle_.pop_back();
      return ch;
    }
  }
  Result<ChannelPtr> server = OpenServerChannel(options_);
  if (!server) return Fail(server.error());
  auto ch = std::make_unique<Channel>();
  ch->server = std::move(*server);
  MutexLock held(mu_);
  ++opened_;
  return ch;
}

void Resolver::giveBack(std::unique_ptr<Channel> ch) const {
  MutexLock held(mu_);
  if (idle_.size() < kMaxIdleChannels) idle_.push_back(std::move(ch));
}

namespace {

// The addresses in the A and AAAA answers of `name`.
Result<std::vector<std::string>> HostAddresses(const std::string& name, const std::string& server,
                                               const std::vector<Answer>& answers) {
  std::vector<std::string> addrs;
  std::optional<int> failure;
  const int statuses[] = {
      ParseAddresses(answers[0], AF_INET, ares_parse_a_reply, addrs),
      ParseAddresses(answers[1], AF_INET6, ares_parse_aaaa_reply, addrs),
  };
  for (int status : statuses) {
    // A failure of another kind outweighs a not-found answer of the other type.
    if (status != ARES_SUCCESS && (!failure || IsNotFoundStatus(*failure))) failure = status;
  }
  if (!addrs.empty()) return addrs;
  return Fail(LookupError(name, server, failure.value_or(ARES_ENODATA)));
}

// The records in the TXT answer of `name`.
Result<std::vector<std::string>> TxtRecords(const std::string& name, const std::string& server,
                                            const Answer& a) {
  if (a.status != ARES_SUCCESS) return Fail(LookupError(name, server, a.status));
  ares_txt_ext* txt = nullptr;
  int status = ares_parse_txt_reply_ext(a.message.data(), static_cast<int>(a.message.size()), &txt);
  if (status != ARES_SUCCESS) return Fail(LookupError(name, server, status));
  std::vector<std::string> records;
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    if (t->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  if (records.empty()) return Fail(LookupError(name, server, ARES_ENODATA));
  return records;
}

}  // namespace

Result<std::vector<std::string>> Resolver::LookupHost(std::string_view name,
                                                      SteadyClock::time_point deadline) const {
  std::string qname(name);
  Result<std::unique_ptr<Channel>> ch = take();
  if (!ch) return Fail(LookupError(qname, server_, ch.error()));
  Result<std::vector<Answer>> answers =
      Exchange(**ch, server_, qname, {ns_t_a, ns_t_aaaa}, deadline);
  giveBack(std::move(*ch));
  if (!answers) return Fail(answers.error());
  return HostAddresses(qname, server_, *answers);
}

Result<std::vector<std::string>> Resolver::LookupTXT(std::string_view name,
                                                     SteadyClock::time_point deadline) const {
  std::string qname(name);
  Result<std::unique_ptr<Channel>> ch = take();
  if (!ch) return Fail(LookupError(qname, server_, ch.error()));
  Result<std::vector<Answer>> answers = Exchange(**ch, server_, qname, {ns_t_txt}, deadline);
  giveBack(std::move(*ch));
  if (!answers) return Fail(answers.error());
  return TxtRecords(qname, server_, (*answers)[0]);
}

// ---- look-ups driven by an event loop ----------------------------------------------------------

struct LoopResolver::Impl {
  // A socket of the channel, watched for what c-ares asks.
  struct Watch final : loop::Watcher {
    Watch(Impl* i, int f) : impl(i), fd(f) {}
    void OnEvents(uint32_t events) override {
      Impl* i = impl;  // the call may close the socket and delete this watch
      i->process(fd, events);
    }
    Impl* impl;
    int fd;
  };

  // One look-up: its answers (one per type asked), and its deadline's timer. It lives until
  // c-ares has answered or given up, even when the deadline ended it for its caller.
  struct Query {
    Impl* impl = nullptr;
    std::string name;
    bool txt = false;
    int pending = 0;
    std::vector<Answer> answers;
    Done done;
    bool finished = false;  // done was called, or is queued in ready
    loop::EventLoop::Timer deadline;
  };

  Impl(loop::EventLoop& l, std::string s) : loop(l), server(std::move(s)) {}

  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Impl*>(data)->watch(fd, readable != 0, writable != 0);
  }

  static void OnLastAnswer(void* arg) {
    auto* q = static_cast<Query*>(arg);
    q->impl->answered(q);
  }

  void watch(int fd, bool readable, bool writable) {
    auto it = watches.find(fd);
    uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (events == 0) {
      if (it == watches.end()) return;
      loop.Remove(fd, it->second.get());
      watches.erase(it);
      return;
    }
    if (it != watches.end()) {
      (void)loop.Modify(fd, events, it->second.get());
      return;
    }
    auto w = std::make_unique<Watch>(this, fd);
    // A socket the loop cannot watch is left to the channel's own time-out.
    if (loop.Add(fd, events, w.get())) watches.emplace(fd, std::move(w));
  }

  void process(int fd, uint32_t events) {
    ares_process_fd(channel.get(),
                    (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? fd : ARES_SOCKET_BAD,
                    (events & EPOLLOUT) ? fd : ARES_SOCKET_BAD);
    settle();
  }

  // After every call into c-ares: the callers of what was answered are told, and the timer of
  // the channel's next retry is set.
  void settle() {
    if (!settling) {
      settling = true;
      tellReady();
      settling = false;
    }
    loop.CancelTimer(tick);
    if (closing) return;
    timeval tv{};
    if (ares_timeout(channel.get(), nullptr, &tv) == nullptr) return;
    auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    tick = loop.AddTimer(loop.clock().Monotonic() + wait, [this] {
      tick = {};
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      settle();
    });
  }

  void answered(Query* q) {
    if (q->finished) {
      queries.erase(q);
      return;
    }
    q->finished = true;
    loop.CancelTimer(q->deadline);
    ready.push_back(q);
  }

  // Tells the callers of the answered queries, in the order they were answered.
  void tellReady() {
    while (!ready.empty()) {
      Query* q = ready.front();
      ready.erase(ready.begin());
      finish(q);
    }
  }

  void finish(Query* q) {
    auto node = queries.extract(q);
    Done done = std::move(q->done);
    done(q->txt ? TxtRecords(q->name, server, q->answers[0])
                : HostAddresses(q->name, server, q->answers));
  }

  void start(std::string_view name, std::initializer_list<int> types, bool txt,
             SteadyClock::time_point deadline, Done done) {
    std::string qname(name);
    if (closing || loop.clock().Monotonic() >= deadline) {
      done(Fail(LookupError(qname, server, ARES_ETIMEOUT)));
      return;
    }
    auto owned = std::make_unique<Query>();
    Query* q = owned.get();
    q->impl = this;
    q->name = std::move(qname);
    q->txt = txt;
    q->done = std::move(done);
    q->pending = static_cast<int>(types.size());
    q->answers.resize(types.size());
    queries.emplace(q, std::move(owned));
    q->deadline = loop.AddTimer(deadline, [this, q] {
      q->deadline = {};
      q->finished = true;
      Done d = std::move(q->done);
      d(Fail(LookupError(q->name, server, ARES_ETIMEOUT)));
    });
    size_t i = 0;
    for (int type : types) {
      Answer& a = q->answers[i++];
      a.pending = &q->pending;
      a.last = OnLastAnswer;
      a.lastArg = q;
      ares_query(channel.get(), q->name.c_str(), ns_c_in, type, OnAnswer, &a);
    }
    settle();
  }

  // Ends every query: their callers are told now (the channel's destruction is their error),
  // and answered() frees them. Look-ups asked from here on fail at once.
  void close() {
    if (closing) return;
    closing = true;
    loop.CancelTimer(tick);
    for (auto& [q, owned] : queries) loop.CancelTimer(q->deadline);
    channel.reset();
    tellReady();
    for (auto& [fd, w] : watches) loop.Remove(fd, w.get());
    watches.clear();
  }

  loop::EventLoop& loop;
  const std::string server;
  ChannelPtr channel;
  std::unordered_map<int, std::unique_ptr<Watch>> watches;
  std::unordered_map<Query*, std::unique_ptr<Query>> queries;
  std::vector<Query*> ready;  // answered, their callers not yet told
  loop::EventLoop::Timer tick;
  bool settling = false;
  bool closing = false;
};

Result<std::unique_ptr<LoopResolver>> LoopResolver::Open(loop::EventLoop& loop,
                                                         const std::string& server,
                                                         ResolverOptions options) {
  std::optional<NameServer> target = ParseServer(server);
  if (!target) return Fail(Error("invalid name server address", kDnsError));
  ares_addr_port_node node{};
  node.udp_port = node.tcp_port = target->port;
  if (!FillLiteral(target->host, node)) {
    return Fail(Error("name server given by name: its address needs a look-up", kDnsError));
  }
  auto impl = std::make_unique<Impl>(loop, server);
  Result<ChannelPtr> ch = OpenServerChannel(options, Impl::OnSockState, impl.get());
  if (!ch) return Fail(ch.error());
  impl->channel = std::move(*ch);
  node.next = nullptr;
  if (int status = ares_set_servers_ports(impl->channel.get(), &node); status != ARES_SUCCESS) {
    return Fail(Error(fmt::format("dns channel: {}", ares_strerror(status)), kDnsError));
  }
  return std::unique_ptr<LoopResolver>(new LoopResolver(std::move(impl)));
}

LoopResolver::LoopResolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopResolver::~LoopResolver() { impl_->close(); }

const Clock& LoopResolver::clock() const { return impl_->loop.clock(); }

void LoopResolver::LookupHost(std::string_view name, SteadyClock::time_point deadline, Done done) {
  impl_->start(name, {ns_t_a, ns_t_aaaa}, false, deadline, std::move(done));
}

void LoopResolver::LookupTXT(std::string_view name, SteadyClock::time_point deadline, Done done) {
  impl_->start(name, {ns_t_txt}, true, deadline, std::move(done));
}

bool IsNotFound(const Error& err) {
  return HasKind(err, kDnsError) && HasKind(err, kind::kNotFound);
}

}  // namespace qv::dns
