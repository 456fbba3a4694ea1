/*
 * Keeps four process-wide tables keyed by protocol name: parsers and option lists, for the client
 * and the server side. The public functions pick a table and supply the error texts, while Table
 * does the locking and lookups. The tables are independent, so registering options does not make a
 * name appear in the protocol listings, which come from the parser tables. Entries are never
 * replaced or removed.
 */
#include "engine/client/registry.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace kestrune::client {
namespace {

// A registration mistake is a bug in the program, not a condition to handle.
[[noreturn]] void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  // abort() need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// One map with its reader-writer lock. Function-local statics, so registration from any
// initialiser finds them constructed.
template <typename V>
struct Table {
  std::shared_mutex mu;
  std::map<std::string, V> m;

  // The texts differ per table, so the caller names each mistake.
  void add(const std::string& name, V v, const char* emptyName, const std::string& twice) {
    if (name.empty()) fatal(emptyName);
    // The check and the insertion share one exclusive lock, so two threads registering the same
    // name cannot both pass the check.
    std::unique_lock lk(mu);
    if (m.contains(name)) {
      // fatal never returns and abort() runs no destructors, so the lock is released by hand
      // before the message is written.
      lk.unlock();
      fatal(twice);
    }
    m.emplace(name, std::move(v));
  }
  std::optional<V> get(const std::string& name) {
    std::shared_lock lk(mu);
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    // The value is copied while the shared lock is held, so the caller can use it without the
    // lock.
    return it->second;
  }
  std::vector<std::string> names() {
    std::shared_lock lk(mu);
    std::vector<std::string> out;
    // std::map iterates in key order, which is what makes the list sorted.
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }
};

Table<ParseFunc>& parsers() {
  static Table<ParseFunc> t;
  return t;
}
// Has the same type as serverOpts but a static of its own, so client and server options for one
// name do not collide.
Table<std::vector<OptSpec>>& clientOpts() {
  static Table<std::vector<OptSpec>> t;
  return t;
}
Table<ServerParseFunc>& serverParsers() {
  static Table<ServerParseFunc> t;
  return t;
}
Table<std::vector<OptSpec>>& serverOpts() {
  static Table<std::vector<OptSpec>> t;
  return t;
}

}  // namespace

void Register(const std::string& name, ParseFunc parse) {
  // An empty std::function tests false, so a null parser stops the process here and not at its
  // first call. An empty name is left to add, whose text wins when both mistakes are made.
  if (!name.empty() && !parse) fatal("client: Register with a nil ParseFunc for " + name);
  parsers().add(name, std::move(parse), "client: Register with an empty protocol name",
                "client: protocol registered twice: " + name);
}

// An empty list is accepted and stays distinct from no registration: ClientOpts then returns an
// empty vector, not nullopt.
void RegisterClientOpts(const std::string& name, std::vector<OptSpec> opts) {
  clientOpts().add(name, std::move(opts), "client: RegisterClientOpts with an empty protocol name",
                   "client: client opts registered twice: " + name);
}

void RegisterServer(const std::string& name, ServerParseFunc parse) {
  if (!name.empty() && !parse) fatal("client: RegisterServer with a nil ServerParseFunc for " + name);
  serverParsers().add(name, std::move(parse), "client: RegisterServer with an empty protocol name",
                      "client: server protocol registered twice: " + name);
}

void RegisterServerOpts(const std::string& name, std::vector<OptSpec> opts) {
  serverOpts().add(name, std::move(opts), "client: RegisterServerOpts with an empty protocol name",
                   "client: server opts registered twice: " + name);
}

std::optional<ParseFunc> Lookup(const std::string& name) { return parsers().get(name); }
std::optional<std::vector<OptSpec>> ClientOpts(const std::string& name) { return clientOpts().get(name); }
std::optional<ServerParseFunc> LookupServer(const std::string& name) { return serverParsers().get(name); }
std::optional<std::vector<OptSpec>> ServerOpts(const std::string& name) { return serverOpts().get(name); }
std::vector<std::string> Protocols() { return parsers().names(); }
std::vector<std::string> ServerProtocols() { return serverParsers().names(); }

}  // namespace kestrune::client
