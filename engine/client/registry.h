// The variant registry: protocol name to option parser and option descriptions, for the
// client and the server side. Variants register once at start-up; registering an empty
// name, no parser or a name twice is a programming error that stops the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/client/client.h"
#include "engine/client/opt_spec.h"

namespace kestrune::client {

void Register(const std::string& name, ParseFunc parse);
void RegisterClientOpts(const std::string& name, std::vector<OptSpec> opts);
void RegisterServer(const std::string& name, ServerParseFunc parse);
void RegisterServerOpts(const std::string& name, std::vector<OptSpec> opts);

// nullopt for a name nobody registered.
std::optional<ParseFunc> Lookup(const std::string& name);
std::optional<std::vector<OptSpec>> ClientOpts(const std::string& name);
std::optional<ServerParseFunc> LookupServer(const std::string& name);
std::optional<std::vector<OptSpec>> ServerOpts(const std::string& name);

// Registered names, sorted.
std::vector<std::string> Protocols();
std::vector<std::string> ServerProtocols();

}  // namespace kestrune::client
