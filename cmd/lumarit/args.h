// lumarit's command line:
//   lumarit connect <variant> [-option value …]
//   lumarit serve <variant> [-option value …]
//   lumarit options <variant>
// Options are the variant's registered ones, by key or alias, as "-key value",
// "-key=value" or "--key …"; a boolean may stand alone ("-tcp").
//
// Secrets never come from the arguments, which every local user can read: a secret option
// is taken from "-<key>-file PATH" (one trailing newline dropped), the variable
// LUMARIT_<KEY>, or a prompt without echo when standard input is a terminal.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/client/client.h"
#include "engine/client/opt_spec.h"
#include "engine/client/peer.h"

namespace kestrune::lumarit {

using Options = client::Options;

// Where secrets come from; tests replace each part.
struct SecretSources {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  std::function<bool()> isTerminal;
  std::function<base::Result<std::string>(const std::string& prompt)> prompt;
};
// The process's environment, files and terminal.
SecretSources systemSecrets();

struct Command {
  enum class Kind { Help, Connect, Serve, ListOptions };
  Kind kind = Kind::Help;
  std::string variant;
  Options opts;  // Connect and Serve only; holds secrets, never print or log it
};

// args without the program name. Failures are messages ready to print ("lumarit: …").
base::Result<Command> parseArgs(std::span<const std::string> args, const SecretSources& secrets);
// The option arguments of a connect or serve against the variant's table, secrets resolved.
base::Result<Options> parseConnectOptions(std::span<const std::string> args, const std::vector<client::OptSpec>& table,
                                          const SecretSources& secrets);

// A secret option whose value must not be typed as an argument (a file-kind secret is a
// path, which may be).
bool takenFromSecretSources(const client::OptSpec& o);
// "LUMARIT_PSK" for "psk", "LUMARIT_LOCAL_ID" for "local-id".
std::string secretEnvName(const std::string& key);

// The tables printed by "lumarit options <variant>": the client's ("Options of …") and
// the server's ("Server options of …").
std::string formatOptions(const std::string& variant, const std::vector<client::OptSpec>& table);
std::string formatServerOptions(const std::string& variant, const std::vector<client::OptSpec>& table);
// The peer table of "lumarit serve" (SIGUSR1): a heading and one row per peer.
std::string formatPeers(const std::vector<client::PeerInfo>& peers);
std::string usage();

// The arguments as UTF-8, without the program name.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Platform: whether standard input is a terminal, and a line read from it without echo.
bool stdinIsTerminal();
base::Result<std::string> promptNoEcho(const std::string& prompt);

}  // namespace kestrune::lumarit
