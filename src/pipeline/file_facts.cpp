/*
 * Chooses and prepares what a finished media file carries besides its streams: tags, a cover,
 * subtitle tracks and chapters. The free functions pick and clean these from an Extraction and a
 * DownloadRequest, and turn them into the forms FFmpeg reads: cleaned tag values, a chapters
 * metadata file and three-letter language codes. ExtrasPreparation fetches and converts the poster
 * and subtitles on its own thread into a scratch folder while the transfer runs. Get joins that
 * thread before handing the result to the finishing FFmpeg run, and SaveSidecars moves the SRT
 * files beside the output afterwards. ConvertKeepingFacts does the same job for a local
 * conversion, falling back to a plain conversion when the extras fail.
 */
#include "pipeline/file_facts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/text.h"
#include "fetch/client.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"

namespace korvel::pipeline {

namespace fs = std::filesystem;

namespace {

// "ru-RU", "RU" and "ru_ru" all stand for "ru".
std::string baseLanguage(const std::string& lang) {
  // Cuts at the first '-' or '_' and lowercases, so "pt-BR" gives "pt"; an empty code stays empty.
  std::string base = ToLowerASCII(lang.substr(0, lang.find_first_of("-_")));
  return base;
}

// A language code fit for a file name: letters, digits and '-' only.
std::string fileLanguage(const std::string& lang) {
  std::string out;
  for (char c : lang) {
    // Only ASCII letters, digits and '-' survive, so "pt_BR" becomes "ptBR" and a code with none
    // of these becomes "und"; the result is capped at 16 bytes.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out.empty() ? "und" : out.substr(0, 16);
}

Status writeFile(const std::string& path, const std::string& bytes) {
  KV_ASSIGN_OR_RETURN(platform::File f, platform::File::Create(path));
  return f.Write(bytes.data(), bytes.size());
}

// Ffmpeg's metadata files give '=', ';', '#', '\' and line breaks a backslash.
std::string escapeMetadata(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only the escaped byte gets the backslash, so "a=b" becomes "a\=b".
    if (c == '=' || c == ';' || c == '#' || c == '\\' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<SubtitleTrack> ChooseSubtitles(const std::vector<SubtitleTrack>& tracks, const FileExtras& extras,
                                           const std::string& original_language) {
  // Subtitles switched off means no tracks at all, whatever else is asked.
  if (!extras.subtitles) return {};
  std::vector<std::string> wanted;
  // A named list replaces the default entirely; only then may automatic captions be chosen.
  const bool named = extras.subtitle_langs.has_value();
  if (named) {
    for (const auto& l : *extras.subtitle_langs) wanted.push_back(baseLanguage(l));
  } else {
    wanted = {"ru"};
    if (!original_language.empty()) wanted.push_back(baseLanguage(original_language));
  }
  std::vector<SubtitleTrack> out;
  std::vector<std::string> taken;
  for (const auto& lang : wanted) {
    // Empty codes and languages already filled are skipped. Only languages that got a track are
    // recorded, so a repeated code whose first turn found nothing is searched again.
    if (lang.empty() || std::find(taken.begin(), taken.end(), lang) != taken.end()) continue;
    const SubtitleTrack* pick = nullptr;
    for (const auto& t : tracks) {
      if (baseLanguage(t.lang) != lang) continue;
      // An uploaded track wins at once. Otherwise the first automatic track is held as a fallback,
      // but only for a named language. For example, with the default list and only an automatic
      // "en" track, no English track is chosen.
      if (!t.automatic) {
        pick = &t;
        break;
      }
      if (named && pick == nullptr) pick = &t;
    }
    if (pick != nullptr) {
      out.push_back(*pick);
      taken.push_back(lang);
    }
  }
  return out;
}

std::string CleanTagValue(std::string_view text, bool multiline, size_t max_bytes) {
  std::string out;
  for (unsigned char c : text) {
    // With `multiline`, line breaks are kept as they are; tabs are still folded below.
    if (c == '\n' && multiline) {
      out += '\n';
      continue;
    }
    if (c == '\n' || c == '\t') {
      // Tabs and unkept line breaks become one space. Nothing is added at the start or after a
      // space, so "a\n\tb" gives "a b".
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    // Other control bytes (including '\r') and DEL are dropped. Bytes of 0x80 and above pass
    // untouched, so UTF-8 text survives.
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  if (out.size() > max_bytes) {
    size_t cut = max_bytes;
    // Back to the start of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // Trimming comes after the cut, so a space left at the end by truncation is removed too.
  return TrimASCIISpace(out);
}

std::vector<std::pair<std::string, std::string>> FileTags(const Extraction& facts, const DownloadRequest& req,
                                                          bool audio) {
  std::vector<std::pair<std::string, std::string>> tags;
  if (!req.extras.tags) return tags;
  // Values that clean down to nothing are left out, so no empty tag is ever written.
  auto put = [&tags](const char* key, const std::string& value, bool multiline = false) {
    std::string clean = CleanTagValue(value, multiline);
    if (!clean.empty()) tags.emplace_back(key, std::move(clean));
  };
  put("title", facts.title);
  put("artist", facts.author);
  // MP3 gets only the year, the first four bytes of the upload date; a shorter date is kept whole.
  put("date", audio ? facts.upload_date.substr(0, 4) : facts.upload_date);
  put("comment", req.url);
  if (!audio) put("description", facts.description, true);
  put("album", req.album);
  // The track number is added only when positive and needs no cleaning.
  if (req.track > 0) tags.emplace_back("track", std::to_string(req.track));
  return tags;
}

std::string ChaptersMetadata(const std::vector<Chapter>& listed, double duration) {
  // A service's times may be negative, not numbers, past the end or out of
  // order: only chapters that begin within the video, after the one before,
  // are written (a day is the bound when the length is unknown).
  const double last_start = duration > 0 ? duration : 86400;
  std::vector<Chapter> chapters;
  for (const Chapter& c : listed) {
    if (!std::isfinite(c.start) || c.start < 0 || c.start >= last_start) continue;
    // Only strictly increasing starts are kept. For example, with duration 600 and starts 0, 30,
    // 20, 700: 20 is dropped as not after 30, and 700 as past the end.
    if (!chapters.empty() && c.start <= chapters.back().start) continue;
    chapters.push_back(c);
  }
  std::string out = ";FFMETADATA1\n";
  for (size_t i = 0; i < chapters.size(); ++i) {
    auto ms = [](double s) { return std::to_string(static_cast<int64_t>(std::llround(s * 1000))); };
    // Each chapter ends where the next begins. The last ends at the duration, or one second after
    // its start when the duration is 0 or earlier than it. In the example above this gives 0 to 30
    // and 30 to 600, written as START=30000 and END=600000 in milliseconds.
    double end = i + 1 < chapters.size() ? chapters[i + 1].start : std::max(duration, chapters[i].start + 1);
    out += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + ms(chapters[i].start) + "\nEND=" + ms(end) +
           "\ntitle=" + escapeMetadata(CleanTagValue(chapters[i].title, false, 200)) + "\n";
  }
  return out;
}

std::string Iso639_2(const std::string& lang) {
  static const std::map<std::string, std::string> codes{
      {"ru", "rus"}, {"en", "eng"}, {"uk", "ukr"}, {"be", "bel"}, {"kk", "kaz"}, {"uz", "uzb"}, {"tt", "tat"},
      {"ky", "kir"}, {"tg", "tgk"}, {"az", "aze"}, {"hy", "arm"}, {"ka", "geo"}, {"de", "ger"}, {"fr", "fre"},
      {"es", "spa"}, {"it", "ita"}, {"pt", "por"}, {"pl", "pol"}, {"cs", "cze"}, {"tr", "tur"}, {"ar", "ara"},
      {"zh", "chi"}, {"ja", "jpn"}, {"ko", "kor"}, {"hi", "hin"}, {"fi", "fin"}, {"sv", "swe"}, {"nl", "dut"},
      {"he", "heb"}, {"el", "gre"}, {"ro", "rum"}, {"hu", "hun"}, {"bg", "bul"}, {"sr", "srp"}, {"lv", "lav"},
      {"lt", "lit"}, {"et", "est"}, {"vi", "vie"}, {"th", "tha"}, {"id", "ind"}, {"fa", "per"}, {"no", "nor"},
  };
  // Region and case are ignored, so "PT-br" looks up "pt" and gives "por".
  std::string base = baseLanguage(lang);
  if (auto it = codes.find(base); it != codes.end()) return it->second;
  // An unlisted code that is already three lowercase ASCII letters passes through as it is, for
  // example "fil"; anything else, such as "english", gives "und".
  if (base.size() == 3 && std::all_of(base.begin(), base.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return base;
  }
  return "und";
}

Status ConvertKeepingFacts(const CancelToken& ctx, const std::string& source, const std::string& out, bool audio,
                           int kbps, int height, const std::string& scratch) {
  tools::ffmpeg::Extras x;
  x.keep_source = true;
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(scratch), ec);
  const std::string cover = platform::Utf8FromPath(platform::PathFromUtf8(scratch) / "cover.jpg");
  // The cover is used only when the scratch folder exists and the source's picture could be copied
  // out.
  if (!ec && tools::ffmpeg::CopyCover(ctx, source, cover).ok()) x.cover = cover;
  auto convert = [&](const tools::ffmpeg::Extras& with) {
    return audio ? tools::ffmpeg::ExtractMP3(ctx, source, out, kbps, with)
                 : tools::ffmpeg::Downscale(ctx, source, out, height, with);
  };
  Status st = convert(x);
  // A failure with extras is retried once without any, unless it came from cancellation.
  if (!st.ok() && !ctx.Done()) st = convert({});
  // The scratch folder goes whatever the outcome, and failures to remove it are ignored.
  IgnoreError(platform::RemoveTree(scratch));
  return st;
}

// --- preparation --------------------------------------------------------------

ExtrasPreparation::ExtrasPreparation(const CancelToken& ctx, Extraction facts, DownloadRequest req, bool audio,
                                     std::string folder, std::string referer, std::chrono::milliseconds deadline)
    : facts_(std::move(facts)),
      req_(std::move(req)),
      audio_(audio),
      folder_(std::move(folder)),
      referer_(std::move(referer)),
      deadline_(deadline) {
  // Tags need no fetching, so they are set at once and are there even when no thread runs.
  extras_.tags = FileTags(facts_, req_, audio_);
  // These conditions match what prepare works on, so a thread starts only when it has something to
  // fetch or write.
  const bool cover = req_.extras.cover && !facts_.poster.empty();
  const bool subs = !audio_ && !ChooseSubtitles(facts_.subtitles, req_.extras, facts_.language).empty();
  const bool chapters = !audio_ && req_.extras.chapters && !facts_.chapters.empty();
  if (!cover && !subs && !chapters) return;
  try {
    // The token is captured by value, so the thread keeps its own copy rather than a reference to
    // the caller's.
    worker_ = std::thread([this, ctx] {
      // Whatever escapes only costs the extras, never the download.
      if (auto escaped = RunCatching([&] { prepare(ctx); })) IgnoreError(Status(*escaped));
    });
  } catch (const std::system_error&) {
    // Without a thread the file is made without its extras.
  }
}

ExtrasPreparation::~ExtrasPreparation() {
  // The thread writes into folder_, so it must finish before the folder is removed.
  if (worker_.joinable()) worker_.join();
  if (!folder_.empty()) IgnoreError(platform::RemoveTree(folder_));
}

const tools::ffmpeg::Extras& ExtrasPreparation::Get() {
  // After the join, extras_ holds prepare's full result. Before the thread ends, this call blocks;
  // without a thread it returns the tags alone.
  if (worker_.joinable()) worker_.join();
  return extras_;
}

void ExtrasPreparation::prepare(const CancelToken& parent) {
  // The deadline bounds every fetch and conversion below, so slow extras are dropped rather than
  // holding up the finish.
  const CancelToken ctx = CancelToken::WithTimeout(parent, deadline_);
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(folder_), ec);
  // Without its folder nothing can be written, so extras_ keeps only the tags.
  if (ec) return;
  auto in = [this](const std::string& name) {
    return platform::Utf8FromPath(platform::PathFromUtf8(folder_) / platform::PathFromUtf8(name));
  };
  tools::ffmpeg::Extras x;
  if (req_.extras.cover && !facts_.poster.empty()) {
    auto poster = fetch::GetBytes(ctx, facts_.poster, referer_);
    if (poster.ok() && writeFile(in("poster.img"), *poster).ok() &&
        tools::ffmpeg::MakeCover(ctx, in("poster.img"), in("cover.jpg")).ok()) {
      x.cover = in("cover.jpg");
    }
  }
  if (!audio_) {
    int n = 0;
    for (const auto& t : ChooseSubtitles(facts_.subtitles, req_.extras, facts_.language)) {
      // The counter advances even for tracks that fail, so each track gets its own file stem:
      // sub0, sub1, and so on.
      const std::string stem = in("sub" + std::to_string(n++));
      auto vtt = fetch::GetBytes(ctx, t.url, referer_);
      if (!vtt.ok() || !writeFile(stem + ".vtt", *vtt).ok()) continue;
      if (!tools::ffmpeg::SubtitleToSRT(ctx, stem + ".vtt", stem + ".srt").ok()) continue;
      // FFmpeg gets the three-letter code for the track, while the sidecar keeps a file-safe form
      // of the language as given.
      x.subtitles.emplace_back(Iso639_2(t.lang), stem + ".srt");
      sidecars_.emplace_back(fileLanguage(t.lang), stem + ".srt");
    }
    if (req_.extras.chapters && !facts_.chapters.empty() &&
        writeFile(in("chapters.txt"), ChaptersMetadata(facts_.chapters, facts_.duration)).ok()) {
      x.chapters = in("chapters.txt");
    }
  }
  // The tags set in the constructor are carried over before x replaces extras_ whole.
  x.tags = std::move(extras_.tags);
  extras_ = std::move(x);
}

void ExtrasPreparation::SaveSidecars(const std::string& out) const {
  const fs::path target = platform::PathFromUtf8(out);
  for (const auto& [lang, srt] : sidecars_) {
    fs::path beside =
        target.parent_path() / (target.stem().u8string() + u8"." + platform::PathFromUtf8(lang).u8string() + u8".srt");
    // Moved out of the work folder, never over a file (or a link) already there.
    IgnoreError(platform::RenameNoReplace(srt, platform::Utf8FromPath(beside)));
  }
}

}  // namespace korvel::pipeline
