/*
 * Looks up the host names of a connection string ahead of libpq, whose own lookup would block the
 * calling thread. ResolveHosts parses the string, runs the lookups as a background call and writes
 * the addresses back as parallel host, hostaddr and port lists. It returns no value when there is
 * nothing to look up, and the connection string can then be used as it is. The resulting
 * ConnParams owns the strings, and its two accessors lend them to libpq as null-terminated arrays.
 */
#include "platform/pg/detail/resolve.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "platform/fiber/fiber.hpp"

namespace pg::detail {

namespace {

// Empty items are kept, so positions still match between lists: "a,,b" gives three items, and an
// empty string gives one empty item.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        auto comma = s.find(',', from);
        out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

std::string joinList(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& it : items) {
        if (!out.empty()) out += ',';
        out += it;
    }
    return out;
}

// What libpq takes as it is: a socket path (or the default), or an address.
bool needsNoLookup(const std::string& host) {
    if (host.empty() || host[0] == '/' || host[0] == '@') return true;
    in_addr a4;
    in6_addr a6;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The addresses of each name, in the resolver's order without repeats, or why there are none.
struct Lookups {
    std::map<std::string, std::vector<std::string>> addresses;
    std::map<std::string, std::string> failures;
};

// Runs off the caller's fiber, as getaddrinfo blocks. A name that fails is noted and the rest are
// still tried.
void lookUp(const std::vector<std::string>& names, Lookups& out) {
    for (const auto& name : names) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo may list the same address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
            out.failures[name] = ::gai_strerror(rc);
            continue;
        }
        auto& list = out.addresses[name];
        for (addrinfo* a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = a->ai_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
            // `raw` is only a computed pointer so far; other address families are skipped before
            // it is read.
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
            if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
        }
        ::freeaddrinfo(found);
    }
}

}  // namespace

// The pointers lead into this object's strings, so it must outlive their use unchanged. The
// closing null marks the end for libpq.
std::vector<const char*> ConnParams::Keywords() const {
    std::vector<const char*> out;
    for (const auto& k : keywords) out.push_back(k.c_str());
    out.push_back(nullptr);
    return out;
}

std::vector<const char*> ConnParams::Values() const {
    std::vector<const char*> out;
    for (const auto& v : values) out.push_back(v.c_str());
    out.push_back(nullptr);
    return out;
}

errors::Result<std::optional<ConnParams>> ResolveHosts(const std::string& conninfo, const context::Context& ctx) {
    char* why = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconninfoParse(conninfo.c_str(), &why),
                                                                      &PQconninfoFree);
    if (!opts) {
        std::string text = why ? why : "out of memory";
        if (why) PQfreemem(why);
        return errors::Fail(errors::New(fmt::format("pg: connection string: {}", text)));
    }
    std::map<std::string, std::string> given;
    for (auto* o = opts.get(); o->keyword; ++o) {
        // Parsing fills in only what the string itself sets. Defaults and environment variables
        // are left for libpq to apply.
        if (o->val) given[o->keyword] = o->val;
    }
    auto setting = [&](const std::string& key) {
        auto it = given.find(key);
        return it == given.end() ? std::string() : it->second;
    };
    // With hostaddr given libpq looks nothing up, and without a host there is no name here to
    // resolve.
    if (!setting("hostaddr").empty() || setting("host").empty()) return std::nullopt;
    auto hosts = splitList(setting("host"));
    std::vector<std::string> names;
    for (const auto& h : hosts) {
        // Each name is looked up once: "db,db" makes one lookup, though both entries are expanded
        // later.
        if (!needsNoLookup(h) && std::find(names.begin(), names.end(), h) == names.end()) names.push_back(h);
    }
    if (names.empty()) return std::nullopt;

    // Owned with the background call, which may finish after the caller has given up.
    auto found = std::make_shared<Lookups>();
    auto done = fiber::RunBlocking(ctx, fiber::kNoLimit, [names, found] { lookUp(names, *found); });
    // `found` must not be read on this path, as the lookup may still be writing to it.
    if (done.status == fiber::Status::Canceled) {
        auto e = ctx.Err();
        return errors::Fail(errors::Wrap(e ? *e : errors::Plain("context done"), "pg: resolving the host"));
    }
    if (!done.Ready())
        return errors::Fail(errors::New(fmt::format("pg: resolving the host: {}", done.error.message())));

    // Each address becomes a host of its own; a list of ports, one per host, follows.
    auto ports = splitList(setting("port"));
    // A single port, or none, applies to all hosts and needs no expanding.
    const bool portPerHost = ports.size() > 1;
    std::vector<std::string> outHosts, outAddrs, outPorts;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const auto& h = hosts[i];
        std::vector<std::string> addrs{""};  // libpq reaches it by the host itself
        // A name that failed has no entry, so it yields an empty list and the host drops out while
        // the others stay.
        if (!needsNoLookup(h)) addrs = found->addresses[h];
        for (const auto& a : addrs) {
            // The name is repeated beside each address because libpq still uses it, for instance
            // to check the server's certificate. Hosts "a,b" with ports "5432,5433", where a has
            // two addresses and b one, become hosts "a,a,b" and ports "5432,5432,5433".
            outHosts.push_back(h);
            outAddrs.push_back(a);
            if (portPerHost) outPorts.push_back(i < ports.size() ? ports[i] : "");
        }
    }
    // Reached only when every host was a name and none gave an address. The failure reported is
    // the first in name order, not in the order of the hosts.
    if (outHosts.empty()) {
        std::string name = names.front(), reason = "no address";
        if (!found->failures.empty()) std::tie(name, reason) = *found->failures.begin();
        return errors::Fail(
            errors::New(fmt::format("pg: could not translate host name \"{}\" to address: {}", name, reason)));
    }
    given["host"] = joinList(outHosts);
    given["hostaddr"] = joinList(outAddrs);
    if (portPerHost) given["port"] = joinList(outPorts);
    ConnParams params;
    // Key and value are added together, so both arrays share one order.
    for (auto& [k, v] : given) {
        params.keywords.push_back(k);
        params.values.push_back(v);
    }
    return params;
}

}  // namespace pg::detail
