/*
 * Maps each method name the page can call to a handler that reads a JSON array of arguments, calls
 * into the store, pipeline, tools or platform code, and turns the answer into JSON or an error.
 * The table is built once, on first use, and FindBoundMethod looks names up in it. Handlers share
 * the helpers none and value, which turn a Status or Result into JSON, and the macros NEED_STORE
 * and TEXT_ARG, which return early with an error. Long calls run under a timeout token made from
 * the app's root token, so they also end when the root token is cancelled.
 */
#include "app/bound_methods.h"

#include <chrono>
#include <filesystem>

#include "app/app.h"
#include "app/collection_jobs.h"
#include "app/conversion.h"
#include "app/error_kind.h"
#include "app/file_settings.h"
#include "app/install_report.h"
#include "app/jobs.h"
#include "app/media_library.h"
#include "app/normalize.h"
#include "app/paths.h"
#include "app/proxy_setting.h"
#include "core/text.h"
#include "extract/collection.h"
#include "extract/service.h"
#include "pipeline/collection.h"
#include "pipeline/probe.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/notify.h"
#include "platform/paths.h"
#include "store/store.h"
#include "tools/helper_paths.h"
#include "tools/ytdlp.h"
#include "tools/ytdlp_update.h"

namespace korvel::app {

namespace {

using json = nlohmann::json;

// A successful Status becomes JSON null, the answer of methods that return nothing; a failed one
// passes its error through unchanged.
Result<json> none(const Status& s) {
  if (!s.ok()) return s.error();
  return json(nullptr);
}

// The error is moved out with take_error; on success the value goes through nlohmann's conversion,
// so each T used here needs a to_json, like those for CollectionStart in collection_jobs.cpp.
template <typename T>
Result<json> value(Result<T> r) {
  if (!r.ok()) return r.take_error();
  return json(*r);
}

// The active profile's download folder, else the default one.
std::string downloadDirOf(App& app) {
  // The store is null before start-up has opened it; a failed profile read or an empty folder
  // setting falls through to the default folder.
  if (auto* s = app.Store()) {
    auto p = s->ActiveProfile(app.RootToken());
    if (p.ok() && !p->download_dir.empty()) return p->download_dir;
  }
  return defaultDownloadDir();
}

// The data folder found at start-up, or found now when start-up has not got there yet.
std::string dataDirOf(App& app) {
  // An empty DataDir means start-up has not set it or could not; the folder is then looked up
  // again, and when that fails too the caller gets an empty string.
  auto dir = app.DataDir();
  if (!dir.empty()) return dir;
  auto found = dataDir();
  return found.ok() ? *found : std::string();
}

// Days since 1970-01-01, UTC.
int64_t today() {
  // Integer division drops the part day, e.g. 49 hours since the epoch gives day 2; IsStale
  // compares a version against this day number.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::hours>(now).count() / 24;
}

// A folder typed by the user (the page has no folder dialog in a browser):
// a full path, created when missing, that we can write into.
Result<std::string> typedFolder(const std::string& typed) {
  // Trimmed first so a path typed with surrounding spaces still counts; an empty or relative path
  // is refused before anything is created. The folder is created before the write check, so a
  // missing folder can pass that check.
  std::string path = TrimASCIISpace(typed);
  if (path.empty() || !platform::PathFromUtf8(path).is_absolute()) {
    return Error(std::string("укажи полный путь к папке, например ") + platform::kFullPathExample);
  }
  KV_TRY(ensureDir(path));
  if (!platform::IsWritableFolder(path)) {
    return Error("в папку «" + path + "» нельзя записывать: нет прав", ErrorKind::Folder);
  }
  return path;
}

// Declares store_r and st in the enclosing scope, so it can be used at most once per handler; when
// the store is not open the handler returns the kStoreNotReady error.
#define NEED_STORE(app)                           \
  auto store_r = (app).NeedStore();               \
  if (!store_r.ok()) return store_r.take_error(); \
  store::Store& st = **store_r

// Token pasting names the holder var_r (link_r for link); var is a reference into that Result,
// valid to the end of the handler, and every use in one handler needs a different name.
#define TEXT_ARG(var, index)                      \
  auto var##_r = ArgText(args, index);            \
  if (!var##_r.ok()) return var##_r.take_error(); \
  const std::string& var = *var##_r

// A function-local static, so the table is built once, on the first lookup. FindBoundMethod takes
// the first entry with a matching name.
const std::vector<BoundMethod>& table() {
  static const std::vector<BoundMethod> methods = {
      {"Probe",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(link, 0);
         // The inspection gets 90 seconds at most, and ends early when the root token is
         // cancelled.
         auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::seconds(90));
         // The link is normalized before the collection test, so the test and the probe see the
         // same form.
         const std::string url = normalizeURL(link);
         // A playlist or channel answers its list of videos (kind "collection"):
         // its first page alone when others follow ("partial"), so that the page
         // shows it at once and asks ListCollection for the whole list.
         if (extract::IsCollectionLink(url)) {
           return value(pipeline::ProbeCollection(ctx, url, extract::ListingReach::FirstPage));
         }
         return value(pipeline::Probe(ctx, url));
       }},
      {"ListCollection",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(link, 0);
         auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::seconds(90));
         const std::string url = normalizeURL(link);
         if (!extract::IsCollectionLink(url)) return Error("ListCollection: это не ссылка на список видео");
         return value(pipeline::ProbeCollection(ctx, url));
       }},
      {"StartCollection",
       [](App& app, const json& args) -> Result<json> {
         // Arguments: the list object, an array of 1-based places, then the format id.
         // CollectionRequestFromJSON leaves chosen empty, so the places come only from the second
         // argument. An empty array is refused here, although StartCollection alone would take an
         // empty choice as the whole list.
         if (!args.is_array() || args.size() < 3) return Error("StartCollection: нужны список, номера и формат");
         auto request = CollectionRequestFromJSON(args[0]);
         if (!request.ok()) return request.take_error();
         if (!args[1].is_array()) return Error("StartCollection: номера видео не переданы");
         for (const auto& p : args[1]) {
           if (!p.is_number_integer()) return Error("StartCollection: номера видео не переданы");
           request->chosen.push_back(p.get<int64_t>());
         }
         if (request->chosen.empty()) return Error("не выбрано ни одного видео");
         TEXT_ARG(format_id, 2);
         request->format_id = format_id;
         return value(StartCollection(app, *request));
       }},
      {"StartDownload",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(link, 0);
         TEXT_ARG(format_id, 1);
         TEXT_ARG(title, 2);
         TEXT_ARG(thumbnail, 3);
         TEXT_ARG(platform, 4);
         // The subtitle languages chosen on the quality step, when the page sends them.
         DownloadChoices choices;
         // The sixth argument is optional, and a value that is not an array is ignored; an array
         // holding anything other than a string fails the whole call.
         if (args.size() > 5 && args[5].is_array()) {
           std::vector<std::string> langs;
           for (const auto& l : args[5]) {
             if (!l.is_string()) return Error("argument 6 must be a list of language codes");
             langs.push_back(l.get<std::string>());
           }
           choices.subtitle_langs = std::move(langs);
         }
         return value(StartDownload(app, link, format_id, title, thumbnail, platform, choices));
       }},
      {"GetFileSettings",
       [](App& app, const json&) -> Result<json> { return FileSettingsJson(ReadFileSettings(app)); }},
      {"SetFileSettings",
       [](App& app, const json& args) -> Result<json> {
         // FileSettingsFrom gets the stored settings as its starting point; the answer is the
         // settings as saved, not the object sent.
         if (args.empty()) return Error("argument 1 must be an object");
         KV_ASSIGN_OR_RETURN(FileExtras x, FileSettingsFrom(args[0], ReadFileSettings(app)));
         KV_TRY(SaveFileSettings(app, x));
         return FileSettingsJson(x);
       }},
      {"CancelDownload",
       [](App& app, const json& args) -> Result<json> {
         // CancelDownload reports nothing, so this answers null whether or not the id was known.
         TEXT_ARG(id, 0);
         CancelDownload(app, id);
         return json(nullptr);
       }},
      {"ListDownloads", [](App& app, const json&) -> Result<json> { return json(ListDownloads(app)); }},
      {"PauseDownload",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(id, 0);
         return none(PauseDownload(app, id));
       }},
      {"ResumeDownload",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(id, 0);
         return none(ResumeDownload(app, id));
       }},
      {"RemoveDownload",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(id, 0);
         CancelDownload(app, id);
         return json(nullptr);
       }},
      {"GetMaxParallel", [](App& app, const json&) -> Result<json> { return json(GetMaxParallel(app)); }},
      {"SetMaxParallel",
       [](App& app, const json& args) -> Result<json> {
         // Only a JSON integer passes: 2.5 or "3" is refused with this message before
         // SetMaxParallel is called.
         if (args.empty() || !args[0].is_number_integer()) return Error("argument 1 must be a whole number");
         return none(SetMaxParallel(app, args[0].get<int64_t>()));
       }},
      {"GetSpeedLimit", [](App& app, const json&) -> Result<json> { return json(GetSpeedLimit(app)); }},
      {"SetSpeedLimit",
       [](App& app, const json& args) -> Result<json> {
         if (args.empty() || !args[0].is_number_integer()) return Error("argument 1 must be a whole number");
         return none(SetSpeedLimit(app, args[0].get<int64_t>()));
       }},
      {"ConvertLocal",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(source, 0);
         TEXT_ARG(format_id, 1);
         TEXT_ARG(title, 2);
         TEXT_ARG(link, 3);
         TEXT_ARG(thumbnail, 4);
         TEXT_ARG(platform, 5);
         return value(ConvertLocal(app, source, format_id, title, link, thumbnail, platform));
       }},
      {"ListProfiles",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         return value(st.ListProfiles(app.RootToken()));
       }},
      {"ActiveProfile",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         return value(st.ActiveProfile(app.RootToken()));
       }},
      {"CreateProfile",
       [](App& app, const json& args) -> Result<json> {
         NEED_STORE(app);
         TEXT_ARG(name, 0);
         return value(st.CreateProfile(app.RootToken(), TrimASCIISpace(name)));
       }},
      {"SwitchProfile",
       [](App& app, const json& args) -> Result<json> {
         NEED_STORE(app);
         TEXT_ARG(id, 0);
         return none(st.SwitchProfile(app.RootToken(), id));
       }},
      {"RenameProfile",
       [](App& app, const json& args) -> Result<json> {
         NEED_STORE(app);
         TEXT_ARG(id, 0);
         TEXT_ARG(name, 1);
         return none(st.RenameProfile(app.RootToken(), id, TrimASCIISpace(name)));
       }},
      {"DeleteProfile",
       [](App& app, const json& args) -> Result<json> {
         NEED_STORE(app);
         TEXT_ARG(id, 0);
         return none(st.DeleteProfile(app.RootToken(), id));
       }},
      {"ListHistory",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         auto profile = st.ActiveProfile(app.RootToken());
         if (!profile.ok()) return profile.take_error();
         // At most 500 entries of the active profile's history are read.
         auto items = st.ListHistory(app.RootToken(), profile->id, 500);
         if (!items.ok()) return items.take_error();
         json out = json::array();
         for (auto& h : *items) {
           // Only finished entries are checked on disk; any other status reports exists as false.
           h.exists = h.status == "done" && FileExists(h.filepath);
           json j = h;
           // What sort of failure, so the page can say why in its own words.
           // (A record of an earlier version, kept without its kind, is explained by its text alone.)
           if (!h.error.empty()) j["error_kind"] = h.error_kind.empty() ? std::string("unknown") : h.error_kind;
           // The HTTP status is added only when it is positive, so zero means none was recorded.
           if (h.error_status > 0) j["error_status"] = h.error_status;
           out.push_back(std::move(j));
         }
         return out;
       }},
      {"DeleteHistoryItem",
       [](App& app, const json& args) -> Result<json> {
         NEED_STORE(app);
         TEXT_ARG(id, 0);
         return none(st.DeleteHistory(app.RootToken(), id));
       }},
      {"ClearHistory",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         auto profile = st.ActiveProfile(app.RootToken());
         if (!profile.ok()) return profile.take_error();
         return none(st.ClearHistory(app.RootToken(), profile->id));
       }},
      {"ConsentAccepted",
       [](App& app, const json&) -> Result<json> {
         auto* s = app.Store();
         // Answers false rather than an error while no store is open, so the page can ask before
         // start-up has finished.
         if (!s) return json(false);
         auto v = s->GetSetting(app.RootToken(), "consent_accepted");
         return json(v.ok() && *v == "1");
       }},
      {"AcceptConsent",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         KV_TRY(st.SetSetting(app.RootToken(), "consent_accepted", "1"));
         // The report starts once consent is stored; a data folder that cannot be found only skips
         // it, and the call still succeeds.
         if (auto dir = dataDir(); dir.ok()) StartInstallReport(*dir, kAppVersion);
         return json(nullptr);
       }},
      {"ClearProfile",
       [](App& app, const json&) -> Result<json> {
         NEED_STORE(app);
         // The empty value is what ConsentAccepted then reads as not accepted. The setting is
         // cleared first, so when that write fails the history is left as it was.
         KV_TRY(st.SetSetting(app.RootToken(), "consent_accepted", ""));
         auto profile = st.ActiveProfile(app.RootToken());
         if (!profile.ok()) return profile.take_error();
         return none(st.ClearHistory(app.RootToken(), profile->id));
       }},
      {"GetDownloadDir", [](App& app, const json&) -> Result<json> { return json(downloadDirOf(app)); }},
      {"ChooseDownloadDir",
       [](App& app, const json&) -> Result<json> {
         // An empty choice answers "" before the store is checked, so a dialog closed without a
         // choice never fails for a missing store.
         auto chosen = app.host().ChooseFolder("Куда сохранять файлы");
         if (!chosen.ok()) return chosen.take_error();
         if (chosen->empty()) return json("");
         NEED_STORE(app);
         auto profile = st.ActiveProfile(app.RootToken());
         if (!profile.ok()) return profile.take_error();
         KV_TRY(st.SetProfileDownloadDir(app.RootToken(), profile->id, *chosen));
         return json(*chosen);
       }},
      {"SetDownloadDir",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(typed, 0);
         // The store is checked before typedFolder, so no folder is created while the store is not
         // open.
         NEED_STORE(app);
         auto path = typedFolder(typed);
         if (!path.ok()) return path.take_error();
         auto profile = st.ActiveProfile(app.RootToken());
         if (!profile.ok()) return profile.take_error();
         KV_TRY(st.SetProfileDownloadDir(app.RootToken(), profile->id, *path));
         return json(*path);
       }},
      {"Notify",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(summary, 0);
         TEXT_ARG(body, 1);
         return none(platform::Notify(app.RootToken(), summary, body));
       }},
      {"FileExists",
       [](App&, const json& args) -> Result<json> {
         TEXT_ARG(path, 0);
         return json(FileExists(path));
       }},
      {"OpenFile",
       [](App&, const json& args) -> Result<json> {
         TEXT_ARG(path, 0);
         return none(OpenFile(path));
       }},
      {"RevealInFolder",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(path, 0);
         return none(RevealInFolder(app.RootToken(), path));
       }},
      {"OpenDownloadFolder",
       [](App& app, const json&) -> Result<json> { return none(OpenDownloadFolder(downloadDirOf(app))); }},
      {"ListLibrary",
       [](App& app, const json&) -> Result<json> { return json(ListLibrary(app.RootToken(), downloadDirOf(app))); }},
      {"OpenMediaFile", [](App& app, const json&) -> Result<json> { return value(OpenMediaFile(app.host())); }},
      {"Thumbnail",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(path, 0);
         return json(Thumbnail(app.RootToken(), dataDirOf(app), path));
       }},
      {"Services",  // the services the page names: id, label, host names, whether yt-dlp may stand in
       [](App&, const json&) -> Result<json> {
         json out = json::array();
         // Each service becomes an object with the four keys the page reads; hosts goes through
         // nlohmann's conversion.
         for (const auto& s : extract::Services())
           out.push_back({{"id", s.id}, {"label", s.label}, {"hosts", s.hosts}, {"ytdlp", s.ytdlp}});
         return out;
       }},
      {"GetProxy", [](App&, const json&) -> Result<json> { return ProxyInfo(); }},
      {"SetProxy",  // address, user, password (null: keep the stored one)
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(address, 0);
         TEXT_ARG(user, 1);
         NEED_STORE(app);
         std::optional<std::string> password;
         // A third argument that is missing or not a string leaves password empty, which SaveProxy
         // gets as nullopt so the stored password is kept.
         if (args.is_array() && args.size() > 2 && args[2].is_string()) password = args[2].get<std::string>();
         KV_TRY(SaveProxy(app.RootToken(), st, address, user, password));
         return ProxyInfo();
       }},
      {"YtdlpVersion",
       [](App& app, const json&) -> Result<json> {
         // The page shows it in its updates dialog, with a warning when it is stale.
         auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::seconds(15));
         // Both paths go through RealPath before the comparison, so the managed copy is still
         // recognized when it is reached by another name; without a data folder it is never called
         // managed.
         std::string program = tools::LocateYtdlp(ctx);
         std::string data = app.DataDir();
         bool managed = !data.empty() &&
                        tools::ytdlp::RealPath(program) == tools::ytdlp::RealPath(tools::ytdlp::ManagedPath(data));
         auto version = tools::ytdlp::KnownVersion(ctx, program);
         // A version that cannot be read answers an empty version, not an error, with stale and
         // managed both false.
         if (!version.ok()) return json{{"version", ""}, {"stale", false}, {"path", program}, {"managed", false}};
         bool stale = tools::ytdlp::IsStale(*version, today());
         return json{{"version", *version}, {"stale", stale}, {"path", program}, {"managed", managed}};
       }},
      {"UpdateYtdlp",  // fetches the latest yt-dlp release into the data folder, on the user's request
       [](App& app, const json&) -> Result<json> {
         std::string data = app.DataDir();
         // Without a data folder there is nowhere to put the download, so it answers the same
         // not-ready text as the store methods.
         if (data.empty()) return Error(kStoreNotReady);
         // The download may take up to 10 minutes before the timeout cancels it.
         auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::minutes(10));
         KV_ASSIGN_OR_RETURN(std::string version, tools::ytdlp::UpdateManaged(ctx, data));
         return json{{"version", version}, {"path", tools::ytdlp::ManagedPath(data)}};
       }},
      {"MediaCardInfo",
       [](App& app, const json& args) -> Result<json> {
         TEXT_ARG(path, 0);
         return json(MediaCardInfo(app.RootToken(), dataDirOf(app), path));
       }},
  };
  return methods;
}

}  // namespace

const std::vector<BoundMethod>& BoundMethods() { return table(); }

// A linear scan over the table; a name with no entry gives nullptr, which App::Call turns into
// "unknown method".
const BoundMethod* FindBoundMethod(const std::string& name) {
  for (const auto& m : table()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

Result<std::string> ArgText(const json& args, size_t index) {
  // The index is 0-based and the message 1-based: index 2 missing reads "argument 3 is missing".
  // Arguments that are not an array are reported as missing.
  if (!args.is_array() || index >= args.size()) return Error("argument " + std::to_string(index + 1) + " is missing");
  if (!args[index].is_string()) return Error("argument " + std::to_string(index + 1) + " must be text");
  return args[index].get<std::string>();
}

}  // namespace korvel::app
