// Stands in for a yt-dlp release in the updater's tests: a program of its own
// (Windows runs only ".exe" files, not scripts) that answers "--version".
// A test makes another release by rewriting the version after the marker in
// a copy of this file.
#include <cstdio>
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
  if (!asked) return 2;
  std::string version;
  for (size_t i = kMarkLength; kMarked[i] != '\0'; ++i) version += kMarked[i];
  std::printf("%s\n", version.c_str());
  return 0;
}
