/*
 * Turns the command line into a Command and lays out the text tables lumarit prints. parseArgs
 * settles the verb and variant, fetches that variant's option table and hands the remaining
 * arguments to parseConnectOptions, which works in two passes: arguments first, then secrets from
 * file, environment or prompt. The second pass relies on the first, since whether a secret is
 * prompted for can hinge on the other options given. It reaches files, environment and terminal
 * only through SecretSources. The listings are built from the same kind of option table that
 * drives parsing.
 */
#include "cmd/lumarit/args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/printf.h"
#include "base/private_file.h"
#include "engine/client/registry.h"

namespace kestrune::lumarit {

using client::OptKind;
using client::OptSpec;

SecretSources systemSecrets() {
  return SecretSources{
      .getenv = [](std::string_view name) { return base::Getenv(name); },
      .readFile = [](const std::string& path) -> base::Result<std::string> {
        auto s = base::ReadPrivateFile(path, base::PrivateOwner::RootOrSelf);
        if (!s) return base::Fail(s.error());
        return std::string(s->str());
      },
      .isTerminal = [] { return stdinIsTerminal(); },
      .prompt = [](const std::string& p) { return promptNoEcho(p); },
  };
}

// Refusal on the command line, the -file options, the secret lookup and the listing all ask this
// one function, so they agree on which options are affected.
bool takenFromSecretSources(const OptSpec& o) { return o.Secret && o.Kind != OptKind::File; }

std::string secretEnvName(const std::string& key) {
  std::string name = "LUMARIT_";
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char c : key) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

namespace {

base::Error fail(std::string msg) { return base::Error::New("lumarit: " + std::move(msg)); }

std::string fileFlag(const OptSpec& o) { return o.Key + "-file"; }

// The message repeats the name as typed, which may be the alias, while the suggested file option
// and variable are built from the key.
std::string refusal(const std::string& typed, const OptSpec& o) {
  return fmt::format("-{} on the command line is readable by every local user; use -{}, {} or the prompt", typed,
                     fileFlag(o), secretEnvName(o.Key));
}

// A secret the variant cannot do without, given the other options: a required one, the
// pre-shared key unless a certificate replaces it, the EAP password with a user name.
bool secretNeeded(const OptSpec& o, const Options& given) {
  // This decides only about prompting. Files and the environment are consulted for every such
  // secret, needed or not.
  if (o.Required) return true;
  if (o.Key == "psk") return !given.contains("cert");
  if (o.Key == "password") return given.contains("user");
  return false;
}

// A secret file's content without the line end an editor or `echo` leaves.
std::string stripNewline(std::string s) {
  // The order matters for "key\r\n": the line feed goes first, which exposes the carriage return.
  // Only one line end is removed, so "key\n\n" keeps a line feed.
  if (s.ends_with('\n')) s.pop_back();
  if (s.ends_with('\r')) s.pop_back();
  return s;
}

}  // namespace

base::Result<Options> parseConnectOptions(std::span<const std::string> args, const std::vector<OptSpec>& table,
                                          const SecretSources& secrets) {
  auto find = [&](std::string_view name) -> const OptSpec* {
    for (const OptSpec& o : table) {
      // The test for an empty alias matters for an argument such as "-=x", whose name is empty:
      // without it, that name would match the first option that has no alias.
      if (o.Key == name || (!o.Flag.empty() && o.Flag == name)) return &o;
    }
    return nullptr;
  };
  auto findFile = [&](std::string_view name) -> const OptSpec* {
    for (const OptSpec& o : table) {
      if (takenFromSecretSources(o) && fileFlag(o) == name) return &o;
    }
    return nullptr;
  };

  Options opts;
  std::map<std::string, std::string> files;  // secret key -> path
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // There are no positional arguments here. Values are consumed together with their option
    // below, so anything else without a dash, or a lone "-", is an error.
    if (arg.size() < 2 || arg[0] != '-') return base::Fail(fail(fmt::format("unexpected argument {}", base::Quote(arg))));
    std::string_view body = std::string_view(arg).substr(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    std::string name(body);
    // Only the first '=' separates, so a value may contain more of them: "-psk-file=/a=b" gives
    // the path "/a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
    }
    const OptSpec* o = find(name);
    // Tried only when no option has that name itself, so an option whose own key ends in "-file"
    // takes precedence.
    const OptSpec* fileOf = o ? nullptr : findFile(name);
    if (!o && !fileOf) return base::Fail(fail(fmt::format("unknown option -{}", name)));
    // Refused before its value is even looked at, so the secret never reaches a message.
    if (o && takenFromSecretSources(*o)) return base::Fail(fail(refusal(name, *o)));

    if (o && o->Kind == OptKind::Bool) {
      if (!value) {
        // A boolean takes the next argument only when it is exactly true or false. "-tcp false"
        // uses both, while in "-tcp -x" the second stays an option of its own.
        if (i + 1 < args.size() && (args[i + 1] == "true" || args[i + 1] == "false")) {
          value = args[++i];
        } else {
          value = "true";
        }
      }
      if (*value != "true" && *value != "false") {
        return base::Fail(fail(fmt::format("-{} takes true or false, not {}", name, base::Quote(*value))));
      }
    } else if (!value) {
      if (i + 1 >= args.size()) return base::Fail(fail(fmt::format("-{} needs a value", name)));
      // The next argument is taken as it is, even when it starts with a dash.
      value = args[++i];
    }

    // Duplicates are checked on the table's key rather than the typed name, so the key and its
    // alias together count as given twice. A file option is stored under its full name, such as
    // psk-file.
    const std::string key = o ? o->Key : fileFlag(*fileOf);
    if (opts.contains(key) || files.contains(key)) return base::Fail(fail(fmt::format("-{} given twice", name)));
    if (o) {
      opts[key] = *value;
    } else {
      files[key] = *value;
    }
  }

