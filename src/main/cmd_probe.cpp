// korvel probe URL
// Probes one link the way the window's probe does (normalized link, 90-second
// deadline) and prints the result as JSON, or the error text with status 1.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/normalize.h"
#include "core/cancel.h"
#include "core/model.h"
#include "extract/collection.h"
#include "main/commands.h"
#include "pipeline/collection.h"
#include "pipeline/probe.h"

namespace korvel::cli {
namespace {

int runProbe(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: korvel probe URL\n");
    return 2;
  }
  auto ctx = CancelToken::WithTimeout(CancelToken(), std::chrono::seconds(90));
  const std::string url = app::normalizeURL(args[0]);
  nlohmann::json j;
  if (extract::IsCollectionLink(url)) {
    auto listed = pipeline::ProbeCollection(ctx, url);
    if (!listed.ok()) {
      std::fprintf(stderr, "%s\n", listed.error().message().c_str());
      return 1;
    }
    j = *listed;
  } else {
    auto result = pipeline::Probe(ctx, url);
    if (!result.ok()) {
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      return 1;
    }
    j = *result;
  }
  std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

const CommandRegistrar reg({"probe", "probe URL", "print the formats of a link as JSON", runProbe});

}  // namespace
}  // namespace korvel::cli
