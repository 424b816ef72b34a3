// Stands in for yt-dlp where Windows runs it (only ".exe" files, not
// scripts): answers "--version" with the version after the marker (the
// updater's tests make another release by rewriting it in a copy of this
// file). Asked anything else it answers as the test says through the
// environment: KORVEL_STANDIN_ANSWER names a file whose text it prints,
// KORVEL_STANDIN_STATUS is its exit status, and KORVEL_STANDIN_ARGS names a
// file it writes its arguments to, on one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Read through volatile, so the text stays in the file as written here.
volatile const char kMarked[] = "korvel-standin-version=2000.01.01";
constexpr size_t kMarkLength = sizeof "korvel-standin-version=" - 1;
}  // namespace

int main(int argc, char** argv) {
  // Asked as Korvel asks, with options of its own beside "--version".
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::strcmp(argv[i], "--version") == 0;
  if (asked) {
    std::string version;
    for (size_t i = kMarkLength; kMarked[i] != '\0'; ++i) version += kMarked[i];
    std::printf("%s\n", version.c_str());
    return 0;
  }
  const char* answer = std::getenv("KORVEL_STANDIN_ANSWER");
  if (answer == nullptr) return 2;
  if (const char* args = std::getenv("KORVEL_STANDIN_ARGS"); args != nullptr) {
    if (FILE* f = std::fopen(args, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
      std::fprintf(f, "\n");
      std::fclose(f);
    }
  }
  if (FILE* f = std::fopen(answer, "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) std::fwrite(buf, 1, n, stdout);
    std::fclose(f);
    std::printf("\n");
  }
  const char* status = std::getenv("KORVEL_STANDIN_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}