  for (const OptSpec& o : table) {
    if (!takenFromSecretSources(o)) continue;
    // A file given explicitly wins over the environment, and the environment over the prompt. An
    // unreadable or empty file is an error with no fallback, whereas an empty variable counts as
    // unset.
    if (auto it = files.find(fileFlag(o)); it != files.end()) {
      auto text = secrets.readFile(it->second);
      if (!text) return base::Fail(fail(fmt::format("-{}: {}", fileFlag(o), text.error().message())));
      std::string s = stripNewline(std::move(*text));
      if (s.empty()) return base::Fail(fail(fmt::format("-{}: {} is empty", fileFlag(o), it->second)));
      opts[o.Key] = std::move(s);
      continue;
    }
    if (auto env = secrets.getenv(secretEnvName(o.Key)); env && !env->empty()) {
      opts[o.Key] = *env;
      continue;
    }
    // Asks only when the secret is needed and someone can answer, so a run without a terminal does
    // not wait for input.
    if (secretNeeded(o, opts) && secrets.isTerminal()) {
      auto typed = secrets.prompt(o.Key + ": ");
      if (!typed) return base::Fail(fail(fmt::format("reading {}: {}", o.Key, typed.error().message())));
      // An empty answer leaves the option unset instead of storing an empty secret.
      if (!typed->empty()) opts[o.Key] = std::move(*typed);
    }
    // Otherwise the variant's own checks say what is missing.
  }
  return opts;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

std::string knownVariants() { return joined(client::Protocols()); }

// The client table for connect and options, the server table for serve.
base::Result<std::vector<OptSpec>> tableOf(const std::string& variant, bool serve) {
  auto table = serve ? client::ServerOpts(variant) : client::ClientOpts(variant);
  bool parser = serve ? client::LookupServer(variant).has_value() : client::Lookup(variant).has_value();
  // A variant needs both an option table and a registry entry. Having just one of them gives the
  // same error as an unknown name.
  if (!table || !parser) {
    std::string known = serve ? joined(client::ServerProtocols()) : knownVariants();
    return base::Fail(fail(fmt::format("unknown variant {} (known: {})", base::Quote(variant), known)));
  }
  return *table;
}

}  // namespace

base::Result<Command> parseArgs(std::span<const std::string> args, const SecretSources& secrets) {
  Command cmd;
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    // A fresh Command has kind Help, so returning it untouched is the help request.
    return cmd;
  }
  const std::string& verb = args[0];
  if (verb != "connect" && verb != "serve" && verb != "options") {
    return base::Fail(fail(fmt::format("unknown command {}; run \"lumarit help\"", base::Quote(verb))));
  }
  const bool serve = verb == "serve";
  // A dash where the variant belongs means it was left out, so "connect -tcp" reports the missing
  // variant rather than an unknown one named "-tcp".
  if (args.size() < 2 || args[1].starts_with("-")) {
    std::string known = serve ? joined(client::ServerProtocols()) : knownVariants();
    return base::Fail(fail(fmt::format("{} needs a variant (known: {})", verb, known)));
  }
  cmd.variant = args[1];
  // For the options verb serve is false, so it lists the client table.
  auto table = tableOf(cmd.variant, serve);
  if (!table) return base::Fail(table.error());
  if (verb == "options") {
    if (args.size() > 2) return base::Fail(fail(fmt::format("unexpected argument {}", base::Quote(args[2]))));
    cmd.kind = Command::Kind::ListOptions;
    return cmd;
  }
  // Skips the verb and the variant; the size check above guarantees that both are there.
  auto opts = parseConnectOptions(args.subspan(2), *table, secrets);
  if (!opts) return base::Fail(opts.error());
  cmd.kind = serve ? Command::Kind::Serve : Command::Kind::Connect;
  cmd.opts = std::move(*opts);
  return cmd;
}

