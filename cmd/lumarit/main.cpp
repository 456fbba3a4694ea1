// lumarit: the engine's command-line host.
#include <cstdio>

#include "cmd/lumarit/args.h"
#include "cmd/lumarit/connect.h"
#include "cmd/lumarit/serve.h"
#include "engine/client/registry.h"
#include "engine/ikev2/config.h"

using namespace kestrune;

int main(int argc, char** argv) {
  ikev2::registerIKEv2();

  std::vector<std::string> args = lumarit::commandLineArgs(argc, argv);
  auto cmd = lumarit::parseArgs(args, lumarit::systemSecrets());
  if (!cmd) {
    std::fprintf(stderr, "%s\n", cmd.error().message().c_str());
    return 2;
  }
  switch (cmd->kind) {
    case lumarit::Command::Kind::Help:
      std::fputs(lumarit::usage().c_str(), stdout);
      return 0;
    case lumarit::Command::Kind::ListOptions:
      std::fputs(lumarit::formatOptions(cmd->variant, *client::ClientOpts(cmd->variant)).c_str(), stdout);
      if (auto server = client::ServerOpts(cmd->variant)) {
        std::fputs(("\n" + lumarit::formatServerOptions(cmd->variant, *server)).c_str(), stdout);
      }
      return 0;
    case lumarit::Command::Kind::Serve: {
      auto server = (*client::LookupServer(cmd->variant))(cmd->opts);
      if (!server) {
        std::fprintf(stderr, "lumarit: %s: %s\n", cmd->variant.c_str(), server.error().message().c_str());
        return 2;
      }
      return lumarit::runServe(cmd->variant, std::move(*server));
    }
    case lumarit::Command::Kind::Connect:
      break;
  }
  auto dialer = (*client::Lookup(cmd->variant))(cmd->opts);
  if (!dialer) {
    std::fprintf(stderr, "lumarit: %s: %s\n", cmd->variant.c_str(), dialer.error().message().c_str());
    return 2;
  }
  return lumarit::runConnect(cmd->variant, std::move(*dialer), cmd->opts);
}
