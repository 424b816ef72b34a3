/*
 * Lists the items of a playlist or channel link. YouTube links run yt-dlp for a flat JSON listing,
 * bounded by a two-minute timeout and sent through the current proxy, and the printed JSON becomes
 * a Collection. Every other link goes to the extractor's own listing with the requested reach.
 */
#include "pipeline/collection.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "fetch/proxy.h"
#include "pipeline/platform.h"
#include "platform/process.h"
#include "tools/helper_paths.h"
#include "tools/ytdlp.h"

namespace korvel::pipeline {

namespace {

// A whole channel can take yt-dlp a while to list; it is not waited for forever.
constexpr auto kFlatListingLimit = std::chrono::seconds(120);

// Missing keys and non-string values both give an empty string, so lookups never throw.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<extract::Collection> parseFlatListing(const std::string& text, const std::string& url) {
  // Parsing with exceptions off: bad JSON comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("yt-dlp: the list could not be read");
  extract::Collection c;
  c.service = "youtube";
  c.url = url;
  c.title = textOf(doc, "title");
  if (c.title.empty()) c.title = "YouTube";
  auto entries = doc.find("entries");
  // A listing without an entries array still counts as a result: a titled collection with no
  // items.
  if (entries == doc.end() || !entries->is_array()) return c;
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    extract::CollectionItem item;
    item.url = textOf(e, "url");
    const std::string id = textOf(e, "id");
    // Only a URL starting with "http" is kept; otherwise the item is rebuilt from its id, e.g. url
    // "abc", id "xyz" gives the watch link for "xyz". With no id, the item is skipped.
    if (item.url.rfind("http", 0) != 0) item.url = id.empty() ? "" : "https://www.youtube.com/watch?v=" + id;
    if (item.url.empty()) continue;
    item.title = textOf(e, "title");
    if (auto d = e.find("duration"); d != e.end() && d->is_number()) item.duration = d->get<double>();
    if (auto t = e.find("thumbnails"); t != e.end() && t->is_array() && !t->empty() && t->back().is_object()) {
      item.thumbnail = textOf(t->back(), "url");
    }
    item.author = textOf(e, "channel");
    c.items.push_back(std::move(item));
  }
  return c;
}

Result<extract::Collection> youtubeFlatListing(const CancelToken& ctx, const std::string& url) {
  if (!tools::ytdlp::Available(ctx)) return YtdlpNeeded();
  // The deadline covers locating yt-dlp as well as running it.
  CancelToken bounded = CancelToken::WithTimeout(ctx, kFlatListingLimit);
  platform::ProcessOptions opts;
  opts.program = tools::LocateYtdlp(bounded);
  opts.args = {"--flat-playlist", "-J", "--no-warnings", "--ignore-config"};
  // The listing goes the way the videos will: through the user's proxy.
  if (std::string proxy = fetch::ProxyURLWithCredentials(*fetch::CurrentProxy()); !proxy.empty()) {
    opts.args.insert(opts.args.end(), {"--proxy", proxy});
  }
  // The "--" keeps a URL that begins with '-' from being read as an option.
  opts.args.insert(opts.args.end(), {"--", url});
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  auto res = platform::RunProcess(bounded, opts);
  if (!res.ok()) return Error::Wrap("yt-dlp: list: ", res.take_error());
  if (auto err = platform::ExitError(*res)) return Error::Wrap("yt-dlp: list: ", *err);
  return parseFlatListing(res->out, url);
}

}  // namespace

Result<extract::Collection> ProbeCollection(const CancelToken& ctx, const std::string& url,
                                            extract::ListingReach reach) {
  // The reach is not used here; a YouTube listing always comes back whole.
  if (extract::IsYouTubeCollection(url)) return youtubeFlatListing(ctx, url);
  return extract::ListCollection(ctx, url, reach);
}

}  // namespace korvel::pipeline