namespace {

std::string optionTable(std::string heading, const std::vector<OptSpec>& table) {
  struct Row {
    std::string opt, alias, kind, need, def, help;
  };
  // The heading is an ordinary row, so its words count towards the column widths.
  std::vector<Row> rows = {{"OPTION", "ALIAS", "KIND", "REQUIRED/SECRET", "DEFAULT", "HELP"}};
  for (const OptSpec& o : table) {
    Row r{"-" + o.Key, o.Flag.empty() ? "" : "-" + o.Flag, std::string(client::OptKindName(o.Kind)), "", o.Default,
          o.Help};
    if (o.Required) r.need = "required";
    if (o.Secret) r.need += r.need.empty() ? "secret" : ", secret";
    if (takenFromSecretSources(o)) {
      r.help += fmt::format(" [from -{}, {} or the prompt]", fileFlag(o), secretEnvName(o.Key));
    }
    rows.push_back(std::move(r));
  }
  // Widths cover the five padded columns. Help comes last and is not padded, so it is not
  // measured.
  size_t w[5] = {};
  for (const Row& r : rows) {
    const std::string* cols[5] = {&r.opt, &r.alias, &r.kind, &r.need, &r.def};
    for (int i = 0; i < 5; i++) w[i] = std::max(w[i], cols[i]->size());
  }
  std::string out = std::move(heading);
  for (const Row& r : rows) {
    // Each inner {} takes its width from the argument after the text. If -local-id is the longest
    // option, the column is 9 wide and OPTION gets three spaces of padding.
    out += fmt::format("  {:<{}}  {:<{}}  {:<{}}  {:<{}}  {:<{}}  {}", r.opt, w[0], r.alias, w[1], r.kind, w[2],
                       r.need, w[3], r.def, w[4], r.help);
    while (out.ends_with(' ')) out.pop_back();
    out += '\n';
  }
  return out;
}

}  // namespace

std::string formatOptions(const std::string& variant, const std::vector<OptSpec>& table) {
  return optionTable(fmt::format("Options of {}:\n", variant), table);
}

std::string formatServerOptions(const std::string& variant, const std::vector<OptSpec>& table) {
  return optionTable(fmt::format("Server options of {} (lumarit serve {}):\n", variant, variant), table);
}

std::string formatPeers(const std::vector<client::PeerInfo>& peers) {
  if (peers.empty()) return "no peers\n";
  std::vector<std::array<std::string, 8>> rows = {
      {"ID", "LEASE", "ADDRESS", "STATE", "HANDSHAKE", "RX", "TX", "LAST SEEN"}};
  for (const client::PeerInfo& p : peers) {
    // A dash stands in for an empty lease name, handshake or last-seen time, so the row keeps a
    // visible entry in those columns.
    rows.push_back({p.ID, p.Name.empty() ? "-" : p.Name, p.Address, p.State,
                    p.LastHandshake.empty() ? "-" : p.LastHandshake,
                    fmt::format("{} pkts/{} B", p.RxPackets, p.RxBytes), fmt::format("{} pkts/{} B", p.TxPackets, p.TxBytes),
                    p.LastSeen.empty() ? "-" : p.LastSeen});
  }
  std::array<size_t, 8> w{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    // Every column is padded here, the last one included, so the surplus spaces are trimmed
    // afterwards.
    for (size_t i = 0; i < r.size(); i++) line += fmt::format("  {:<{}}", r[i], w[i]);
    while (line.ends_with(' ')) line.pop_back();
    out += line + '\n';
  }
  return out;
}

// The list names the client variants only. Server variants appear in the errors for a serve with a
// missing or unknown variant.
std::string usage() {
  return fmt::format(
      "usage:\n"
      "  lumarit connect <variant> [-option value ...]   dial and keep the tunnel up\n"
      "  lumarit serve <variant> [-option value ...]     run a gateway peers connect to\n"
      "  lumarit options <variant>                       list a variant's options\n"
      "Secret options are read from -<option>-file PATH, LUMARIT_<OPTION> or a prompt, never from the\n"
      "command line. An identity such as -local-id user@example.org is sent as an e-mail address\n"
      "(ID_RFC822_ADDR); a prefix fqdn:, email: or keyid: chooses the type a gateway expects.\n"
      "Variants: {}\n",
      knownVariants());
}

}  // namespace kestrune::lumarit
