/*
 * Runs yt-dlp to probe a link's JSON description and to download a video or its audio, and turns
 * its output and error text into the program's results. Both runs build their arguments from
 * Settings (read from the environment once, with the proxy taken anew for each run), start the
 * located yt-dlp, and strip proxy secrets from its error stream before classify maps it to an
 * error kind. A download feeds its standard output through LineScanner into progress reports and
 * reported paths. It then picks its file from the print file, the reported names, or else the
 * folder's changes since a snapshot. The version helpers read date-like version numbers to judge
 * age and order.
 */
#include "tools/ytdlp.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "fetch/proxy.h"
#include "platform/crypto.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tools/helper_paths.h"
#include "tools/ytdlp_internal.h"

namespace korvel::tools::ytdlp {
namespace {

namespace fs = std::filesystem;

// Only the last this-many bytes of the trimmed error stream are quoted in an error.
constexpr size_t kErrorTail = 400;
// No configuration file is read on any run: yt-dlp looks for one in its
// working folder and the output folder, which may be anyone's, and a planted
// one can make it run commands.
constexpr const char* kIgnoreConfig = "--ignore-config";

const RE2& ytProgressRe() {
  // Captures the percent of yt-dlp's progress line, e.g. "[download]  42.7% of ..." gives "42.7".
  static const RE2* re = new RE2(R"(\[download\]\s+([0-9.]+)%)");
  return *re;
}
const RE2& ytSpeedRe() {
  // Captures the speed and its binary unit letter, e.g. "at 1.5MiB/s" gives "1.5" and "M".
  static const RE2* re = new RE2(R"(at\s+([0-9.]+)(K|M|G)iB/s)");
  return *re;
}
const RE2& ariaPercentRe() {
  // aria2c's percent in parentheses, one to three digits, e.g. "(37%)" gives 37.
  static const RE2* re = new RE2(R"(\((\d{1,3})%\))");
  return *re;
}
const RE2& ariaSpeedRe() {
  // aria2c's "DL:" speed, e.g. "DL:2.1MiB" gives "2.1" and "M".
  static const RE2* re = new RE2(R"(DL:([0-9.]+)(K|M|G)iB)");
  return *re;
}

// Compiled and read when the program starts, before any thread uses them.
[[maybe_unused]] const bool kWarmUp = (ytProgressRe(), ytSpeedRe(), ariaPercentRe(), ariaSpeedRe(), settings(), true);

std::string getenv(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  // A variable set to the empty text counts as unset and yields the fallback.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// A decimal number text to a double; 0 when it is not one.
double decimal(std::string_view text) {
  double v = 0;
  // Fixed notation only, and the whole text must be consumed: "12.5" gives 12.5, while "12.5x" or
  // "" gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// yt-dlp's output templates give "%" a meaning; a folder name must keep its own.
std::string escapeTemplate(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    // Each percent sign is doubled, e.g. "50% off" becomes "50%% off", so yt-dlp reads it as a
    // literal character.
    if (c == '%') out += '%';
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A whole number from any JSON number; absurd values saturate, NaN is 0.
int64_t saturated(double v) {
  // v != v holds only for NaN; 9.2e18 lies just under INT64_MAX (about 9.22e18), so every value
  // that reaches the cast fits.
  if (v != v) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t intField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key or a non-number, such as a string or null, gives 0.
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return saturated(it->get<double>());
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // An unsigned value above INT64_MAX clamps to INT64_MAX instead of wrapping negative.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

double numberField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key or any non-number gives 0.
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty codec or "none" means the format carries no stream of that kind.
bool isCodec(const std::string& codec) { return !codec.empty() && codec != "none"; }

// A scratch file for yt-dlp's "--print-to-file"; removed with this object.
class PrintFile {
 public:
  // Six random bytes become twelve hex characters of the name; if randomness or file creation
  // fails, path_ stays empty and downloadArgs then leaves "--print-to-file" out.
  PrintFile() {
    unsigned char random[6];
    if (!platform::SecureRandom(random, sizeof random).ok()) return;
    std::string name = platform::TempDir() + "/korvel-ytdlp-";
    for (unsigned char b : random) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    if (platform::File::Create(name).ok()) path_ = name;
  }
  PrintFile(const PrintFile&) = delete;
  PrintFile& operator=(const PrintFile&) = delete;
  // Removal errors are ignored; an empty path means no file was ever made.
  ~PrintFile() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(platform::PathFromUtf8(path_), ec);
  }
  const std::string& path() const { return path_; }
  // One path per line; empty lines are skipped, and no file yields no lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    if (path_.empty()) return out;
    std::ifstream in(platform::PathFromUtf8(path_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  std::string path_;
};

std::string fileName(const std::string& path) {
  // Only the last component is kept, because findOutput joins each name onto the output folder.
  return platform::Utf8FromPath(platform::PathFromUtf8(path).filename());
}

}  // namespace

// The player client replaces the default only when the variable is set, and aria2 is on only for
// exactly "1".
Settings settingsFrom(const std::function<std::string(const std::string&)>& lookup) {
  Settings s;
  std::string client = lookup("YTDLP_YT_PLAYER_CLIENT");
  if (!client.empty()) s.player_client = client;
  s.cookies = lookup("YTDLP_COOKIES");
  s.use_aria2 = lookup("ENGINE_USE_ARIA2") == "1";
  return s;
}

const Settings& settings() {
  // The environment is read once, on the first call, so later changes to it are not seen.
  static const Settings* s = new Settings(settingsFrom([](const std::string& name) { return getenv(name, ""); }));
  return *s;
}

bool isYouTube(const std::string& url) {
  // A plain substring test anywhere in the link, including its query.
  return url.find("youtube.com") != std::string::npos || url.find("youtu.be") != std::string::npos;
}

std::vector<std::string> commonArgs(const Settings& s, const std::string& url) {
  std::vector<std::string> args;
  std::error_code ec;
  // Cookies are passed only while the file exists; a missing file is skipped without error.
  if (!s.cookies.empty() && std::filesystem::exists(platform::PathFromUtf8(s.cookies), ec)) {
    args.insert(args.end(), {"--cookies", s.cookies});
  }
  // The player client is a YouTube extractor option, so other sites never get it.
  if (isYouTube(url) && !s.player_client.empty()) {
    args.insert(args.end(), {"--extractor-args", "youtube:player_client=" + s.player_client});
  }
  if (!s.proxy.empty()) args.insert(args.end(), {"--proxy", s.proxy});
  return args;
}

std::vector<std::string> downloaderArgs(const Settings& s, int streams, const std::function<bool()>& aria2_available) {
  // aria2_available comes last, so aria2c is started only when the other conditions already allow
  // it; with streams = 1 it is never launched.
  if (!s.use_aria2 || streams < 2 || !aria2_available()) return {};
  // The stream count sets both the split and the per-server connections, e.g. 8 gives "--split=8
  // --max-connection-per-server=8".
  std::string n = std::to_string(streams);
  return {"--downloader",
          "http:aria2c",
          "--downloader",
          "https:aria2c",
          "--downloader-args",
          "aria2c:--split=" + n + " --max-connection-per-server=" + n +
              " --min-split-size=1M --max-tries=3 --retry-wait=2"};
}

bool aria2Available() {
  platform::ProcessOptions opts;
  opts.program = "aria2c";
  opts.args = {"--version"};
  // A fresh token means no caller can cancel this check; a failed start and a failing exit both
  // count as absent.
  auto res = platform::RunProcess(CancelToken(), opts);
  return res.ok() && !platform::ExitError(*res);
}

// Zero or negative falls back to 192: 0 gives "192K", 128 gives "128K".
std::string audioQuality(int kbps) { return std::to_string(kbps <= 0 ? 192 : kbps) + "K"; }

std::vector<std::string> probeArgs(const Settings& s, const std::string& url) {
  // A channel or playlist link is listed, never opened entry by entry: that
  // would run for as long as the channel is big.
  std::vector<std::string> args = {kIgnoreConfig, "-J", "--no-playlist", "--flat-playlist", "--no-warnings"};
  auto common = commonArgs(s, url);
  args.insert(args.end(), common.begin(), common.end());
  // After "--" the link is never read as an option, whatever it starts with.
  args.insert(args.end(), {"--", url});
  return args;
}

DownloadPlan downloadArgs(const Settings& s, const std::string& url, const std::string& kind, int max_height, int kbps,
                          int concurrency, const std::string& output_dir, const std::vector<std::string>& aria2_args,
                          const std::string& print_file) {
  // Zero or negative requests get the defaults: 16 fragments at once and a height of 1080.
  if (concurrency <= 0) concurrency = 16;
  if (max_height <= 0) max_height = 1080;
  DownloadPlan plan;
  auto& a = plan.args;
  // Only the folder part is escaped; the file-name part keeps its template fields for yt-dlp to
  // fill.
  std::string out_template =
      platform::Utf8FromPath(platform::PathFromUtf8(escapeTemplate(output_dir)) / "%(title).80B.%(ext)s");
  // The playlist guard of probes: a collection link downloads nothing.
  a = {kIgnoreConfig, "--no-playlist", "--flat-playlist",        "--no-warnings",
       "--newline",   "--no-part",     "--concurrent-fragments", std::to_string(concurrency),
       "-o",          out_template};
  auto common = commonArgs(s, url);
  a.insert(a.end(), common.begin(), common.end());
  a.insert(a.end(), aria2_args.begin(), aria2_args.end());
  if (kind == "audio") {
    // Audio runs extract the sound and convert it to mp3 at the chosen quality, and the plan
    // expects an mp3 file.
    a.insert(a.end(), {"-f", "bestaudio/best", "-x", "--audio-format", "mp3", "--audio-quality", audioQuality(kbps)});
    plan.ext = "mp3";
  } else {
    std::string h = std::to_string(max_height);
    // Both selectors fall back in order. On YouTube it tries the best video up to h plus the best
    // audio, then a single file up to h, then anything. Other sites first try one file that
    // already carries both streams up to h.
    std::string selector = isYouTube(url) ? "bv*[height<=" + h + "]+ba/b[height<=" + h + "]/bv*+ba/b"
                                          : "best[vcodec!=none][acodec!=none][height<=" + h + "]/bv*[height<=" + h +
                                                "]+ba/b[height<=" + h + "]/b";
    a.insert(a.end(), {"-f", selector, "--merge-output-format", "mp4"});
    plan.ext = "mp4";
  }
  if (!print_file.empty()) {
    // yt-dlp names the final file of this run here, whatever else appears in the folder.
    a.insert(a.end(), {"--print-to-file", "after_move:filepath", escapeTemplate(print_file)});
  }
  // The "--" and the link must stay the last two arguments, because downloadWith inserts its file
  // options just before them.
  a.insert(a.end(), {"--", url});
  return plan;
}

int64_t parseSpeed(std::string_view number, std::string_view unit) {
  // Example: "1.5" with "M" gives 1.5 × 1048576 = 1572864 bytes per second; any other unit leaves
  // the number as bytes.
  double v = decimal(number);
  if (unit == "K") {
    v *= 1024;
  } else if (unit == "M") {
    v *= 1024.0 * 1024;
  } else if (unit == "G") {
    v *= 1024.0 * 1024 * 1024;
  }
  return static_cast<int64_t>(v);
}

ProgressLine parseProgressLine(std::string_view line) {
  ProgressLine p;
  re2::StringPiece text(line.data(), line.size());
  std::string g1, g2;
  if (RE2::PartialMatch(text, ytProgressRe(), &g1)) {
    // The percent is truncated, not rounded: "42.7" gives 42.
    p.percent = static_cast<int64_t>(decimal(g1));
    if (RE2::PartialMatch(text, ytSpeedRe(), &g1, &g2)) p.speed_bps = parseSpeed(g1, g2);
    p.recognised = true;
  } else if (int pct = 0; RE2::PartialMatch(text, ariaPercentRe(), &pct)) {
    p.percent = pct;
    if (RE2::PartialMatch(text, ariaSpeedRe(), &g1, &g2)) p.speed_bps = parseSpeed(g1, g2);
    p.recognised = true;
  }
  return p;
}

// Splits at every "\r" or "\n", so carriage-return progress updates arrive as separate lines, and
// "\r\n" yields an extra empty line. A line cut across chunks is joined in buf_: Feed("ab") and
// then Feed("c\nd") call on_line("abc") and keep "d" for later.
void LineScanner::Feed(std::string_view chunk, const LineFn& on_line) {
  while (!chunk.empty()) {
    size_t end = chunk.find_first_of("\r\n");
    std::string_view piece = chunk.substr(0, end);
    if (!overflow_) {
      // A line longer than max_line_ is dropped whole, and its rest is skipped up to the next
      // terminator, where scanning starts afresh.
      if (buf_.size() + piece.size() > max_line_) {
        overflow_ = true;
        buf_.clear();
      } else {
        buf_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (!overflow_) on_line(buf_);
    buf_.clear();
    overflow_ = false;
    chunk.remove_prefix(end + 1);
  }
}

void LineScanner::Finish(const LineFn& on_line) {
  // Passes on a last line that had no terminator; it is called once the process has ended.
  if (!overflow_ && !buf_.empty()) on_line(buf_);
  buf_.clear();
  overflow_ = false;
}

std::string reportedPath(std::string_view line) {
  // yt-dlp's three ways of naming a file: a destination line, a merger line with the name in
  // quotes, and an "already downloaded" line.
  static constexpr std::string_view kDestinations[] = {"[download] Destination: ", "[ExtractAudio] Destination: "};
  for (auto prefix : kDestinations) {
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
  }
  constexpr std::string_view kMerger = "[Merger] Merging formats into \"";
  // Example: [Merger] Merging formats into "a.mp4" gives a.mp4.
  if (line.substr(0, kMerger.size()) == kMerger && endsWith(line, "\"")) {
    return std::string(line.substr(kMerger.size(), line.size() - kMerger.size() - 1));
  }
  constexpr std::string_view kDone = "[download] ";
  constexpr std::string_view kAlready = " has already been downloaded";
  // Example: "[download] a.mp4 has already been downloaded" gives "a.mp4".
  if (line.substr(0, kDone.size()) == kDone && endsWith(line, kAlready)) {
    return std::string(line.substr(kDone.size(), line.size() - kDone.size() - kAlready.size()));
  }
  return {};
}

FolderSnapshot snapshotFolder(const std::string& dir) {
  FolderSnapshot snap;
  auto entries = platform::ListFolder(dir);
  // A folder that cannot be listed gives an empty snapshot, so every file found later counts as
  // changed.
  if (!entries.ok()) return snap;
  for (const auto& e : *entries) {
    // Only files are recorded, keyed by name with their modification time and size.
    if (e.is_file) snap[e.name] = {e.modified, e.size};
  }
  return snap;
}

std::vector<std::string> changedSince(const std::string& dir, const FolderSnapshot& before) {
  std::vector<std::string> names;
  for (const auto& [name, stamp] : snapshotFolder(dir)) {
    auto it = before.find(name);
    // A name counts when it is new or its time or size differs; files removed since the snapshot
    // are not listed.
    if (it == before.end() || it->second != stamp) names.push_back(name);
  }
  return names;
}

Result<std::string> findOutput(const std::string& dir, const std::string& ext,
                               const std::vector<std::string>& written) {
  // Only names that exist now as regular files are kept; duplicates collapse, and the set fixes
  // the order by name.
  std::set<std::string> names;  // sorted by name
  for (const auto& name : written) {
    std::error_code ec;
    if (!name.empty() && fs::is_regular_file(platform::PathFromUtf8(dir) / platform::PathFromUtf8(name), ec)) {
      names.insert(name);
    }
  }
  const std::string* chosen = nullptr;
  // The first name by order that ends in the expected extension wins; e.g. {"a.webm", "b.mp4"}
  // with "mp4" gives b.mp4.
  for (const auto& n : names) {
    if (endsWith(n, "." + ext)) {
      chosen = &n;
      break;
    }
  }
  if (chosen == nullptr) {
    // Otherwise the first name that is not a partial download; failing that, the first name of any
    // kind.
    for (const auto& n : names) {
      if (!endsWith(n, ".part") && !endsWith(n, ".ytdl")) {
        chosen = &n;
        break;
      }
    }
  }
  if (chosen == nullptr && !names.empty()) chosen = &*names.begin();
  if (chosen == nullptr) return Error("yt-dlp produced no output file");
  return platform::Utf8FromPath(platform::PathFromUtf8(dir) / platform::PathFromUtf8(*chosen));
}

std::string tail(std::string_view text, size_t n) {
  // Keeps the last n characters, e.g. tail("abcdef", 2) gives "ef".
  return std::string(text.size() > n ? text.substr(text.size() - n) : text);
}

namespace {

// yt-dlp's own words on its error stream, read here and nowhere else: the
// reason they give travels on as the error's code.
ErrorKind reasonOf(const std::string& lower, int* http_status) {
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  static const RE2 http_error(R"(http error ([45]\d\d))");
  // The HTTP status is captured first, e.g. "http error 403" sets 403 and its kind; the checks
  // below apply in order, and the first match wins.
  if (RE2::PartialMatch(lower, http_error, http_status)) return Error::HttpKind(*http_status);
  if (has("not available in your country") || has("geo restrict") || has("geo-restrict")) return ErrorKind::Region;
  if (has("name resolution") || has("getaddrinfo") || has("name or service not known") ||
      has("nodename nor servname")) {
    return ErrorKind::Dns;
  }
  if (has("timed out")) return ErrorKind::Timeout;
  if (has("unable to connect") || has("connection refused") || has("connection reset") ||
      has("network is unreachable") || has("urlopen error") || has("remote end closed connection")) {
    return ErrorKind::Network;
  }
  if (has("ssl") || has("certificate")) return ErrorKind::Tls;
  if (has("no space left on device") || has("disk quota exceeded")) return ErrorKind::DiskFull;
  if (has("permission denied") || has("read-only file system")) return ErrorKind::Permission;
  return ErrorKind::ToolFailed;
}

}  // namespace

Error classify(const std::string& err_text, const Error& proc_err, const std::string& op) {
  // The quoted stderr is trimmed before being cut, so trailing whitespace does not use up the
  // tail.
  const std::string said = ": " + tail(TrimASCIISpace(err_text), kErrorTail);
  // A run we ended ourselves stays recognisable as a cancellation, whatever it printed.
  if (proc_err.IsCancellation()) return Error::Wrap("yt-dlp " + op + " failed: ", proc_err, said);
  // A missing program keeps its own kind and is tagged with the tool name, whatever the stderr
  // says.
  if (proc_err.Reason() == ErrorKind::ToolMissing) {
    return Error::Wrap(ErrorKind::ToolMissing, "yt-dlp " + op + " failed: ", proc_err, said).WithTool("yt-dlp");
  }
  std::string lower = ToLowerASCII(err_text);
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The bot check comes before the generic private check; these errors carry their own fixed
  // message and quote no stderr.
  if (has("not a bot") || has("sign in to confirm")) {
    return Error(
        "YouTube требует авторизацию (cookies) — этот IP помечен антиботом; добавьте cookies.txt и задайте "
        "YTDLP_COOKIES",
        ErrorKind::Private);
  }
  if (has("private video") || has("login required")) {
    return Error("видео приватное или требует входа", ErrorKind::Private);
  }
  if (has("video unavailable") || has("removed")) return Error("видео недоступно или удалено", ErrorKind::Removed);
  // Checked before reasonOf, so a proxy failure that also says "timed out" or "unable to connect"
  // is reported as a proxy error.
  if (has("proxy")) {
    return Error::Wrap(ErrorKind::Proxy, std::string(fetch::kProxyErrorPrefix) + "yt-dlp " + op + ": ", proc_err, said);
  }
  int status = 0;
  const ErrorKind reason = reasonOf(lower, &status);
  // The status stays 0 when no HTTP error matched, and only a generic failure is tagged with the
  // tool.
  Error e = Error::Wrap(reason, "yt-dlp " + op + " failed: ", proc_err, said).WithNumber(status);
  if (reason == ErrorKind::ToolFailed) e.WithTool("yt-dlp");
  return e;
}

// The facts the probe shows: uploader, language, subtitles.
void readFacts(const nlohmann::json& doc, Info& info) {
  info.uploader = textField(doc, "uploader");
  if (info.uploader.empty()) info.uploader = textField(doc, "channel");
  info.language = textField(doc, "language");
  // Authored subtitles are read before automatic captions, so they come first in the list.
  for (auto [key, automatic] : {std::pair{"subtitles", false}, std::pair{"automatic_captions", true}}) {
    auto subs = doc.find(key);
    if (subs == doc.end() || !subs->is_object()) continue;
    for (const auto& [lang, list] : subs->items()) {
      // A language key of "live_chat", or a list that is not an array, is not a subtitle track and
      // is skipped.
      if (!list.is_array() || lang == "live_chat") continue;
      SubtitleTrack sub{.lang = lang, .automatic = automatic};
      for (const auto& f : list) {
        if (!f.is_object()) continue;
        if (sub.label.empty()) sub.label = textField(f, "name");
        // The first non-empty URL is kept unless a later vtt format replaces it: [json3 with A,
        // vtt with B] gives B. The label comes from the first format that has a name.
        if (sub.url.empty() || textField(f, "ext") == "vtt") sub.url = textField(f, "url");
      }
      // A track with no URL in any of its formats is dropped.
      if (!sub.url.empty()) info.subtitles.push_back(std::move(sub));
    }
  }
}

Result<Info> parseInfo(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text.begin(), json_text.end());
  } catch (const nlohmann::json::exception& e) {
    // The decoder's own words say where and why; they are what helps with a bad yt-dlp.
    return Error::Wrap("yt-dlp json: ", Error(e.what()));
  }
  if (!doc.is_object()) return Error::Wrap("yt-dlp json: ", Error("not a JSON object on standard output"));
  // A playlist link gets its own message and no Info, since the probe lists collections without
  // opening them.
  if (textField(doc, "_type") == "playlist") {
    return Error("это ссылка на канал или подборку, а не на одно видео — откройте нужное видео и вставьте его ссылку");
  }
  Info info;
  info.title = textField(doc, "title");
  info.thumbnail = textField(doc, "thumbnail");
  info.duration = numberField(doc, "duration");
  std::set<int64_t> heights;
  auto formats = doc.find("formats");
  if (formats != doc.end() && formats->is_array()) {
    for (const auto& f : *formats) {
      if (!f.is_object()) continue;
      int64_t height = intField(f, "height");
      // Only formats with a video codec and a positive height count toward heights and sizes.
      if (isCodec(textField(f, "vcodec")) && height > 0) {
        heights.insert(height);
        int64_t size = intField(f, "filesize");
        if (size == 0) size = intField(f, "filesize_approx");
        double tbr = numberField(f, "tbr");
        // The estimate treats tbr as kilobits per second: tbr 800 over 60 s gives 1000 × 800 ×
        // 0.125 × 60 = 6,000,000 bytes.
        if (size == 0 && tbr > 0 && info.duration > 0) size = saturated(1000 * tbr * 0.125 * info.duration);
        auto& best = info.size_by_height[height];
        // Keeps the largest size seen for each height; a height with no known size stays 0.
        best = std::max(best, size);
      }
      if (isCodec(textField(f, "acodec"))) info.has_audio = true;
    }
  }
  // The set is read in reverse, so heights are listed highest first.
  info.heights.assign(heights.rbegin(), heights.rend());
  readFacts(doc, info);
  return info;
}

namespace {

// The settings of one run: the proxy as it is set now.
Settings forThisRun(const Settings& s) {
  Settings run = s;
  // A proxy in the given settings wins; otherwise the current proxy is read at each run, so a
  // change applies to the next run.
  if (run.proxy.empty()) run.proxy = fetch::ProxyURLWithCredentials(*fetch::CurrentProxy());
  return run;
}

// yt-dlp may repeat the proxy address, credentials and all, in its errors.
std::string withoutSecrets(std::string text, const Settings& s) {
  auto proxy = fetch::CurrentProxy();
  // Replaces every occurrence of the settings' proxy, the current proxy URL and its bare password;
  // empty values are skipped.
  for (const std::string& secret : {s.proxy, fetch::ProxyURLWithCredentials(*proxy), proxy->password}) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

Result<Info> probeWith(const CancelToken& ctx, const Settings& settings, const std::string& url) {
  const Settings s = forThisRun(settings);
  platform::ProcessOptions opts;
  opts.program = LocateYtdlp(ctx);
  opts.args = probeArgs(s, url);
  opts.capture_stdout = true;
  std::string err_text;
  opts.on_stderr = [&err_text](std::string_view c) { err_text.append(c); };
  // The caller's token with the probe's time limit added, so either one can stop the run.
  auto limited = CancelToken::WithTimeout(ctx, s.probe_limit);
  auto res = platform::RunProcess(limited, opts);
  // Only this run's own limit, not the caller's cancellation, gets the timeout message; the
  // limit's count is divided by 1000 to give seconds.
  if (!res.ok() && limited.Done() && !ctx.Done()) {
    return Error::Wrap("yt-dlp не ответил за " + std::to_string(s.probe_limit.count() / 1000) +
                           " с — сервис не отдаёт сведения о видео, попробуйте позже: ",
                       res.take_error());
  }
  // Secrets are removed before classify can quote the text in an error.
  err_text = withoutSecrets(err_text, s);
  if (!res.ok()) return classify(err_text, res.error(), "probe");
  if (auto proc = platform::ExitError(*res)) return classify(err_text, *proc, "probe");
  return parseInfo(res->out);
}

Result<Output> downloadWith(const CancelToken& ctx, const Settings& settings, const std::string& url,
                            const std::string& kind, int max_height, int kbps, int concurrency,
                            const std::string& output_dir, const ProgressFn& on_progress, const FileOptions& file) {
  const Settings s = forThisRun(settings);
  // The same default of 16 as downloadArgs, so aria2c's split matches the fragment count.
  int streams = concurrency <= 0 ? 16 : concurrency;
  PrintFile printed;
  DownloadPlan plan = downloadArgs(s, url, kind, max_height, kbps, streams, output_dir,
                                   downloaderArgs(s, streams, aria2Available), printed.path());
  // Before the closing "--" and the link.
  auto extra = FileArgs(file, kind);
  // end() - 2 relies on downloadArgs ending with "--" and the link.
  plan.args.insert(plan.args.end() - 2, extra.begin(), extra.end());
  // Taken before the run, for the fallback search when no named file is found.
  FolderSnapshot before = snapshotFolder(output_dir);

  std::vector<std::string> reported;
  auto on_line = [&](std::string_view line) {
    if (on_progress) {
      ProgressLine p = parseProgressLine(line);
      if (p.recognised) on_progress(p.percent, p.speed_bps);
    }
    if (std::string path = reportedPath(line); !path.empty()) reported.push_back(fileName(path));
  };
  LineScanner scanner;
  platform::ProcessOptions opts;
  opts.program = LocateYtdlp(ctx);
  opts.args = plan.args;
  opts.on_stdout = [&](std::string_view chunk) { scanner.Feed(chunk, on_line); };
  std::string err_text;
  opts.on_stderr = [&err_text](std::string_view c) { err_text.append(c); };
  auto res = platform::RunProcess(ctx, opts);
  // Called after the process has exited, so a final line without a newline is still seen.
  scanner.Finish(on_line);
  err_text = withoutSecrets(err_text, s);
  if (!res.ok()) return classify(err_text, res.error(), "download");
  if (auto proc = platform::ExitError(*res)) return classify(err_text, *proc, "download");

  // Files this run wrote: what yt-dlp named, else what changed in the folder.
  std::vector<std::string> written;
  for (const auto& path : printed.Lines()) written.push_back(fileName(path));
  written.insert(written.end(), reported.begin(), reported.end());
  auto found = findOutput(output_dir, plan.ext, written);
  // Falls back to the folder's changes only when none of the named files exists as a regular file.
  if (!found.ok()) found = findOutput(output_dir, plan.ext, changedSince(output_dir, before));
  if (!found.ok()) return found.take_error();
  return Output{std::move(found).value(), plan.ext};
}

bool Available(const CancelToken& ctx) { return KnownVersion(ctx, LocateYtdlp(ctx)).ok(); }

Result<std::string> Version(const CancelToken& ctx, const std::string& program) {
  platform::ProcessOptions opts;
  opts.program = program;
  opts.args = {kIgnoreConfig, "--version"};
  opts.capture_stdout = true;
  auto res = platform::RunProcess(ctx, opts);
  if (!res.ok()) return Error::Wrap("yt-dlp --version: ", res.take_error());
  if (auto proc = platform::ExitError(*res)) return Error::Wrap("yt-dlp --version: ", *proc);
  std::string v = TrimASCIISpace(res->out);
  // Exactly one short line is accepted as a version.
  if (v.empty() || v.size() > 64 || v.find('\n') != std::string::npos) return Error("yt-dlp --version: no version");
  return v;
}

namespace {

// The numbers of a version text, up to the first character that is neither a digit nor a dot.
std::vector<int64_t> versionNumbers(const std::string& version) {
  // Examples: "1.2.3" gives [1, 2, 3], "1.2-rc" gives [1, 2], and "1..2" gives [1]. A run of more
  // than nine digits stops the scan and drops that number.
  std::vector<int64_t> parts;
  int64_t n = 0;
  bool digits = false;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      if (n > 100000000) return parts;
      n = n * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(n);
      n = 0;
      digits = false;
    } else {
      break;
    }
  }
  if (digits) parts.push_back(n);
  return parts;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so the leap day ends a year; January and February belong to the year
  // before. An era is a 400-year cycle of 146097 days, and 719468 shifts the count so the epoch is
  // day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> ReleaseDay(const std::string& version) {
  auto p = versionNumbers(version);
  // Needs a year from 2000 to 9999, a month from 1 to 12 and a day from 1 to 31; the day is not
  // checked against its month's length.
  if (p.size() < 3 || p[0] < 2000 || p[0] > 9999 || p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31) {
    return std::nullopt;
  }
  return daysFromCivil(p[0], p[1], p[2]);
}

bool IsStale(const std::string& version, int64_t today) {
  auto day = ReleaseDay(version);
  // A version with no release day is never stale.
  return day && today - *day > kStaleAfterDays;
}

bool OlderThan(const std::string& a, const std::string& b) {
  bool datedA = ReleaseDay(a).has_value(), datedB = ReleaseDay(b).has_value();
  // A dated version is newer than any undated one; otherwise parts compare in order, and a prefix
  // is older: [1, 2] < [1, 2, 1].
  if (datedA != datedB) return datedB;
  return versionNumbers(a) < versionNumbers(b);
}

Result<Info> Probe(const CancelToken& ctx, const std::string& url) { return probeWith(ctx, settings(), url); }

Result<Output> Download(const CancelToken& ctx, const std::string& url, const std::string& kind, int max_height,
                        int kbps, int concurrency, const std::string& output_dir, const ProgressFn& on_progress,
                        const FileOptions& file) {
  return downloadWith(ctx, settings(), url, kind, max_height, kbps, concurrency, output_dir, on_progress, file);
}

std::vector<std::string> FileArgs(const FileOptions& file, const std::string& kind) {
  std::vector<std::string> a;
  if (file.tags) a.push_back("--embed-metadata");
  // Audio runs always get "--no-embed-chapters"; chapters are embedded only in video.
  a.push_back(file.chapters && kind != "audio" ? "--embed-chapters" : "--no-embed-chapters");
  if (file.cover) a.insert(a.end(), {"--embed-thumbnail", "--convert-thumbnails", "jpg"});
  if (!file.subtitle_langs.empty() && kind != "audio") {
    std::string langs;
    // Languages are joined with commas, e.g. {"en", "ru"} gives "en,ru"; audio runs get no
    // subtitle options.
    for (const auto& l : file.subtitle_langs) langs += (langs.empty() ? "" : ",") + l;
    a.insert(a.end(), {"--write-subs", "--sub-langs", langs, "--convert-subs", "srt", "--embed-subs"});
  }
  return a;
}

}  // namespace korvel::tools::ytdlp
