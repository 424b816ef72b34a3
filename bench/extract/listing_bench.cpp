// Listing benchmark: the 1,000 videos of a Rutube channel on the local
// imitation of the service, every listing answer held back by a delay, as a
// distant server would. Each round lists the channel
//   korvel      as the program does: the first page tells the total, the
//               other pages are asked for together and joined in order
//   sequential  the same pages one after another, each after the last
// and then the pages alone (no title request) at several concurrencies, to
// show where more pages at once stop paying.
//
//   korvel_listing_bench [--delay MS] [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "extract/collection.h"
#include "extract/collection_internal.h"
#include "fetch/client.h"
#include "support/collection_imitation.h"
#include "support/service_imitation.h"

using korvel::CancelToken;
using namespace korvel::extract;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int delay = 40, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--delay") delay = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  auto imitation = korvel::testing::ServiceImitation::Start({.make_media = false, .listing_delay_ms = delay});
  if (!imitation.ok()) {
    std::fprintf(stderr, "imitation: %s\n", imitation.error().message().c_str());
    return 2;
  }
  if (!korvel::fetch::ConfigureClient({(*imitation)->ConnectToList(), (*imitation)->CAFile()}).ok()) return 2;

  const std::string link =
      std::string("https://rutube.ru/channel/") + korvel::testing::CollectionLinks::kRutubeBigChannel + "/";
  const RutubeCollectionLink channel = *RutubeCollectionOf(link);
  auto sequentialPage = [&](const CancelToken& t, int index, const std::string& next) -> korvel::Result<ListingPage> {
    auto body =
        korvel::fetch::GetBytes(t, next.empty() ? RutubeListingURL(channel, index) : next, "https://rutube.ru/");
    if (!body.ok()) return body.take_error();
    auto page = ParseRutubePage(*body);
    if (page.ok()) page->total = -1;  // as if the listing did not tell its total
    return page;
  };

  std::vector<double> together, sequential;
  size_t items_together = 0, items_sequential = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = ListCollection(CancelToken(), link);
    together.push_back(seconds(std::chrono::steady_clock::now() - t0));
    if (!c.ok()) {
      std::fprintf(stderr, "listing: %s\n", c.error().message().c_str());
      return 1;
    }
    items_together = c->items.size();
    t0 = std::chrono::steady_clock::now();
    auto s = ListPages(CancelToken(), sequentialPage);
    sequential.push_back(seconds(std::chrono::steady_clock::now() - t0));
    if (!s.ok()) {
      std::fprintf(stderr, "sequential: %s\n", s.error().message().c_str());
      return 1;
    }
    items_sequential = s->size();
  }
  auto byIndexPage = [&](const CancelToken& t, int index, const std::string&) -> korvel::Result<ListingPage> {
    auto body = korvel::fetch::GetBytes(t, RutubeListingURL(channel, index), "https://rutube.ru/");
    if (!body.ok()) return body.take_error();
    return ParseRutubePage(*body);
  };
  const int levels[] = {1, 2, 4, 8, 16};
  std::vector<double> sweep;
  for (int c : levels) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      auto s = ListPages(CancelToken(), byIndexPage, c);
      times.push_back(seconds(std::chrono::steady_clock::now() - t0));
      if (!s.ok() || s->size() != items_together) {
        std::fprintf(stderr, "pages at %d at once: %s\n", c, s.ok() ? "wrong count" : s.error().message().c_str());
        return 1;
      }
    }
    sweep.push_back(median(times));
  }

  const double k = median(together), q = median(sequential);
  std::printf("Rutube channel, %d ms per listing answer, median of %d runs\n", delay, runs);
  std::printf("| way        | videos | seconds | vs sequential |\n|---|---|---|---|\n");
  std::printf("| korvel     | %6zu | %7.3f | %12.2fx |\n", items_together, k, q / k);
  std::printf("| sequential | %6zu | %7.3f | %12.2fx |\n", items_sequential, q, 1.0);
  std::printf("target: korvel under 1.5 s: %s\n", k < 1.5 ? "met" : "NOT met");
  std::printf("\npages alone, by index (korvel asks %d at once)\n| at once | seconds |\n|---|---|\n",
              kListingConcurrency);
  for (size_t i = 0; i < sweep.size(); ++i) std::printf("| %7d | %7.3f |\n", levels[i], sweep[i]);
  korvel::IgnoreError(korvel::fetch::ConfigureClient({}));
  return 0;
}
