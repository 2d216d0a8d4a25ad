// qvfleet: a fleet of simulated endpoints for the collector (tokens, run)
// and the engine's own publish rate as a yardstick (direct).
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>

#include "qv_version.h"
#include "tools/qvfleet/fleet.h"

int main(int argc, char** argv) {
  CLI::App app{"qvfleet: simulated endpoints uploading processed logs to a collector"};
  // Exactly one subcommand must be given; none, or two, is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("--version", "qvfleet " QV_VERSION_TEXT, "Print the version and the commit, then exit");

  // Options write straight into these variables and into the two option structs;
  // capture_default_str shows each struct default in the help text.
  std::size_t endpoints = 0;
  std::string tokensOut, collectorTokens;
  CLI::App* tokens = app.add_subcommand("tokens", "Make endpoint ids and random tokens");
  // PositiveNumber rejects 0, so at least one token is made.
  tokens->add_option("--endpoints", endpoints, "Number of endpoints")->required()->check(CLI::PositiveNumber);
  tokens->add_option("--out", tokensOut, "Tokens for qvfleet run: 'ENDPOINT-ID TOKEN' lines, mode 0600")->required();
  tokens->add_option("--collector-tokens", collectorTokens,
                     "Tokens file for the collector: 'ENDPOINT-ID SHA256-OF-TOKEN' lines")->required();

  qv::fleet::RunOptions run;
  CLI::App* runCmd = app.add_subcommand("run", "Upload K files per endpoint over HTTPS, one TLS connection each");
  runCmd->add_option("--url", run.url, "Collector, https://HOST:PORT")->required();
  runCmd->add_option("--ca", run.caFile, "CA certificate (PEM) the collector's certificate must chain to")->required();
  runCmd->add_option("--tokens", run.tokensFile, "Tokens file from 'qvfleet tokens --out' (mode 0600)")->required();
  runCmd->add_option("--files", run.files, "Files per endpoint")->required()->check(CLI::PositiveNumber);
  runCmd->add_option("--records", run.records, "Records per file")->capture_default_str()->check(CLI::PositiveNumber);
  runCmd->add_option("--concurrency", run.concurrency, "Endpoints active at once")->capture_default_str()->check(CLI::PositiveNumber);
  runCmd->add_option("--seed", run.seed, "Seed of the files' contents (same seed, same bytes)")->capture_default_str();
  // The threads and tries ranges are enforced at parse time; Run still treats 0 threads as 1.
  runCmd->add_option("--threads", run.threads, "Network threads")->capture_default_str()->check(CLI::Range(1u, 64u));
  runCmd->add_option("--tries", run.tries, "Tries per file (connection errors and 5xx are retried)")
      ->capture_default_str()->check(CLI::Range(1u, 20u));
  runCmd->add_option("--timeout", run.timeoutSeconds, "Seconds a connect, handshake or exchange may take")
      ->capture_default_str()->check(CLI::PositiveNumber);

  qv::fleet::DirectOptions direct;
  CLI::App* directCmd = app.add_subcommand("direct", "Publish the same kind of files straight to JetStream");
  directCmd->add_option("--nats", direct.natsUrl, "NATS server URL(s), comma separated")->required();
  directCmd->add_option("--files", direct.files, "Files per endpoint")->required()->check(CLI::PositiveNumber);
  directCmd->add_option("--endpoints", direct.endpoints, "Endpoints (ids as 'qvfleet tokens' makes them)")
      ->capture_default_str()->check(CLI::PositiveNumber);
  directCmd->add_option("--records", direct.records, "Records per file")->capture_default_str()->check(CLI::PositiveNumber);
  // --size has no check: 0, the default, keeps --records, while a positive value replaces it with
  // an estimate.
  directCmd->add_option("--size", direct.size, "Approximate file size in bytes (sets the records per file)");
  directCmd->add_option("--inflight", direct.inflight, "Publishes awaiting their acknowledgment")
      ->capture_default_str()->check(CLI::PositiveNumber);
  directCmd->add_option("--stream", direct.stream, "Stream name (created when missing)")->capture_default_str();
  // Replicas apply only when this command creates the stream.
  directCmd->add_option("--replicas", direct.replicas, "Replicas of a stream created here")
      ->capture_default_str()->check(CLI::Range(1, 5));
  directCmd->add_option("--seed", direct.seed, "Seed of the files' contents")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error and returns its code: --help or --version
    // ends with 0, any real parse error with 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    // A subcommand tests true only when it appeared on the command line; require_subcommand(1)
    // lets exactly one do so.
    if (*tokens) {
      qv::fleet::WriteTokenFiles(endpoints, tokensOut, collectorTokens);
      return 0;
    }
    if (*runCmd) return qv::fleet::Run(run);
    if (*directCmd) return qv::fleet::Direct(direct);
  } catch (const std::exception& e) {
    std::cerr << "qvfleet: " << e.what() << "\n";
    return 2;
  }
  // Not reached after a successful parse, since one subcommand is required.
  return 2;
}
